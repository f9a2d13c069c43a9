#include "platform/text_conversion.h"

#include <windows.h>

#include "error/exceptions.h"

std::string WideToMultiByte(std::wstring_view text, std::uint32_t code_page) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(code_page, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size == 0) ThrowLastError();
  std::string result(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(code_page, 0, text.data(), length, result.data(), size, nullptr, nullptr) == 0) {
    ThrowLastError();
  }
  return result;
}

std::wstring MultiByteToWide(std::string_view bytes, std::uint32_t code_page) {
  if (bytes.empty()) return {};
  const int length = static_cast<int>(bytes.size());
  const int size = MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
  if (size == 0) ThrowLastError();
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(code_page, 0, bytes.data(), length, result.data(), size) == 0) ThrowLastError();
  return result;
}
