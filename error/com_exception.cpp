/*
 * Builds EComException property lists from a _com_error or from an HRESULT with optional
 * IErrorInfo, and throws the latter form while giving up the caller's reference to the error
 * information.
 */
#include "error/com_exception.h"

#include <cstdio>

#include "platform/system_message.h"

namespace {

// The system message as one line: every line break becomes a blank.
std::wstring OneLineSystemMessage(HRESULT code) {
  const std::wstring message = sb::platform::SystemMessage(static_cast<std::uint32_t>(code));
  std::wstring line;
  line.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    // A CR right before LF is dropped, so each CRLF becomes one blank: "a\r\nb\r\n" turns into "a
    // b ".
    if (message[i] == L'\r' && i + 1 < message.size() && message[i + 1] == L'\n') continue;
    line += message[i] == L'\n' || message[i] == L'\r' ? L' ' : message[i];
  }
  return line;
}

_value_t DescriptionOf(const _com_error& error) {
  const _bstr_t description = error.Description();
  // An empty description is stored as empty wide text rather than as a COM string.
  if (description.length() == 0) return std::wstring();
  return description;
}

_value_t MessageOf(const _com_error& error) {
  const wchar_t* message = error.ErrorMessage();
  return std::wstring(message != nullptr ? message : L"");
}

// Calls a getter of IErrorInfo and stores its string, taken over, when the call gives one.
template <class Getter>
void TakeString(EGeneric& exception, const char* name, IErrorInfo* info, Getter getter) {
  BSTR text = nullptr;
  // A negative HRESULT means the getter failed, so any string it gave is ignored.
  if ((info->*getter)(&text) < 0) return;
  if (text == nullptr) return;
  // With false the _bstr_t attaches to the BSTR without copying, so the property frees it.
  exception.SetProperty(name, _bstr_t(text, false));
}

}  // namespace

EComException::EComException(const _com_error& error)
    : EGeneric(Property("HRESULT", static_cast<int>(error.Error())), Property("Text", MessageOf(error)),
               Property("Description", DescriptionOf(error))) {}

EComException::EComException(HRESULT code, IErrorInfo* info) {
  SetProperty("Code", static_cast<int>(code));
  char hex[16];
  // 0x80004005 prints as 80004005; the buffer holds the at most eight digits and the terminator.
  std::snprintf(hex, sizeof hex, "%x", static_cast<std::uint32_t>(code));
  SetProperty("HRESULT", std::string(hex));
  const std::wstring message = OneLineSystemMessage(code);
  if (!message.empty()) SetProperty("Text", message);
  if (info != nullptr) {
    TakeString(*this, "Description", info, &IErrorInfo::GetDescription);
    TakeString(*this, "Source", info, &IErrorInfo::GetSource);
  }
}

void ThrowComError(HRESULT code, IErrorInfo* info) {
  struct Release {
    IErrorInfo* info;
    // Runs while the exception leaves the function, so the reference is released after the
    // exception is built, and also if building it throws.
    ~Release() {
      if (info != nullptr) info->Release();
    }
  } release{info};
  throw EComException(code, info);
}
