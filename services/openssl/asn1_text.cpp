/*
 * Checks whether a byte span is exactly one DER-encoded ASN.1 value. ReadTlv splits off an
 * identifier, length and content, and refuses non-minimal tag and length forms. IsDerValue walks
 * constructed values recursively, checks the content rules of the universal primitive types, and
 * checks SET element order with CompareEncodings. The contents of application, context and private
 * primitives are not inspected.
 */
#include "services/openssl/asn1_text.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/text_conversion.h"
#include "services/openssl/text_codec.h"

namespace sb::openssl_service {

namespace {

// Depth limit for the recursion in IsDerValue: values nested more than this many levels below the
// outermost one are refused.
constexpr int kMaxNesting = 64;

// Universal tag numbers.
enum : unsigned long {
  kEndOfContents = 0,
  kBoolean = 1,
  kInteger = 2,
  kBitString = 3,
  kNull = 5,
  kObjectIdentifier = 6,
  kEnumerated = 10,
  kUtf8String = 12,
  kRelativeOid = 13,
  kSequence = 16,
  kSet = 17,
  kNumericString = 18,
  kPrintableString = 19,
  kIa5String = 22,
  kVisibleString = 26,
};

struct Tlv {
  unsigned klass = 0;  // 0 universal, 1 application, 2 context, 3 private
  bool constructed = false;
  unsigned long tag = 0;
  const unsigned char* content = nullptr;
  std::size_t length = 0;
};

// Reads one identifier, length and content from [p, end) in their DER forms; advances p.
bool ReadTlv(const unsigned char*& p, const unsigned char* end, Tlv& out) {
  if (p >= end) return false;
  unsigned char b = *p++;
  out.klass = b >> 6;
  out.constructed = (b & 0x20) != 0;
  out.tag = b & 0x1F;
  if (out.tag == 0x1F) {
    // High tag number: base 128, no leading zero group, and only for numbers of 31 and up.
    if (p >= end || *p == 0x80) return false;
    out.tag = 0;
    do {
      // Refuses any further 7-bit group once shifting it in would overflow unsigned long.
      if (p >= end || out.tag > (ULONG_MAX >> 7)) return false;
      b = *p++;
      out.tag = (out.tag << 7) | (b & 0x7Fu);
    } while ((b & 0x80) != 0);
    if (out.tag < 0x1F) return false;
  }
  if (p >= end) return false;
  b = *p++;
  std::size_t length = 0;
  if (b < 0x80) {
    length = b;
  } else {
    const std::size_t n = b & 0x7Fu;
    // 0x80 is the indefinite form; a long form must have no leading zero and be needed at all.
    if (n == 0 || n > sizeof(std::size_t) || n > static_cast<std::size_t>(end - p) || *p == 0) return false;
    // Example: 0x82 0x01 0x00 gives a length of 256, while 0x81 0x7F is refused below because 127
    // fits the short form.
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | *p++;
    if (length < 0x80) return false;
  }
  // The content must lie wholly inside the buffer, and p moves past it only after that check.
  if (length > static_cast<std::size_t>(end - p)) return false;
  out.content = p;
  out.length = length;
  p += length;
  return true;
}

// X.690 11.6: encodings compared as octet strings, the shorter padded with zero octets.
int CompareEncodings(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  // Example: {0x02, 0x01} against {0x02} ties on the common byte, and the leftover nonzero 0x01
  // makes the first one larger; {0x02, 0x00} would compare equal.
  const std::size_t common = std::min(a.size(), b.size());
  if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c;
  const auto rest_is_zero = [common](std::span<const unsigned char> s) {
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(common), s.end(), [](unsigned char x) { return x == 0; });
  };
  if (a.size() > common && !rest_is_zero(a)) return 1;
  if (b.size() > common && !rest_is_zero(b)) return -1;
  return 0;
}

// Reads and checks the elements of a constructed value recursively. A SET's element encodings must
// come in non-descending order, with equal neighbours allowed.
bool IsDerValue(const Tlv& t, int nesting) {
  if (nesting > kMaxNesting) return false;
  if (t.constructed) {
    // DER keeps every universal type primitive except the structured ones.
    if (t.klass == 0 && t.tag != kSequence && t.tag != kSet) return false;
    const unsigned char* p = t.content;
    const unsigned char* end = p + t.length;
    std::span<const unsigned char> previous;
    while (p < end) {
      const unsigned char* start = p;
      Tlv element;
      if (!ReadTlv(p, end, element) || !IsDerValue(element, nesting + 1)) return false;
      const std::span<const unsigned char> current(start, static_cast<std::size_t>(p - start));
      if (t.klass == 0 && t.tag == kSet && !previous.empty() && CompareEncodings(previous, current) > 0) return false;
      previous = current;
    }
    return true;
  }
  if (t.klass != 0) return true;  // tagged primitive values are opaque here
  const unsigned char* c = t.content;
  const std::size_t n = t.length;
  const std::string_view text(reinterpret_cast<const char*>(c), n);
  switch (t.tag) {
    case kEndOfContents:
      return false;
    case kBoolean:
      return n == 1 && (c[0] == 0x00 || c[0] == 0xFF);
    case kInteger:
    case kEnumerated:
      // Minimal form means the first nine bits may not be all zero or all one. Example: 00 7F and
      // FF 80 are refused, while 00 80 and FF 7F are kept.
      return n >= 1 && !(n > 1 && ((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80)));
    case kBitString:
      if (n == 0 || c[0] > 7) return false;
      if (n == 1) return c[0] == 0;
      // The first octet gives the unused bits, 0 to 7, and those bits must be zero. With 3 unused,
      // the mask 0x07 checks the last octet's low three bits. An empty bit string must state 0
      // unused.
      return (c[n - 1] & ((1u << c[0]) - 1)) == 0;
    case kNull:
      return n == 0;
    case kObjectIdentifier:
    case kRelativeOid:
      // Every arc must end on a byte without the high bit. No arc may start with 0x80, which would
      // be a leading zero group.
      if (n == 0 || (c[n - 1] & 0x80) != 0) return false;
      for (std::size_t i = 0; i < n; ++i) {
        const bool starts_arc = i == 0 || (c[i - 1] & 0x80) == 0;
        if (starts_arc && c[i] == 0x80) return false;
      }
      return true;
    case kSequence:
    case kSet:
      return false;
    case kUtf8String:
      return sb::platform::IsValidUtf8(text);
    case kNumericString:
      return std::all_of(text.begin(), text.end(), [](char x) { return x == ' ' || (x >= '0' && x <= '9'); });
    case kPrintableString:
      return IsPrintableString(text);
    case kIa5String:
      return IsIa5String(text);
    case kVisibleString:
      return std::all_of(text.begin(), text.end(), [](char x) { return x >= 0x20 && x <= 0x7E; });
    // Universal types not listed above are accepted without checking.
    default:
      return true;
  }
}

}  // namespace

// '\0' is excluded explicitly because strchr would otherwise match the set's terminating null.
bool IsPrintableString(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char x) {
    return (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z') || (x >= '0' && x <= '9') ||
           (x != '\0' && std::strchr(" '()+,-./:=?", x) != nullptr);
  });
}

bool IsIa5String(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char x) { return static_cast<unsigned char>(x) < 0x80; });
}

bool IsDer(std::span<const unsigned char> der) {
  const unsigned char* p = der.data();
  const unsigned char* end = p + der.size();
  Tlv value;
  // The input must hold exactly one value, with no bytes after it.
  return ReadTlv(p, end, value) && p == end && IsDerValue(value, 0);
}

}  // namespace sb::openssl_service
