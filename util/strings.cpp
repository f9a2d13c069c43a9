/*
 * Implements the narrow and wide string utilities as templates over the character type; each
 * public overload only forwards to one of them. Split runs ReadTokenT over a string stream until
 * the stream runs out, and Join writes text that Split reads back; both follow InTokenSet's rule
 * that a NUL counts as a delimiter. Case mapping and the character-class tests read the
 * process-wide UserLocale tables, fetched once per call. Number formatting and parsing cover each
 * type's full range without signed overflow.
 */
#include "util/strings.h"

#include <climits>
#include <limits>
#include <sstream>
#include <type_traits>

#include "util/user_locale.h"

namespace {

template <typename C>
bool InTokenSet(C c, const C* set) {
  if (c == C{}) return true;  // the terminating NUL belongs to a delimiter set
  for (; *set != C{}; ++set)
    if (*set == c) return true;
  return false;
}

// Leading delimiters are skipped, because a delimiter with an empty token just continues. The
// first delimiter after a token's content is consumed and ends the token. For example, "  a b"
// with " " gives "a" and leaves the stream at 'b'.
template <typename C>
void ReadTokenT(std::basic_istream<C>& in, std::basic_string<C>& token, const C* delimiters) {
  token.clear();
  bool quoted = false;
  for (;;) {
    if (in.eof()) return;
    C c{};
    // At end of input get fails and sets failbit, which SplitT reads to stop.
    if (!in.get(c)) return;
    if (c == C('"')) {
      // When the quote is in the set, it is consumed and ends a started token. At a token's start
      // it toggles quoting instead, so "\"a b\"" yields "a b", the closing quote ending the token.
      if (!token.empty() && InTokenSet(c, delimiters)) return;
      quoted = !quoted;
      continue;
    }
    // Inside quotes every character, NUL included, goes into the token.
    if (quoted || !InTokenSet(c, delimiters)) {
      token.push_back(c);
    } else if (!token.empty()) {
      return;
    }
  }
}

template <typename Container, typename C>
void SplitT(const std::basic_string<C>& text, Container& out, const C* delimiters) {
  out.clear();
  std::basic_istringstream<C> in(text);
  std::basic_string<C> token;
  while (!in.eof()) {
    ReadTokenT(in, token, delimiters);
    // A failed read that still gathered text, such as a last token with no trailing delimiter or
    // an unclosed quote, is kept.
    if (in.fail() && token.empty()) break;
    if (token.empty()) continue;  // only delimiters were left
    // Inserting at end() works for list, vector and set alike; a set drops duplicates.
    out.insert(out.end(), token);
  }
}

template <typename Container, typename C>
void JoinT(const Container& items, std::basic_string<C>& out, const C* delimiters) {
  // The view stops at the terminator, so an empty set has no members and no separator character.
  const std::basic_string_view<C> set(delimiters);
  std::basic_string<C> text;
  bool first = true;
  for (const auto& item : items) {
    // With an empty set the elements run together with nothing between them.
    if (!first && !set.empty()) text.push_back(set.front());
    first = false;
    // For example, "x,y" with ",;" is written as "\"x,y\"". A NUL also forces quotes, since Split
    // would cut the element there.
    const bool needs_quotes = item.find_first_of(set) != std::basic_string<C>::npos ||
                              item.find(C{}) != std::basic_string<C>::npos;
    if (needs_quotes) text.push_back(C('"'));
    text += item;
    if (needs_quotes) text.push_back(C('"'));
  }
  out = std::move(text);
}

template <typename C>
std::basic_string<C> TrimT(const std::basic_string<C>& text, const C* set, bool left, bool right) {
  if (text.empty()) return text;
  const auto first = text.find_first_not_of(set);
  // Every character is in the set, as in "   ", so nothing is left from either side.
  if (first == std::basic_string<C>::npos) return {};
  const auto last = text.find_last_not_of(set);
  const std::size_t begin = left ? first : 0;
  // For "  a b  " and " ": first = 2, last = 4. Trim returns substr(2, 3) = "a b", and TrimLeft
  // keeps end = 7, giving "a b  ".
  const std::size_t end = right ? last + 1 : text.size();
  return text.substr(begin, end - begin);
}

template <typename C>
std::basic_string<C> EscapeT(const std::basic_string<C>& text, const C* set, C escape) {
  const std::basic_string_view<C> members(set);
  std::basic_string<C> result;
  result.reserve(text.size());
  for (C c : text) {
    // The escape character itself gets an escape only when the set contains it.
    if (c != C{} && members.find(c) != std::basic_string_view<C>::npos) result.push_back(escape);
    result.push_back(c);
  }
  return result;
}

template <typename C, typename Map>
std::basic_string<C> MapT(const std::basic_string<C>& text, Map map) {
  // Maps a copy in place, character by character, so the length never changes.
  std::basic_string<C> result(text);
  for (C& c : result) c = map(c);
  return result;
}

template <typename C, typename T>
std::basic_string<C> ToStringT(T value, int radix) {
  if (radix < 2 || radix > 36) return {};
  using U = std::make_unsigned_t<T>;
  // Only radix 10 writes a sign; any other radix converts to unsigned, giving the bit pattern, so
  // -1 in radix 16 for int prints "ffffffff".
  const bool negative = radix == 10 && value < 0;
  U magnitude = static_cast<U>(value);
  // Negating in the unsigned type covers the most negative value: INT_MIN becomes 0x80000000,
  // printed as "2147483648".
  if (negative) magnitude = static_cast<U>(U{0} - magnitude);
  // Radix 2 needs at most one digit per bit of T, so this bound holds for every radix allowed.
  C digits[sizeof(T) * CHAR_BIT + 1];
  std::size_t n = 0;
  // Digits come out least significant first and are emitted reversed; do-while makes zero print as
  // "0".
  do {
    const unsigned digit = static_cast<unsigned>(magnitude % static_cast<U>(radix));
    digits[n++] = static_cast<C>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
    magnitude /= static_cast<U>(radix);
  } while (magnitude != 0);
  std::basic_string<C> result;
  if (negative) result.push_back(C('-'));
  while (n > 0) result.push_back(digits[--n]);
  return result;
}

template <typename T, typename C>
T ToIntegerT(const std::basic_string<C>& text) {
  std::size_t i = 0;
  const auto is_space = [](C c) { return c == C(' ') || (c >= C('\t') && c <= C('\r')); };
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  // The sign is consumed even when no digit follows, so "- 5" stops at the space and gives 0.
  if (i < text.size() && (text[i] == C('+') || text[i] == C('-'))) negative = text[i++] == C('-');
  // Accumulate towards the sign's side so that the most negative value fits.
  T value = 0;
  for (; i < text.size() && text[i] >= C('0') && text[i] <= C('9'); ++i) {
    const T digit = static_cast<T>(text[i] - C('0'));
    if (negative) {
      // For "-2147483648" the last step has value -214748364 and digit 8; the bound (INT_MIN + 8)
      // / 10 = -214748364 is not exceeded, so value becomes INT_MIN exactly.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::numeric_limits<T>::min();
      value = static_cast<T>(value * 10 - digit);
    } else {
      // With value 214748364, digit 7 passes ((INT_MAX - 7) / 10 = 214748364), but digit 8 gives
      // the bound 214748363 and returns INT_MAX.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::numeric_limits<T>::max();
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

template <typename Pred>
bool AllOf(const std::string& text, Pred pred) {
  // An empty text belongs to no class.
  if (text.empty()) return false;
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

}  // namespace

void ReadToken(std::istream& in, std::string& token, const char* delimiters) {
  ReadTokenT(in, token, delimiters);
}
void ReadToken(std::wistream& in, std::wstring& token, const wchar_t* delimiters) {
  ReadTokenT(in, token, delimiters);
}

void Split(const std::string& text, std::list<std::string>& out, const char* delimiters) {
  SplitT(text, out, delimiters);
}
void Split(const std::string& text, std::set<std::string>& out, const char* delimiters) {
  SplitT(text, out, delimiters);
}
void Split(const std::string& text, std::vector<std::string>& out, const char* delimiters) {
  SplitT(text, out, delimiters);
}
void Split(const std::wstring& text, std::list<std::wstring>& out, const wchar_t* delimiters) {
  SplitT(text, out, delimiters);
}
void Split(const std::wstring& text, std::set<std::wstring>& out, const wchar_t* delimiters) {
  SplitT(text, out, delimiters);
}
void Split(const std::wstring& text, std::vector<std::wstring>& out, const wchar_t* delimiters) {
  SplitT(text, out, delimiters);
}

void Join(const std::list<std::string>& items, std::string& out, const char* delimiters) {
  JoinT(items, out, delimiters);
}
void Join(const std::set<std::string>& items, std::string& out, const char* delimiters) {
  JoinT(items, out, delimiters);
}
void Join(const std::vector<std::string>& items, std::string& out, const char* delimiters) {
  JoinT(items, out, delimiters);
}
void Join(const std::list<std::wstring>& items, std::wstring& out, const wchar_t* delimiters) {
  JoinT(items, out, delimiters);
}
void Join(const std::set<std::wstring>& items, std::wstring& out, const wchar_t* delimiters) {
  JoinT(items, out, delimiters);
}
void Join(const std::vector<std::wstring>& items, std::wstring& out, const wchar_t* delimiters) {
  JoinT(items, out, delimiters);
}

std::string Trim(const std::string& text, const char* set) { return TrimT(text, set, true, true); }
std::string TrimLeft(const std::string& text, const char* set) {
  return TrimT(text, set, true, false);
}
std::string TrimRight(const std::string& text, const char* set) {
  return TrimT(text, set, false, true);
}
std::wstring Trim(const std::wstring& text, const wchar_t* set) {
  return TrimT(text, set, true, true);
}
std::wstring TrimLeft(const std::wstring& text, const wchar_t* set) {
  return TrimT(text, set, true, false);
}
std::wstring TrimRight(const std::wstring& text, const wchar_t* set) {
  return TrimT(text, set, false, true);
}

std::string Escape(const std::string& text, const char* set, char escape) {
  return EscapeT(text, set, escape);
}
std::wstring Escape(const std::wstring& text, const wchar_t* set, wchar_t escape) {
  return EscapeT(text, set, escape);
}

std::string ToLower(const std::string& text) {
  // The locale is fetched once, and the lambda holds a reference to it for the whole mapping.
  const TUserLocale& locale = UserLocale();
  return MapT(text, [&](char c) { return locale.ToLower(c); });
}
std::string ToUpper(const std::string& text) {
  const TUserLocale& locale = UserLocale();
  return MapT(text, [&](char c) { return locale.ToUpper(c); });
}
std::wstring ToLower(const std::wstring& text) {
  const TUserLocale& locale = UserLocale();
  return MapT(text, [&](wchar_t c) { return locale.ToLower(c); });
}
std::wstring ToUpper(const std::wstring& text) {
  const TUserLocale& locale = UserLocale();
  return MapT(text, [&](wchar_t c) { return locale.ToUpper(c); });
}

bool IsDigits(const std::string& text) {
  const TUserLocale& locale = UserLocale();
  return AllOf(text, [&](char c) { return locale.IsDigit(c); });
}
bool IsHexDigits(const std::string& text) {
  const TUserLocale& locale = UserLocale();
  return AllOf(text, [&](char c) { return locale.IsHexDigit(c); });
}
bool IsAlpha(const std::string& text) {
  const TUserLocale& locale = UserLocale();
  return AllOf(text, [&](char c) { return locale.IsAlpha(c); });
}
bool IsAlnum(const std::string& text) {
  const TUserLocale& locale = UserLocale();
  // A byte counts when it is a letter or a digit; hex letters add nothing beyond being letters.
  return AllOf(text, [&](char c) { return locale.IsAlpha(c) || locale.IsDigit(c); });
}

std::string ToString(int value, int radix) { return ToStringT<char>(value, radix); }
std::string ToString(long value, int radix) { return ToStringT<char>(value, radix); }
std::string ToString(long long value, int radix) { return ToStringT<char>(value, radix); }
std::wstring ToWString(int value, int radix) { return ToStringT<wchar_t>(value, radix); }
std::wstring ToWString(long value, int radix) { return ToStringT<wchar_t>(value, radix); }
std::wstring ToWString(long long value, int radix) { return ToStringT<wchar_t>(value, radix); }

int ToInt(const std::string& text) { return ToIntegerT<int>(text); }
int ToInt(const std::wstring& text) { return ToIntegerT<int>(text); }
long ToLong(const std::string& text) { return ToIntegerT<long>(text); }
