/*
 * Implements the payload base of _value_t and the handle's own operations. The base _value_t_data
 * answers every typed accessor with a bad cast, so a payload type supports only the accessors it
 * overrides; the payload templates are instantiated here for each element type. The handle clones
 * a shared payload before changing it, and converts scalars leniently: each to_ method switches on
 * the payload's type code, reads the value through that type's accessor and converts by fixed
 * rules. Integer and decimal texts are read and written by hand-written routines below.
 */
#include "value/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "com/bstr_util.h"
#include "error/exceptions.h"
#include "error/text_conversion.h"

// ---------------------------------------------------------------------------------------------
// Payload base: every unsupported operation is a bad cast.

namespace sb::value::detail {

// The first argument is the type converted from and the second the type wanted; both go through
// sb::TypeName so the exception carries readable names.
void ThrowBadCast(const std::type_info& from, const std::type_info& to) {
  throw EBadCastException(sb::TypeName(from), sb::TypeName(to));
}

void ThrowOutOfRange() { throw std::out_of_range("out of range"); }

// Empty texts return at once without calling the conversion.
std::wstring NarrowToWide(const std::string& text) { return text.empty() ? std::wstring() : MultiByteToWide(text, 0); }

std::string WideToNarrow(const std::wstring& text) { return text.empty() ? std::string() : WideToMultiByte(text, 0); }

std::wstring ConvertText(const std::string& v, const std::wstring*) { return NarrowToWide(v); }

std::string ConvertText(const std::wstring& v, const std::string*) { return WideToNarrow(v); }

_bstr_t ConvertText(const std::string& v, const _bstr_t*) { return _bstr_t(v.c_str()); }

_bstr_t ConvertText(const std::wstring& v, const _bstr_t*) { return sb::com::MakeBstr(v); }

// A null _bstr_t gives an empty string, as does one with no narrow rendering; otherwise the text
// is cut to the shorter of the rendered length and the BSTR's own length.
std::string ConvertText(const _bstr_t& v, const std::string*) {
  if (!v) return std::string();
  const char* ansi = static_cast<const char*>(v);
  if (ansi == nullptr) return std::string();
  // The rendering ends at the first zero character; never read past it.
  const std::size_t rendered = std::strlen(ansi);
  return std::string(ansi, std::min<std::size_t>(rendered, v.length()));
}

std::wstring ConvertText(const _bstr_t& v, const std::wstring*) { return sb::com::WideFromBstr(v); }

}  // namespace sb::value::detail

using sb::value::detail::ThrowBadCast;

_value_t_data::~_value_t_data() = default;
// append() asks is_container to decide whether a payload must first be turned into a container;
// the base answers as a single plain element.
std::uint32_t _value_t_data::size() const noexcept { return 1; }
bool _value_t_data::is_container() const noexcept { return false; }
bool _value_t_data::is_object() const noexcept { return false; }
// Unless overridden, element access by index is a bad cast from the payload's type, so element()
// on such a payload throws.
_value_t_data* _value_t_data::get_cdata(int) const { ThrowBadCast(type(), typeid(const _value_t_data*)); }
_value_t_data* _value_t_data::get_data(int) { ThrowBadCast(type(), typeid(_value_t_data*)); }
void _value_t_data::append_value(const _value_t& value) { ThrowBadCast(value.type(), type()); }

// For each element type the base defines get, append, assign and ref as throwing; reads report the
// payload type as source and the element type as target, writes the reverse.
#define SB_VALUE_BASE_GROUPS(name, T)                                                      \
  T _value_t_data::get_##name(int) const { ThrowBadCast(type(), typeid(T)); }              \
  void _value_t_data::append_##name(const T&) { ThrowBadCast(typeid(T), type()); }         \
  void _value_t_data::assign_##name(const T&) { ThrowBadCast(typeid(T), type()); }         \
  const T* _value_t_data::ref_##name(int) const { ThrowBadCast(type(), typeid(T)); }
SB_VALUE_ELEMENT_TYPES(SB_VALUE_BASE_GROUPS)
#undef SB_VALUE_BASE_GROUPS

#define SB_VALUE_INSTANTIATE(name, T)      \
  template class _value_t_data_t<T>;       \
  template class _value_t_pdata_t<T>;      \
  template class _value_t_pcdata_t<T>;     \
  template class _value_t_cont_t<T>;
SB_VALUE_ELEMENT_TYPES(SB_VALUE_INSTANTIATE)
#undef SB_VALUE_INSTANTIATE

