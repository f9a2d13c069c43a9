/*
 * Turns JSON request values into COM strings for the signing service, and the service's signature
 * back into UTF-8. String values are checked for zero bytes and decoded with the ANSI code page,
 * while parameters are decoded from UTF-8. A faulty signature comes back as a message text rather
 * than an exception.
 */
#include "host/request_text.h"

#include <cstring>

#include "com/bstr_util.h"
#include "error/text_conversion.h"

namespace sb::host {
namespace {

const wchar_t kZeroInRequestText[] = L"Текст запроса содержит нулевой символ: ";
const wchar_t kEmptySignature[] = L"Служба подписи вернула пустую подпись";
const wchar_t kZeroInSignature[] = L"Служба подписи вернула подпись с нулевым символом";

}  // namespace

RefusedRequestText::RefusedRequestText(const char* name)
    : std::runtime_error(WideToMultiByte(kZeroInRequestText, kCodePageUtf8) + name) {}

_bstr_t AnsiRequestText(const Json::Value& value, const char* name, const ConvertedText& converted) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (value.isString() && value.getString(&begin, &end)) {
    const auto length = static_cast<std::size_t>(end - begin);
    // A value with a zero byte is refused with an exception naming the member. `converted` is
    // never called for it.
    if (std::memchr(begin, '\0', length) != nullptr) throw RefusedRequestText(name);
    return _bstr_t(AnsiBstr(begin, length, converted), false);
  }
  const std::string text = value.asString();  // numbers and booleans as text: no zero byte
  return _bstr_t(AnsiBstr(text.data(), text.size()), false);
}

_bstr_t Utf8ParameterText(const std::string& value) {
  return sb::com::MakeBstr(MultiByteToWide(value, kCodePageUtf8));
}

const wchar_t* SignatureUtf8(const _bstr_t& signature, std::string& text) {
  // A signature is mostly base64: plain ASCII is its own UTF-8.
  const OLECHAR* chars = signature;
  const UINT length = signature.length();
  // An empty signature counts as non-ASCII, so it takes the wide path and is reported there as
  // empty. A zero unit likewise falls through and is reported there.
  bool ascii = length != 0;
  for (UINT i = 0; i < length && ascii; ++i) ascii = chars[i] != 0 && chars[i] < 0x80;
  if (ascii) {
    text.resize(length);
    for (UINT i = 0; i < length; ++i) text[i] = static_cast<char>(chars[i]);
    return nullptr;
  }
  const std::wstring units = sb::com::WideFromBstr(signature);
  if (units.empty()) return kEmptySignature;
  if (units.find(L'\0') != std::wstring::npos) return kZeroInSignature;
  text = WideToMultiByte(units, kCodePageUtf8);
  return nullptr;
}

}  // namespace sb::host
