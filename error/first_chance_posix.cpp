/*
 * Provides the Linux side of the first-chance machinery: the thread slot backed by a pthread key,
 * and thrown-object and context lookups that only accept records built by the throw hook. The hook
 * builds each record at the throw site, so the record's own context is already the one wanted.
 */
#include <pthread.h>

#include "error/exceptions.h"
#include "error/first_chance.h"
#include "platform/last_error.h"

namespace sb::error {

TThreadSlot::TThreadSlot() {
  pthread_key_t key;
  // No destructor callback is given, so a thread's value is simply dropped when the thread exits.
  const int err = pthread_key_create(&key, nullptr);
  if (err != 0) {
    // pthread_key_create returns its error instead of setting errno, so the code is stored as the
    // last error before ThrowLastError raises it.
    sb::platform::SetLastErrorFromErrno(err);
    ThrowLastError();
  }
  index_ = key;
}

TThreadSlot::~TThreadSlot() { pthread_key_delete(static_cast<pthread_key_t>(index_)); }

void* TThreadSlot::Get() const noexcept { return pthread_getspecific(static_cast<pthread_key_t>(index_)); }

void TThreadSlot::Set(void* value) noexcept { pthread_setspecific(static_cast<pthread_key_t>(index_), value); }

namespace detail {

bool FindThrownObject(const sb::ExceptionPointers* pointers, ThrownObject& thrown) {
  if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return false;
  const sb::ExceptionRecord& record = *pointers->ExceptionRecord;
  // Only throw-hook records can describe a thrown object on this platform.
  return FindHookedThrow(record, thrown);
}

const sb::ProcessorContext* ThrowSiteContext(const sb::ExceptionPointers* pointers, sb::ProcessorContext&) {
  // The scratch buffer is unused: the hook's record already holds the throw site's context.
  return pointers != nullptr ? pointers->ContextRecord : nullptr;
}

}  // namespace detail
}  // namespace sb::error