// ---------------------------------------------------------------------------------------------
// Handle operations.

void _value_t::detach() {
  // Copy on write: a payload held by more than one handle is replaced by a clone before this
  // handle changes it; an empty handle or a sole owner keeps its payload.
  const _value_t_data* payload = data();
  if (payload != nullptr && payload->ref_count() != 1) reset(payload->clone());
}

_value_t& _value_t::append(const _value_t& value) {
  // Appending to an empty handle makes it hold a clone of the argument, not a container; appending
  // an empty value anywhere is a bad cast.
  if (data() == nullptr) {
    if (value.data() == nullptr) ThrowBadCast(typeid(void), typeid(void));
    return reset(value.data()->clone());
  }
  if (value.data() == nullptr) ThrowBadCast(typeid(void), type());
  // Keep the argument alive while this payload changes: it may be this very value.
  const _value_t argument(value);
  if (!data()->is_container()) {
    // reset puts the new container in place of this handle's payload; an existing container is
    // detached instead, so handles sharing it do not see the new element.
    reset(data()->make_container());
  } else {
    detach();
  }
  data_mutable()->append_value(argument);
  return *this;
}

// The const version asks for get_cdata and the other for get_data, so each payload decides what
// element access means for const and mutable handles.
_value_t _value_t::element(int index) const {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(const _value_t_data*));
  return _value_t(data()->get_cdata(index));
}

_value_t _value_t::element(int index) {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(_value_t_data*));
  return _value_t(data_mutable()->get_data(index));
}

bool _value_t::equals(const _value_t& other) const {
  // An empty handle equals only another empty handle.
  if (data() == nullptr || other.data() == nullptr) return data() == other.data();
  return data()->equals(*other.data());
}

bool _value_t::less(const _value_t& other) const {
  // Empty handles sort before any non-empty one, and two empty handles are not less than each
  // other, so the order stays strict.
  if (data() == nullptr || other.data() == nullptr) return data() == nullptr && other.data() != nullptr;
  return data()->less(*other.data());
}

// ---------------------------------------------------------------------------------------------
// Number texts and number parsing.

