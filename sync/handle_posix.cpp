#include "sync/handle.h"

#include "platform/kernel_object.h"

THandle::~THandle() {
  if (!IsEmpty()) delete static_cast<sb::platform::KernelObject*>(handle_);
}

void THandle::Close() {
  if (IsEmpty()) return;
  // Deleting a kernel object cannot fail; there is no error to report here.
  delete static_cast<sb::platform::KernelObject*>(handle_);
  handle_ = InvalidValue();
}
