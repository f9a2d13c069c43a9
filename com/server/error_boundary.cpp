/*
 * Builds the thread's error information from a description, and turns an exception caught by
 * Guarded into an HRESULT through a component's policy.
 */
#include "com/server/error_boundary.h"

namespace sb::com {

void SetErrorDescription(REFIID iid, const OLECHAR* source, OleTextView description) noexcept {
  IErrorInfo* info = nullptr;
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create)) && create != nullptr) {
    try {
      // Copied because a string view need not end in a null, and SetDescription needs one.
      const OleText text(description);
      create->SetGUID(iid);
      if (source != nullptr) create->SetSource(const_cast<LPOLESTR>(source));
      create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
      create->QueryInterface(__uuidof(IErrorInfo), reinterpret_cast<void**>(&info));
    } catch (...) {
      // No memory for the text: no error information rather than an incomplete one.
    }
    create->Release();
  }
  // info stays null on any failure, which clears the thread's information; SetErrorInfo holds its
  // own reference, hence the Release below.
  SetErrorInfo(0, info);
  if (info != nullptr) info->Release();
}

HRESULT FailedCall(const ErrorPolicy& policy, REFIID iid, std::exception_ptr failure) noexcept {
  const CallFailure described = policy.describe(std::move(failure));
  SetErrorDescription(iid, policy.source, described.description);
  return described.hr;
}

}  // namespace sb::com
