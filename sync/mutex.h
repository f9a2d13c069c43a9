// TMutex: a re-entrant, process-private mutex owned through a THandle.
//
// A thread that holds the mutex may acquire it again and must release it as often. When the
// owning thread ends without releasing, the mutex is abandoned: the next acquisition succeeds and
// makes the caller the owner as with a normal acquisition.
//
// Failures of the system (creation, a failed wait, a release by a thread that does not own the
// mutex) throw ESystemException with the system's code; a release by a non-owner carries 288.
//
// Windows: an unnamed Win32 mutex; waits are alertable, so queued asynchronous procedure calls run
// while a thread waits (Lock() then simply waits again; Lock(timeout) returns false).
// Linux: a robust recursive pthread mutex. The system has no asynchronous procedure calls, so
// waits are not alertable; a timed wait ends only by acquisition or time-out. The deadline of a
// timed wait is taken on the wall clock (the clock the system's timed mutex wait accepts), so
// setting the clock during a wait shortens or lengthens it.
#pragma once

#include "sync/handle.h"
#include "sync/lock.h"

class TMutex final : public ILock, public THandle {
 public:
  TMutex();
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;
  ~TMutex() = default;

  // Waits at most `timeout` milliseconds (sb::kInfinite: no limit); true when acquired, including
  // the acquisition of an abandoned mutex.
  [[nodiscard]] bool Lock(std::uint32_t timeout) override SB_TRY_ACQUIRE(true);
  void Lock() override SB_ACQUIRE();
  void Unlock() override SB_RELEASE();
};
