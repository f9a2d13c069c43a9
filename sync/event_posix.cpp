/*
 * Linux events: each TEvent handle points to a heap EventObject, a flag guarded by a mutex and
 * condition variable, deleted when THandle closes.
 */
#include "sync/event.h"

#include <pthread.h>

#include "error/exceptions.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"

namespace {

// Stores a pthread error code as the last error, so ThrowLastError reports it.
[[noreturn]] void ThrowErrno(int err) {
  sb::platform::SetLastErrorFromErrno(err);
  ThrowLastError();
}

class EventObject final : public sb::platform::KernelObject {
 public:
  EventObject() {
    int err = pthread_mutex_init(&mutex_, nullptr);
    if (err != 0) ThrowErrno(err);
    err = pthread_cond_init(&signal_, nullptr);
    // The mutex already exists, so it is destroyed before throwing.
    if (err != 0) {
      pthread_mutex_destroy(&mutex_);
      ThrowErrno(err);
    }
  }
  ~EventObject() override {
    pthread_cond_destroy(&signal_);
    pthread_mutex_destroy(&mutex_);
  }

  void Set() {
    pthread_mutex_lock(&mutex_);
    signalled_ = true;
    pthread_cond_signal(&signal_);
    pthread_mutex_unlock(&mutex_);
  }

  // Loops because a condition wait may wake without Set; clearing the flag before returning makes
  // the event auto-reset.
  void Wait() {
    pthread_mutex_lock(&mutex_);
    while (!signalled_) pthread_cond_wait(&signal_, &mutex_);
    signalled_ = false;
    pthread_mutex_unlock(&mutex_);
  }

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t signal_;
  bool signalled_ = false;
};

EventObject& Object(THandle::native_type handle) { return *static_cast<EventObject*>(handle); }

}  // namespace

TEvent::TEvent() { handle_ = new EventObject(); }

void TEvent::Set() { Object(handle_).Set(); }

void TEvent::Wait() { Object(handle_).Wait(); }
