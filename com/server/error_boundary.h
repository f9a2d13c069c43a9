// How the methods of a component's objects report failure: an HRESULT, and a description in the
// thread's error information (IErrorInfo) that the caller reads after a failed call.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "com/com.h"

namespace sb::com {

using OleText = std::basic_string<OLECHAR>;
using OleTextView = std::basic_string_view<OLECHAR>;

// Leaves error information for the thread: the failed interface `iid`, the component `source`
// (none when null) and `description` (also when empty). When no error information can be made,
// the thread's is cleared, so that an older description is not taken for this failure.
void SetErrorDescription(REFIID iid, const OLECHAR* source, OleTextView description) noexcept;

// What a call that failed leaves its caller.
struct CallFailure {
  HRESULT hr = E_FAIL;
  OleText description;
};

// What a component makes of the exceptions that end its methods: the source named in its error
// information, and for each exception the HRESULT and the description. `describe` is called with
// the exception while it is handled; it may also write the component's log. It must not throw.
struct ErrorPolicy {
  const OLECHAR* source = nullptr;
  CallFailure (*describe)(std::exception_ptr failure) noexcept = nullptr;
};

// The failure that `policy` makes of `failure`, with its description left in the error information.
HRESULT FailedCall(const ErrorPolicy& policy, REFIID iid, std::exception_ptr failure) noexcept;

// The error boundary of one method of interface `iid`: runs `body`; S_OK with the thread's error
// information cleared when it returns, the failure that `policy` makes of what it throws
// otherwise. No exception leaves.
template <typename Body>
HRESULT Guarded(const ErrorPolicy& policy, REFIID iid, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    return FailedCall(policy, iid, std::current_exception());
  }
  SetErrorInfo(0, nullptr);
  return S_OK;
}

}  // namespace sb::com
