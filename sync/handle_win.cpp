/*
 * Windows closing: CloseHandle on non-empty handles; Close reports failure, the destructor cannot.
 */
#include "sync/handle.h"

#include <windows.h>

#include "error/exceptions.h"

THandle::~THandle() {
  if (!IsEmpty()) CloseHandle(handle_);
}

void THandle::Close() {
  if (IsEmpty()) return;
  if (!CloseHandle(handle_)) ThrowLastError();
  handle_ = InvalidValue();
}
