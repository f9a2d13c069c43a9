/*
 * Windows implementation of TMutex over an unnamed kernel mutex. Waits are alertable, so a queued
 * asynchronous procedure call can end one early: the timed Lock reports that as not acquired,
 * while the blocking Lock waits again.
 */
#include "sync/mutex.h"

#include <windows.h>

#include "error/exceptions.h"

TMutex::TMutex() {
  HANDLE handle = CreateMutexW(nullptr, FALSE, nullptr);
  if (handle == nullptr) ThrowLastError();
  Attach(handle);
}

bool TMutex::Lock(std::uint32_t timeout) {
  const DWORD result = WaitForSingleObjectEx(handle_, timeout, TRUE);
  // WAIT_ABANDONED still hands ownership to the caller, so it counts as acquired; the
  // abandoned-mutex test relies on this.
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return true;
  if (result == WAIT_FAILED) ThrowLastError();
  return false;  // WAIT_TIMEOUT or WAIT_IO_COMPLETION
}

void TMutex::Lock() {
  for (;;) {
    const DWORD result = WaitForSingleObjectEx(handle_, INFINITE, TRUE);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return;
    if (result == WAIT_FAILED) ThrowLastError();
  }
}

void TMutex::Unlock() {
  if (!ReleaseMutex(handle_)) ThrowLastError();
}