namespace {

// Type codes the conversions below switch on; any other code falls to each switch's default
// branch.
constexpr std::int32_t kDouble = 5;
constexpr std::int32_t kTime = 7;
constexpr std::int32_t kText = 8;
constexpr std::int32_t kBool = 11;
constexpr std::int32_t kObject = 13;
constexpr std::int32_t kDword = 19;
constexpr std::int32_t kInt64 = 20;
constexpr std::int32_t kInt = 22;

template <class T>
std::string Decimal(T v) {
  // 32 characters hold any 64-bit integer with its sign, so to_chars cannot run out of room.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

// Byte-by-byte widening suffices because Decimal produces only digits and a minus sign.
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Space, tab, line feed, vertical tab, form feed and carriage return.
bool IsSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Leading white space, optional sign, decimal digits up to the first other character.
struct ReadNumber {
  bool negative = false;
  bool overflow = false;  // magnitude beyond 64 bits
  std::uint64_t magnitude = 0;
};

ReadNumber ReadInteger(std::string_view text) noexcept {
  ReadNumber result;
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  // At most one sign is read; "+-5" reads no digits and gives magnitude 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) result.negative = text[i++] == '-';
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying so magnitude never wraps; later digits are still consumed but only
    // set overflow.
    if (result.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      result.overflow = true;
    } else {
      result.magnitude = result.magnitude * 10 + digit;
    }
  }
  return result;
}

// Signed reading with the nearest limit on overflow (strtol semantics at the given width).
template <class T>
T ParseSigned(std::string_view text) noexcept {
  const ReadNumber n = ReadInteger(text);
  // max + 1 is 2^63 at 64 bits and still fits in uint64, so the negative limit test cannot
  // overflow. For int, "-2147483648" has magnitude max + 1 and is kept, "-2147483649" gives the
  // minimum.
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (n.negative) {
    if (n.overflow || n.magnitude > max + 1) return std::numeric_limits<T>::min();
    return static_cast<T>(0 - n.magnitude);  // two's complement wrap-around is exact here
  }
  if (n.overflow || n.magnitude > max) return std::numeric_limits<T>::max();
  return static_cast<T>(n.magnitude);
}

// Unsigned reading (strtoul semantics at 32 bits): a minus sign negates modulo 2^32; overflow of
// the magnitude gives 4294967295 whatever the sign.
DWORD ParseDword(std::string_view text) noexcept {
  const ReadNumber n = ReadInteger(text);
  // "4294967296" gives 4294967295; "-1" gives 0 - 1 modulo 2^32, also 4294967295.
  if (n.overflow || n.magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  const auto magnitude = static_cast<DWORD>(n.magnitude);
  return n.negative ? static_cast<DWORD>(0u - magnitude) : magnitude;
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// A decimal number: leading white space, an optional sign, digits with an optional fraction (at
// least one digit in all), an optional exponent (e or E, an optional sign, digits), up to the first
// other character. Nothing else is read: no second sign, no words such as inf or nan, no hexadecimal
// form. Nothing readable gives 0; a magnitude beyond the double range gives an infinity of the
// number's sign, one below it gives 0.
double ParseDouble(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // from_chars starts here, after the sign, which is applied at the end.
  const std::size_t first = i;
  // Decimal power of the first significant digit, counted while scanning the mantissa.
  std::int64_t leading_power = 0;
  bool significant = false;
  std::size_t digits = 0;
  // After the first nonzero digit each further digit raises leading_power, so "123" ends with 2.
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
    if (significant) {
      ++leading_power;
    } else if (text[i] != '0') {
      significant = true;
    }
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Before and at the first nonzero digit each fraction digit lowers leading_power, so "0.012"
    // ends with -2.
    for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
      if (!significant) {
        --leading_power;
        if (text[i] != '0') significant = true;
      }
    }
  }
  // A sign or point without any digit, as in "-.", reads as 0.
  if (digits == 0) return 0.0;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    bool exponent_negative = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) exponent_negative = text[j++] == '-';
    // The exponent counts only with at least one digit; otherwise i stays before the e, so "1e"
    // and "1e+" read as 1.
    if (j < text.size() && IsDigit(text[j])) {
      for (; j < text.size() && IsDigit(text[j]); ++j) {
        // Capping the accumulation keeps huge exponents from overflowing while still deciding the
        // range test below.
        if (exponent < 1000000000) exponent = exponent * 10 + (text[j] - '0');
      }
      if (exponent_negative) exponent = -exponent;
      i = j;
    }
  }
  // The span [first, i) is now exactly the grammar above without its sign, which the standard
  // conversion reads in full.
  double value = 0.0;
  const auto result = std::from_chars(text.data() + first, text.data() + i, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // On a range error from_chars leaves value unchanged, so the sign of leading_power + exponent
    // decides: "1e400" gives 0 + 400 > 0, an infinity; "0.01e-400" gives -2 - 400, zero.
    value = leading_power + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc() || result.ptr != text.data() + i) {
    value = 0.0;
  }
  // Negating after conversion gives -0.0 for "-0" and minus infinity for "-1e400".
  return negative ? -value : value;
}

// Truncation toward zero to 32 bits; outside the range or NaN gives the lowest 32-bit value.
int TruncateToInt(double v) noexcept {
  // Both bounds are exclusive, so -2147483648.9 truncates to -2147483648 and 2147483647.9 to
  // 2147483647; NaN fails both comparisons.
  if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int>(v);
  return std::numeric_limits<int>::min();
}

