/*
 * Maps case and classifies wide characters through the system's user-default locale.
 */
#include "util/user_locale.h"

#include <windows.h>

namespace {

wchar_t Map(wchar_t c, DWORD how) {
  wchar_t result = c;
  // Anything other than exactly one output character keeps the input unchanged.
  return LCMapStringEx(LOCALE_NAME_USER_DEFAULT, how, &c, 1, &result, 1, nullptr, nullptr, 0) == 1 ? result : c;
}

}  // namespace

wchar_t TUserLocale::ToLower(wchar_t c) const { return Map(c, LCMAP_LOWERCASE); }
wchar_t TUserLocale::ToUpper(wchar_t c) const { return Map(c, LCMAP_UPPERCASE); }

bool TUserLocale::IsAlpha(wchar_t c) const {
  WORD type = 0;
  // A failed call counts as not a letter.
  return GetStringTypeW(CT_CTYPE1, &c, 1, &type) && (type & C1_ALPHA) != 0;
}
