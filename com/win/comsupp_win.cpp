// The support functions that the COM support classes call and the mingw-w64 runtime does not
// define: narrow <-> COM string conversion in the ANSI code page, and raising _com_error with
// the callee's error information.

#include "com/com.h"

#include <cstring>
#include <new>

namespace _com_util {

BSTR WINAPI ConvertStringToBSTR(const char* source) {
  if (source == nullptr) return nullptr;
  const int length = static_cast<int>(std::strlen(source));
  const int size = length == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, source, length, nullptr, 0);
  if (length != 0 && size == 0) _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(size));
  if (result == nullptr) _com_issue_error(E_OUTOFMEMORY);
  if (size != 0 && MultiByteToWideChar(CP_ACP, 0, source, length, result, size) == 0) {
    SysFreeString(result);
    _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
  }
  return result;
}

char* WINAPI ConvertBSTRToString(BSTR source) {
  if (source == nullptr) return nullptr;
  const int length = static_cast<int>(wcslen(source));  // up to the first zero character
  const int size = length == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, source, length, nullptr, 0, nullptr, nullptr);
  if (length != 0 && size == 0) _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
  char* result = new (std::nothrow) char[static_cast<std::size_t>(size) + 1];
  if (result == nullptr) _com_issue_error(E_OUTOFMEMORY);
  if (size != 0 && WideCharToMultiByte(CP_ACP, 0, source, length, result, size, nullptr, nullptr) == 0) {
    delete[] result;
    _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
  }
  result[size] = '\0';
  return result;
}

}  // namespace _com_util

void WINAPI _com_issue_errorex(HRESULT hr, IUnknown* unknown, REFIID riid) {
  IErrorInfo* info = nullptr;
  if (unknown != nullptr) {
    ISupportErrorInfo* support = nullptr;
    if (SUCCEEDED(unknown->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) &&
        support != nullptr) {
      if (support->InterfaceSupportsErrorInfo(riid) == S_OK && GetErrorInfo(0, &info) != S_OK) info = nullptr;
      support->Release();
    }
  }
  throw _com_error(hr, info, false);
}
