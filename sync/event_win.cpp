/*
 * Windows events: CreateEventW makes one unnamed, auto-reset, initially unsignalled Win32 event
 * per TEvent.
 */
#include "sync/event.h"

#include <windows.h>

#include "error/exceptions.h"

TEvent::TEvent() {
  handle_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (IsEmpty()) ThrowLastError();
}

void TEvent::Set() {
  if (!SetEvent(handle_)) ThrowLastError();
}

void TEvent::Wait() {
  for (;;) {
    // Infinite, alertable wait: only a signal returns, and a failure throws.
    const DWORD result = WaitForSingleObjectEx(handle_, INFINITE, TRUE);
    if (result == WAIT_OBJECT_0) return;
    if (result == WAIT_FAILED) ThrowLastError();
    // WAIT_IO_COMPLETION: an asynchronous procedure call ran; wait again.
  }
}
