/*
 * Each conversion calls the system twice: first with no buffer to learn the output length, then
 * into a string of exactly that length. A result of zero from either call means failure, and the
 * last error is left as the system set it.
 */
#include "platform/text_conversion.h"

#include <windows.h>

namespace sb::platform {

bool TryWideToMultiByte(std::wstring_view text, std::uint32_t code_page, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  const int length = static_cast<int>(text.size());
  // Flags 0 keep the system's default substitution for characters it cannot convert.
  const int size = WideCharToMultiByte(code_page, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size == 0) return false;
  out.assign(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(code_page, 0, text.data(), length, out.data(), size, nullptr, nullptr) == 0) {
    // If the second call fails, the string is emptied again, so callers never see a half-filled
    // buffer.
    out.clear();
    return false;
  }
  return true;
}

bool TryMultiByteToWide(std::string_view bytes, std::uint32_t code_page, std::wstring& out) {
  out.clear();
  if (bytes.empty()) return true;
  const int length = static_cast<int>(bytes.size());
  const int size = MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
  if (size == 0) return false;
  out.assign(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(code_page, 0, bytes.data(), length, out.data(), size) == 0) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace sb::platform
