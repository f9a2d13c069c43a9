#include "util/user_locale.h"

// Wide text is mapped and classified by the chosen locale's wide facet.
wchar_t TUserLocale::ToLower(wchar_t c) const { return wide_->tolower(c); }
wchar_t TUserLocale::ToUpper(wchar_t c) const { return wide_->toupper(c); }
bool TUserLocale::IsAlpha(wchar_t c) const { return wide_->is(std::ctype_base::alpha, c); }
