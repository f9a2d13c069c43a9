#include <windows.h>

#include <climits>

#include "host/request_text.h"

namespace sb::host {

// The system converts in one go: the ANSI code page may be a double-byte one, whose characters a
// block boundary could split.
BSTR AnsiBstr(const char* text, std::size_t length, const ConvertedText& converted) {
  if (length > static_cast<std::size_t>(INT_MAX)) _com_issue_error(E_OUTOFMEMORY);
  const int n = static_cast<int>(length);
  const int size = n == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, text, n, nullptr, 0);
  if (n != 0 && size == 0) _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(size));
  if (result == nullptr) _com_issue_error(E_OUTOFMEMORY);
  if (size != 0 && MultiByteToWideChar(CP_ACP, 0, text, n, result, size) == 0) {
    const DWORD error = GetLastError();
    SysFreeString(result);
    _com_issue_error(HRESULT_FROM_WIN32(error));
  }
  if (converted && length != 0) converted(text, text + length);
  return result;
}

}  // namespace sb::host
