#include "sync/critical_section.h"

TCriticalSection::TCriticalSection() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  // Initialising a mutex with valid attributes does not fail on Linux, as the system's
  // critical-section initialisation does not.
  pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

TCriticalSection::~TCriticalSection() { pthread_mutex_destroy(&mutex); }

void TCriticalSection::Lock() { pthread_mutex_lock(&mutex); }

void TCriticalSection::Unlock() { pthread_mutex_unlock(&mutex); }
