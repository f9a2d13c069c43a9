/*
 * Throwing forms of the platform's Try conversions: a failed conversion throws from the last error
 * code, otherwise the converted text is returned.
 */
#include "error/text_conversion.h"

#include "error/exceptions.h"

std::string WideToMultiByte(std::wstring_view text, std::uint32_t code_page) {
  std::string out;
  if (!sb::platform::TryWideToMultiByte(text, code_page, out)) ThrowLastError();
  return out;
}

std::wstring MultiByteToWide(std::string_view bytes, std::uint32_t code_page) {
  std::wstring out;
  if (!sb::platform::TryMultiByteToWide(bytes, code_page, out)) ThrowLastError();
  return out;
}