// ASCII comparison ignoring case: "TRUE" and "True" match, " true" does not.
bool EqualsTrueIgnoringCase(std::string_view text) noexcept {
  constexpr std::string_view kTrue = "true";
  if (text.size() != kTrue.size()) return false;
  for (std::size_t i = 0; i < kTrue.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

std::string ObjectText(const SmartPtr<const SmartPtrObj>& object) {
  return object ? object->describe() : std::string("<null>");
}

std::string ElementText(const _value_t_data& payload) {
  // Any code not listed reads get_int(0), whose base version throws a bad cast for payloads that
  // do not override it.
  switch (payload.type_code()) {
    case kDouble: return sb::FormatDouble(payload.get_double(0));
    case kTime: return payload.get_time(0).text();
    case kText: return payload.get_string(0);
    case kBool: return payload.get_bool(0) ? "true" : "false";
    case kObject: return ObjectText(payload.get_cobject(0));
    case kDword: return Decimal(payload.get_dword(0));
    case kInt64: return Decimal(payload.get_int64(0));
    default: return Decimal(payload.get_int(0));
  }
}

}  // namespace

namespace sb {

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The decimal exponent p before rounding decides the notation: fixed for -1 <= p <= 6, that is
  // 0.1 <= |v| < 10^7. The comparisons are exact: no double lies between 1/10 and the double
  // nearest to it, and the other bounds are exact powers of ten. Zero is written as 0.
  static constexpr double kBounds[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0, 10000000.0};
  const double magnitude = std::fabs(v);
  char buffer[64];
  std::string text;
  std::string suffix;
  if (magnitude == 0.0 || (magnitude >= 0.1 && magnitude < 1e7)) {
    // Finds p by stepping through the bounds: for 123.456 the loop stops at 1000, p is 2, and
    // precision 6 - 2 = 4 gives "123.4560", trimmed to "123.456"; both notations show six
    // significant digits.
    int exponent = -1;
    while (magnitude >= kBounds[exponent + 1]) ++exponent;
    // Zero would leave p at -1; setting 0 gives precision 6.
    if (magnitude == 0.0) exponent = 0;
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 6 - exponent);
    text.assign(buffer, result.ptr);
  } else {
    // Six decimals, then the exponent is taken apart and rewritten with a sign and at least three
    // digits: 1.5e-5 becomes "1.500000" with suffix "e-005", trimmed to "1.5e-005".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific, 6);
    const std::string_view rounded(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t at = rounded.find('e');
    text.assign(rounded.substr(0, at));
    int shown = 0;
    // A '+' is skipped because from_chars does not accept it; a '-' is left for it to read.
    std::from_chars(rounded.data() + at + (rounded[at + 1] == '+' ? 2 : 1), rounded.data() + rounded.size(), shown);
    char exponentText[16];
    std::snprintf(exponentText, sizeof exponentText, "e%c%03d", shown < 0 ? '-' : '+', shown < 0 ? -shown : shown);
    suffix = exponentText;
  }
  // Zeros are trimmed only when there is a point, so zeros of the integer part stay.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
  }
  return text + suffix;
}

}  // namespace sb

// ---------------------------------------------------------------------------------------------
// Text forms and lenient conversions.

std::string _value_t::to_string() const {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(std::string));
  if (!data()->is_container()) return ElementText(*data());
  // Containers render their elements, comma-separated in braces, each in its scalar text, e.g.
  // "{1,2.5,true}".
  std::string text = "{";
  const std::uint32_t n = data()->size();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i != 0) text += ',';
    text += ElementText(*_value_t(data()->get_cdata(static_cast<int>(i))).data());
  }
  return text + "}";
}

std::wstring _value_t::to_wstring() const {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(std::wstring));
  const _value_t_data& payload = *data();
  switch (payload.type_code()) {
    case kDouble: return sb::value::detail::NarrowToWide(sb::FormatDouble(payload.get_double(0)));
    case kTime: return sb::value::detail::NarrowToWide(payload.get_time(0).text());
    // Text payloads are read wide directly; every other kind builds narrow text and widens it.
    case kText: return payload.get_wstring(0);
    case kBool: return payload.get_bool(0) ? L"true" : L"false";
    case kObject: return sb::value::detail::NarrowToWide(ObjectText(payload.get_cobject(0)));
    case kDword: return Widen(Decimal(payload.get_dword(0)));
    case kInt64: return Widen(Decimal(payload.get_int64(0)));
    default: return Widen(Decimal(payload.get_int(0)));
  }
}

int _value_t::to_int() const {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(int));
  const _value_t_data& payload = *data();
  switch (payload.type_code()) {
    case kDouble: return TruncateToInt(payload.get_double(0));
    // Time seconds keep their low 32 bits, reinterpreted as signed.
    case kTime: return static_cast<int>(static_cast<std::uint32_t>(payload.get_time(0).seconds()));
    // Text reads as a saturating 32-bit integer: "12abc" gives 12, "9999999999" gives 2147483647.
    case kText: return ParseSigned<int>(payload.get_string(0));
    case kBool: return payload.get_bool(0) ? 1 : 0;
    case kDword: return static_cast<int>(payload.get_dword(0));
    default: return payload.get_int(0);
  }
}

std::int64_t _value_t::to_int64() const {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(std::int64_t));
  const _value_t_data& payload = *data();
  switch (payload.type_code()) {
    case kDouble: return TruncateToInt(payload.get_double(0));
    case kTime: return payload.get_time(0).seconds();
    case kText: return ParseSigned<std::int64_t>(payload.get_string(0));
    case kBool: return payload.get_bool(0) ? 1 : 0;
    // A DWORD widens without sign, so 4294967295 stays positive.
    case kDword: return payload.get_dword(0);
    case kInt: return payload.get_int(0);
    default: return payload.get_int64(0);
  }
}

