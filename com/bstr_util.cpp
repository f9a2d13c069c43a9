/*
 * Copies text between std::wstring and BSTR one unit at a time through a cast, since OLECHAR and
 * wchar_t may be different types; zero units inside the text are kept.
 */
#include "com/bstr_util.h"

#include <new>

namespace sb::com {

BSTR AllocBstr(std::wstring_view text) {
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
  if (result == nullptr) throw std::bad_alloc();
  for (std::size_t i = 0; i < text.size(); ++i) result[i] = static_cast<OLECHAR>(text[i]);
  return result;
}

// false hands the new BSTR to the _bstr_t without a second copy.
_bstr_t MakeBstr(std::wstring_view text) { return _bstr_t(AllocBstr(text), false); }

std::wstring WideFromBstr(BSTR bstr) {
  const UINT length = SysStringLen(bstr);
  std::wstring result(length, L'\0');
  for (UINT i = 0; i < length; ++i) result[i] = static_cast<wchar_t>(bstr[i]);
  return result;
}

std::wstring WideFromBstr(const _bstr_t& bstr) {
  return WideFromBstr(static_cast<BSTR>(static_cast<OLECHAR*>(bstr)));
}

}  // namespace sb::com
