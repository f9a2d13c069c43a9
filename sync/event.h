// TEvent: an unnamed, auto-reset event owned through a THandle.
//
// Set() signals the event; one Wait() then returns and the event is reset by that return. A
// failure of the system throws ESystemException with the system's code.
//
// Windows: a Win32 event; Wait() is alertable and simply waits again after a queued asynchronous
// procedure call has run. Linux: a flag under a mutex with a condition variable.
#pragma once

#include "sync/handle.h"

class TEvent final : public THandle {
 public:
  TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  ~TEvent() = default;

  void Set();
  void Wait();
};