DWORD _value_t::to_dword() const {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(DWORD));
  const _value_t_data& payload = *data();
  switch (payload.type_code()) {
    case kDouble: {
      const double v = payload.get_double(0);
      // Negative values, zero and NaN give 0, values from 4294967295 up saturate, others truncate,
      // so 3.9 gives 3.
      if (!(v > 0.0)) return 0;  // also NaN
      if (v >= 4294967295.0) return 0xFFFFFFFFu;
      return static_cast<DWORD>(v);
    }
    // Seconds keep their low 32 bits, so the invalid time gives 4294967295.
    case kTime: return static_cast<DWORD>(payload.get_time(0).seconds());
    case kText: return ParseDword(payload.get_string(0));
    case kBool: return payload.get_bool(0) ? 1 : 0;
    // Signed integers keep their low 32 bits: -1 gives 4294967295.
    case kInt64: return static_cast<DWORD>(payload.get_int64(0));
    case kInt: return static_cast<DWORD>(payload.get_int(0));
    default: return payload.get_dword(0);
  }
}

bool _value_t::to_bool() const {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(bool));
  const _value_t_data& payload = *data();
  switch (payload.type_code()) {
    // The double is truncated first, so 0.5 is false.
    case kDouble: return TruncateToInt(payload.get_double(0)) != 0;
    case kTime: return payload.get_time(0).seconds() != 0;
    case kText: {
      const std::string text = payload.get_string(0);
      // True when the text spells "true" in any case or reads as a nonzero integer: "TRUE", "7"
      // and "-1x" are true; "false", "yes" and "" are false.
      return EqualsTrueIgnoringCase(text) || ParseSigned<int>(text) != 0;
    }
    case kDword: return payload.get_dword(0) != 0;
    case kInt64: return payload.get_int64(0) != 0;
    case kInt: return payload.get_int(0) != 0;
    default: return payload.get_bool(0);
  }
}

double _value_t::to_double() const {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(double));
  const _value_t_data& payload = *data();
  switch (payload.type_code()) {
    // Text goes through ParseDouble, so "1e400" is infinity and "abc" is 0.
    case kText: return ParseDouble(payload.get_string(0));
    case kInt: return payload.get_int(0);
    case kInt64: return static_cast<double>(payload.get_int64(0));
    case kDword: return payload.get_dword(0);
    case kBool: return payload.get_bool(0) ? 1.0 : 0.0;
    case kTime: return static_cast<double>(payload.get_time(0).seconds());
    default: return payload.get_double(0);
  }
}

_time_t _value_t::to_time() const {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(_time_t));
  const _value_t_data& payload = *data();
  switch (payload.type_code()) {
    // Both go through the 32-bit constructor; a DWORD above 2147483647 turns negative, so
    // 4294967295 gives the invalid time.
    case kInt: return _time_t(static_cast<std::int32_t>(payload.get_int(0)));
    case kDword: return _time_t(static_cast<std::int32_t>(payload.get_dword(0)));
    case kInt64: return _time_t(payload.get_int64(0));
    // A double is read as an OLE Automation date in UTC, not as seconds; 0.0 gives the invalid
    // time.
    case kDouble: return _time_t(payload.get_double(0), true);
    default: return payload.get_time(0);
  }
}

_bstr_t _value_t::to_bstr() const {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(_bstr_t));
  // Text payloads return their stored BSTR; every other kind goes through to_wstring.
  if (data()->type_code() == kText) return data()->get_bstr(0);
  return sb::com::MakeBstr(to_wstring());
}

_variant_t _value_t::to_variant() const {
  if (data() == nullptr) ThrowBadCast(typeid(void), typeid(_variant_t));
  const _value_t_data& payload = *data();
  switch (payload.type_code()) {
    case kText: return _variant_t(payload.get_bstr(0));
    // INT and UI4 variants are built by setting vt and the matching union field directly.
    case kInt: {
      _variant_t result;
      result.vt = VT_INT;
      result.intVal = payload.get_int(0);
      return result;
    }
    case kInt64: return _variant_t(static_cast<long long>(payload.get_int64(0)));
    case kDword: {
      _variant_t result;
      result.vt = VT_UI4;
      result.ulVal = payload.get_dword(0);
      return result;
    }
    case kBool: return _variant_t(payload.get_bool(0));
    case kDouble: return _variant_t(payload.get_double(0), VT_R8);
    // varianttime throws the check failure for times outside the OLE date range.
    case kTime: return _variant_t(payload.get_time(0).varianttime(), VT_DATE);
    case kObject: return _variant_t();
    default: return _variant_t();
  }
}
