// Process start-up settings: the operating-system version test, the heap settings applied at
// start-up, the COM-string allocator on the process heap, and two COM apartment holders.
//
// Linux: IsWindowsXpOrLater() is false, so the heap settings change nothing, and no module named
// "msvcrt" exists. The "process heap" is the C library's heap, the one the COM layer's
// SysAllocString family draws from, so a block from AllocComString is released by SysFreeString.
#pragma once

#include <cstdint>

#include "com/com.h"

// True on Windows NT 5.1 (XP) or later; false when the version cannot be read, on other Windows
// platforms, and on every other system.
bool IsWindowsXpOrLater();

// Switches the process heap and the C runtime's heap to the low-fragmentation heap where the
// system supports it, and a shared C runtime's small-block heap off. Never fails; a missing
// function only skips its step. Runs once at start-up (runtime/startup.h).
void ApplyHeapSettings();

// Allocates a COM-string block for `bytes` bytes of characters on the process heap: the byte count
// in the 4 bytes before the returned pointer, and a 16-bit zero at byte offset `bytes` rounded down
// to an even number. The characters are left for the caller to fill. Throws std::bad_alloc (on
// Windows the heap's structured exception) when memory is exhausted; never returns null.
OLECHAR* AllocComString(std::uint32_t bytes);

// Joins the single-threaded apartment for the holder's life. A failing result is raised through
// _com_issue_error; S_FALSE (already joined) counts as success.
class TComInit {
 public:
  TComInit();
  TComInit(const TComInit&) = delete;
  TComInit& operator=(const TComInit&) = delete;
  ~TComInit();
};

// The same for the multithreaded apartment.
class TComInitMT {
 public:
  TComInitMT();
  TComInitMT(const TComInitMT&) = delete;
  TComInitMT& operator=(const TComInitMT&) = delete;
  ~TComInitMT();
};
