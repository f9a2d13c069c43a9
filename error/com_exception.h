// EComException: a failed COM call, and the function that throws one.
#pragma once

#include "com/com.h"
#include "error/exceptions.h"

// Properties by constructor:
//  - from a _com_error: "HRESULT" = the code (signed 32-bit), "Text" = the error's message text
//    (empty wide text when it has none), "Description" = the error's description as a COM string
//    when not empty, else empty wide text;
//  - from a code and optional error information: any diagnostic properties first, then "Code" =
//    the code (signed 32-bit), "HRESULT" = the code as lower-case hexadecimal text without prefix
//    ("80004005"), "Text" = the system message for the code with its line breaks turned into
//    blanks (only when there is one), "Description" and "Source" = COM strings taken over from the
//    error information (only when the call succeeds and gives a non-null string).
class EComException : public EGeneric {
 public:
  explicit EComException(const _com_error& error);
  // Does not take over or release `info`.
  explicit EComException(HRESULT code, IErrorInfo* info = nullptr);
  EComException(const EComException&) = default;
};

// Builds EComException(code, info), releases `info` (the caller hands its reference over) and
// throws the exception.
[[noreturn]] void ThrowComError(HRESULT code, IErrorInfo* info = nullptr);
