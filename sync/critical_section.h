// TCriticalSection: a re-entrant lock over the system's critical-section record.
//
// The record lies directly behind the ILock part of the object. A thread that holds the section
// may enter it again and must leave it as often. Waits are not alertable. A timed acquisition is
// not supported: Lock(timeout) throws ENotImplemented and never waits or acquires.
//
// Linux: the record is a recursive pthread mutex.
#pragma once

#include "sync/lock.h"

#ifdef _WIN32
#include <windows.h>
namespace sb { using CriticalSectionRecord = CRITICAL_SECTION; }
#else
#include <pthread.h>
namespace sb { struct CriticalSectionRecord { pthread_mutex_t mutex; }; }
#endif

class TCriticalSection final : public ILock, private sb::CriticalSectionRecord {
 public:
  TCriticalSection();
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;
  ~TCriticalSection();

  // Always throws ENotImplemented ("Text" = "Not implemented", "SourceFile" =
  // "source\CriticalSection", "SourceLine" = 18, "Function" = "TCriticalSection::Lock").
  [[nodiscard]] bool Lock(std::uint32_t timeout) override SB_TRY_ACQUIRE(true);
  void Lock() override SB_ACQUIRE();
  void Unlock() override SB_RELEASE();
};
