// The debug-help library: loading it when a diagnostic first needs it, and naming code addresses.
//
// The program does not link against the library; LoadDebugHelp loads it on first use and the last
// ReleaseDebugHelp unloads it. Every call into it runs under the debug-help lock
// (sb::DebugHelpLock(), re-entrant for its owner), since the library is not safe for concurrent
// use. A missing library, or one that lacks a required entry point, only means that less is
// recorded: LoadDebugHelp answers false and the name operations give empty texts.
//
// Windows: dbghelp.dll with its Sym* functions, StackWalk64 and MiniDumpWriteDump.
// Linux: libdw.so.1 (elfutils) with its dwfl_* functions; the process's modules are reported
// from /proc/self/maps when the library is loaded and again when an address lies in none of them.
// Module names are file names without directory and extension, as a user knows them: "libc",
// "libstdc++", "signbridge-host". Symbol names are demangled and shown without their parameter
// list.
//
// Texts:
//   ModuleNameOf   module name, or "".
//   SymbolNameOf   "module!symbol+offset"; "module!+offset" (offset from the module's start) for
//                  an address without a symbol; "!0x<address>" for an address in no known module.
//                  Offsets are lower-case hexadecimal and left out when 0.
//   SourceLineOf   "file.ext#line", or "".
//   AddressName    SymbolNameOf, and when a line is known "[file.ext#line]" after it; a symbol
//                  text over 80 characters keeps its first 40 and last 40 with ".." between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sync/process_locks.h"

namespace sb::diag {

// The file name the loader opens: "dbghelp.dll" on Windows, "libdw.so.1" on Linux. A program may
// point it elsewhere before the first load (the tests use a name that does not exist to see the
// library missing).
extern const char* DebugHelpLibraryName;

// Registers one user; true when the library is usable. Each true answer is matched by one
// ReleaseDebugHelp.
[[nodiscard]] bool LoadDebugHelp();
// Unregisters one user; the last one unloads the library and empties the range cache.
void ReleaseDebugHelp();

// Makes sure the library knows the module containing `address`, refreshing its module list once
// when needed. Waits at most 20000 ms for the debug-help lock; false when not loaded, not known,
// or the lock was not obtained.
bool EnsureModuleKnown(std::uintptr_t address);

std::string ModuleNameOf(std::uintptr_t address);
std::string SymbolNameOf(std::uintptr_t address);
std::string SourceLineOf(std::uintptr_t address);
std::string AddressName(std::uintptr_t address);
// The symbol's name, or "0x<address>" without one, followed by "+<offset>" when not 0; no module.
std::string PlainSymbolName(std::uintptr_t address);

// One local variable described by a symbol enumeration (DescribeLocal's input, from whatever the
// platform's library reports).
struct TLocalSymbol {
  std::string Name;
  std::uint32_t Size = 0;
  bool FrameRelative = false;  // a local addressed relative to the frame register
  std::int64_t Offset = 0;     // its offset from the frame base
  std::uint32_t BasicType = 0;  // the debug format's basic-type number, 0 when unknown
  std::string TypeName;         // the type's name when no basic type is known
};

// The frame base DescribeLocal reads frame-relative locals from (0: values read as 0).
extern std::uintptr_t DescribeLocalFrameBase;
// The lines DescribeLocal has appended so far.
std::string& DescribedLocals();
// Appends "    <type> <name>=0x<hex> (<decimal>)\n" for a local of size 4 (parentheses empty for
// a SmartPtr<...>); other sizes are passed over. Always true, so an enumeration goes on.
bool DescribeLocal(const TLocalSymbol& symbol);

// The word of a basic-type number: 1 "void", 2 "char", 3 "wchar", 6 "int", ..., else "<unknown>".
const char* BasicTypeWord(std::uint32_t basicType) noexcept;

// State of the loader, for diagnostics and tests.
struct TDebugHelpState {
  std::int32_t Users = 0;
  bool Loaded = false;
  std::size_t CachedRanges = 0;
};
TDebugHelpState DebugHelpState();

namespace detail {

// How long a lookup or a stack step waits for the debug-help lock: 20000 ms unless a test has set
// a shorter bound (so that it need not wait that long to see the bound kept).
constexpr std::uint32_t kLookupTimeoutMs = 20000;
[[nodiscard]] std::uint32_t LookupTimeoutMs() noexcept;
void SetLookupTimeoutMs(std::uint32_t timeoutMs) noexcept;

// The loader's platform part (debug_help_posix.cpp, debug_help_win.cpp). The shared part
// (debug_help.cpp) counts the users, keeps the range cache and holds the debug-help lock around
// these calls.
//   OpenDebugHelp     loads the library, takes its entry points and starts it; false (with
//                     nothing left loaded) when it is missing or lacks a required entry point.
//   CloseDebugHelp    ends the library's use and unloads it.
//   DebugHelpReady    whether the loaded library can answer lookups.
//   FindModuleRange   the range of the module holding `address`, refreshing the library's
//                     module list once when it knows none; false when there is still none.
[[nodiscard]] bool OpenDebugHelp() SB_REQUIRES(DebugHelpLock());
void CloseDebugHelp() SB_REQUIRES(DebugHelpLock());
[[nodiscard]] bool DebugHelpReady() SB_REQUIRES(DebugHelpLock());
[[nodiscard]] bool FindModuleRange(std::uintptr_t address, std::uintptr_t& start, std::uintptr_t& size)
    SB_REQUIRES(DebugHelpLock());
// Whether the library is loaded (LoadDebugHelp done, the last ReleaseDebugHelp not yet); read
// without the lock.
[[nodiscard]] bool DebugHelpLoaded() noexcept;

// One entry point of the library: its name, where its pointer goes in the platform's table, and
// whether the library is unusable without it.
struct TFunctionEntry {
  const char* Name;
  std::size_t Offset;
  bool Required;
};
// Fills `table` with the entry points `resolve` finds in `library` (null for a missing one);
// false when a required one is missing.
[[nodiscard]] bool ResolveFunctions(std::span<const TFunctionEntry> entries, void* table, void* library,
                                    void* (*resolve)(void* library, const char* name));

// A symbol text over 80 characters: its first 40, "..", its last 40; shorter texts unchanged.
std::string ShortenSymbolText(const std::string& text);
// The AddressName text from a symbol text and a (possibly empty) line text.
std::string ComposeAddressName(const std::string& symbol, const std::string& line);
// A symbol's name as shown: without a version suffix ("@GLIBC_2.2.5"), demangled, without its
// parameter list.
std::string CleanSymbolName(const char* raw);
// A demangled name without its parameter list and trailing qualifiers ("ns::f(int) const" ->
// "ns::f"); a clone suffix (" [clone .cold]") is kept.
std::string StripParameterList(const std::string& name);
// A module's name from its path: file name without directory, without a shared-object suffix
// (".so" and any version after it) or, lacking one, without the extension after the last ".".
std::string ModuleNameFromPath(const std::string& path);

// Address ranges already examined, sorted by start.
class TRangeCache {
 public:
  bool Overlaps(std::uintptr_t start, std::uintptr_t size) const noexcept;
  void Insert(std::uintptr_t start, std::uintptr_t size);
  void Clear() noexcept { ranges_.clear(); }
  std::size_t Size() const noexcept { return ranges_.size(); }

 private:
  struct Range {
    std::uintptr_t Start;
    std::uintptr_t Size;
  };
  std::vector<Range> ranges_;
};

}  // namespace detail
}  // namespace sb::diag
