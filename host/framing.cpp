#include "host/framing.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"

namespace sb::host {
namespace {

// The request grammar is the classic lenient reader's and replies use the compact writer; both
// are marked deprecated by JsonCpp in favour of builders with different defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using Reader = Json::Reader;
using Writer = Json::FastWriter;
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------------------------
// Plain requests.
//
// Nearly every request is plain: an object of objects, arrays, strings without a backslash,
// integers of up to 18 digits, true, false and null, separated by blanks, with no comment and
// nothing after it. Such a text is parsed here, straight into the value the reader gives for it:
// the reader keeps the bytes of a string without escapes as they are (zero bytes, control
// characters and bytes that are no UTF-8 included), makes an integer a signed one, except a
// positive one above the signed 32-bit range, which it makes unsigned, and lets a later member of
// an object replace an earlier one of the same name. At anything else (and at whatever the reader
// would find fault with) the plain parse gives up, and the reader parses the whole text.

constexpr int kPlainDepth = 64;
constexpr int kPlainDigits = 18;  // below 10^18: fits the signed 64-bit range

class TPlainParser {
 public:
  TPlainParser(const char* begin, const char* end) : p_(begin), end_(end) {}

  // False when the text is not plain; `root` then holds some part of it.
  bool Parse(Json::Value& root) {
    SkipBlanks();
    if (p_ == end_ || *p_ != '{' || !Object(root, 0)) return false;
    SkipBlanks();
    return p_ == end_;
  }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void SkipBlanks() {
    while (p_ != end_ && IsBlank(*p_)) ++p_;
  }
  // Whether a number or a word ends here, as a plain text has it.
  bool AtDelimiter() const { return p_ == end_ || IsBlank(*p_) || *p_ == ',' || *p_ == '}' || *p_ == ']'; }

  // At an opening quote: the string's bytes, when it has no backslash and is closed.
  bool String(const char*& begin, const char*& end) {
    ++p_;
    const auto* quote = static_cast<const char*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
    if (quote == nullptr || std::memchr(p_, '\\', static_cast<std::size_t>(quote - p_)) != nullptr) return false;
    begin = p_;
    end = quote;
    p_ = quote + 1;
    return true;
  }

  bool Word(std::string_view word, Json::Value&& made, Json::Value& out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    if (!AtDelimiter()) return false;
    out = std::move(made);
    return true;
  }

  bool Number(Json::Value& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    Json::LargestUInt value = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9' && p_ - digits < kPlainDigits) {
      value = value * 10 + static_cast<Json::LargestUInt>(*p_ - '0');
      ++p_;
    }
    if (p_ == digits || !AtDelimiter()) return false;
    if (negative) {
      out = Json::Value(-static_cast<Json::LargestInt>(value));
    } else if (value <= static_cast<Json::LargestUInt>(Json::Value::maxInt)) {
      out = Json::Value(static_cast<Json::LargestInt>(value));
    } else {
      out = Json::Value(value);
    }
    return true;
  }

  bool Value(Json::Value& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!String(begin, end)) return false;
        out = Json::Value(begin, end);
        return true;
      }
      case 't':
        return Word("true", Json::Value(true), out);
      case 'f':
        return Word("false", Json::Value(false), out);
      case 'n':
        return Word("null", Json::Value(), out);
      default:
        return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) && Number(out);
    }
  }

  bool Object(Json::Value& out, int depth) {
    if (depth > kPlainDepth) return false;
    ++p_;
    out = Json::Value(Json::objectValue);
    SkipBlanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      const char* name = nullptr;
      const char* name_end = nullptr;
      if (p_ == end_ || *p_ != '"' || !String(name, name_end)) return false;
      SkipBlanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipBlanks();
      if (!Value(*out.demand(name, name_end), depth)) return false;
      SkipBlanks();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipBlanks();
    }
  }

  bool Array(Json::Value& out, int depth) {
    if (depth > kPlainDepth) return false;
    ++p_;
    out = Json::Value(Json::arrayValue);
    SkipBlanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (Json::ArrayIndex index = 0;; ++index) {
      if (!Value(out[index], depth)) return false;
      SkipBlanks();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipBlanks();
    }
  }

  const char* p_;
  const char* end_;
};

// Whether [p, end) holds nothing but blanks and comments, each as the reader reads them (a block
// comment also ends at a slash that is the last byte of the text). The reader itself does not
// look past the value: it takes "{...} garbage" as it takes "{...}".
bool OnlyCommentsFollow(const char* p, const char* end) {
  while (p != end) {
    const char c = *p++;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c != '/' || p == end) return false;
    const char kind = *p++;
    if (kind == '*') {
      while (p + 1 < end) {
        if (*p++ == '*' && *p == '/') break;
      }
      if (p == end || *p++ != '/') return false;
    } else if (kind == '/') {
      while (p != end && *p != '\n' && *p != '\r') ++p;
    } else {
      return false;
    }
  }
  return true;
}

// Parses [begin, end) into `root` (a null value) as the reader does; true when the text is whole:
// the reader found no fault, and only blanks and comments follow the value.
bool Parse(Reader& reader, const char* begin, const char* end, Json::Value& root) {
  if (TPlainParser(begin, end).Parse(root)) return true;
  root = Json::Value();
  try {
    if (!reader.parse(begin, end, root, false)) return false;
  } catch (const std::exception&) {
    // The reader gives up on nesting deeper than its limit by throwing; what it had filled in
    // stays in `root`, as for any other fault.
    return false;
  }
  const std::ptrdiff_t value_end = root.getOffsetLimit();
  return value_end >= 0 && value_end <= end - begin && OnlyCommentsFollow(begin + value_end, end);
}

// ---------------------------------------------------------------------------------------------
// Long texts.
//
// A long string is cut out of the text before the reader sees it: the reader parses a skeleton
// of the text in which each long string's content is replaced by a short placeholder, and the
// placeholders in the parsed value are then replaced by the long strings. This gives the value
// the reader would have given for the whole text, provided that
//  - the strings cut out are exactly string tokens as the reader finds them: the scan below
//    follows the reader's tokens wherever a quote or a slash can start or end one (strings with
//    their escapes, both kinds of comment, a slash that starts no comment), everything else is a
//    token of its own characters, which never contain a quote or a slash;
//  - a cut-out string decodes to its own bytes: it holds no backslash;
//  - every placeholder is told apart from every other string of the skeleton: a placeholder is
//    U+0001, decimal digits, U+0001, and the skeleton is refused when anything else in it could
//    decode to U+0001 (the byte 0x01, or the escape \u0001);
//  - a placeholder found as a member name (a long key) makes the whole text go to the reader.

struct LongText {
  std::size_t begin;  // offset of the first byte of the content
  std::size_t end;    // offset of the closing quote
  bool has_zero;      // a zero byte inside: kept as a copy, whose length is explicit
};

// The strings of at least `long_text` bytes without a backslash, in the order of the text.
void FindLongTexts(const char* t, std::size_t n, std::size_t long_text, std::vector<LongText>& found) {
  found.clear();
  std::size_t i = 0;
  while (i < n) {
    const char c = t[i++];
    if (c == '"') {
      const auto* quote = static_cast<const char*>(std::memchr(t + i, '"', n - i));
      const std::size_t close = quote != nullptr ? static_cast<std::size_t>(quote - t) : n;
      const auto* escape = static_cast<const char*>(std::memchr(t + i, '\\', close - i));
      if (escape == nullptr) {
        if (quote == nullptr) return;  // the string runs to the end of the text
        if (close - i >= long_text) found.push_back({i, close, std::memchr(t + i, '\0', close - i) != nullptr});
        i = close + 1;
        continue;
      }
      // With escapes: on from the first backslash as the reader goes (a backslash takes the
      // next character with it, if there is one).
      i = static_cast<std::size_t>(escape - t);
      while (i < n) {
        const char d = t[i++];
        if (d == '\\') {
          if (i < n) ++i;
        } else if (d == '"') {
          break;
        }
      }
    } else if (c == '/') {
      if (i >= n) return;
      const char d = t[i++];
      if (d == '*') {
        while (i + 1 < n) {
          const char e = t[i++];
          if (e == '*' && t[i] == '/') break;
        }
        if (i < n) ++i;
      } else if (d == '/') {
        while (i < n) {
          const char e = t[i++];
          if (e == '\n') break;
          if (e == '\r') {
            if (i < n && t[i] == '\n') ++i;
            break;
          }
        }
      }
      // Any other character after a slash is taken with it (an error token).
    }
  }
}

constexpr char kMark = '\x01';

// Appends a stretch of the original text to the skeleton; false when it holds something that
// could decode to the placeholders' mark.
bool AppendPlain(std::string& skeleton, std::string_view part) {
  if (part.find(kMark) != std::string_view::npos || part.find("\\u0001") != std::string_view::npos) return false;
  skeleton.append(part);
  return true;
}

void AppendPlaceholder(std::string& skeleton, std::size_t index) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, index);
  (void)ec;
  skeleton += kMark;
  skeleton.append(digits, end);
  skeleton += kMark;
}

// The index of the placeholder that `[b, e)` is, or `count` when it is none of them.
std::size_t PlaceholderIndex(const char* b, const char* e, std::size_t count) {
  if (e - b < 3 || b[0] != kMark || e[-1] != kMark) return count;
  std::size_t index = count;
  const auto [end, ec] = std::from_chars(b + 1, e - 1, index);
  if (ec != std::errc() || end != e - 1 || index >= count) return count;
  return index;
}

struct Slot {
  Json::Value* value;
  std::size_t index;
  bool in_place;
};

// Collects the placeholders among the values under `v`; false when one is a member name.
bool Collect(Json::Value& v, bool in_place, std::size_t count, std::vector<Slot>& slots) {
  switch (v.type()) {
    case Json::stringValue: {
      const char* b = nullptr;
      const char* e = nullptr;
      if (v.getString(&b, &e)) {
        const std::size_t index = PlaceholderIndex(b, e, count);
        if (index < count) slots.push_back({&v, index, in_place});
      }
      return true;
    }
    case Json::arrayValue:
    case Json::objectValue:
      for (auto it = v.begin(); it != v.end(); ++it) {
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        if (name != nullptr && PlaceholderIndex(name, name_end, count) < count) return false;
        if (!Collect(*it, in_place, count, slots)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Parses [begin, end) to the reader's value with the long texts cut out (see above); `whole` as
// Parse gives it (the skeleton is whole exactly when the text is: a placeholder stands for a
// string's content, and the string's quotes stay). In place, the long texts of the request's
// "data" stay in the text; otherwise every one is copied. Returns how many stay in the text.
std::size_t ParseLong(Reader& reader, std::string& skeleton, std::vector<LongText>& texts, char* begin, char* end,
                      std::size_t long_text, bool in_place, Json::Value& root, bool& whole) {
  const auto size = static_cast<std::size_t>(end - begin);
  FindLongTexts(begin, size, long_text, texts);
  if (texts.empty()) {
    whole = Parse(reader, begin, end, root);
    return 0;
  }
  skeleton.clear();
  bool plain = true;
  std::size_t from = 0;
  for (std::size_t i = 0; i < texts.size() && plain; ++i) {
    plain = AppendPlain(skeleton, std::string_view(begin + from, texts[i].begin - from));
    AppendPlaceholder(skeleton, i);
    from = texts[i].end;
  }
  plain = plain && AppendPlain(skeleton, std::string_view(begin + from, size - from));
  std::vector<Slot> slots;
  if (plain) {
    whole = Parse(reader, skeleton.data(), skeleton.data() + skeleton.size(), root);
    if (root.isObject()) {
      for (auto it = root.begin(); it != root.end() && plain; ++it) {
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        const bool data = std::string_view(name, static_cast<std::size_t>(name_end - name)) == "data";
        plain = PlaceholderIndex(name, name_end, texts.size()) == texts.size() &&
                Collect(*it, in_place && data, texts.size(), slots);
      }
    } else {
      plain = Collect(root, false, texts.size(), slots);
    }
  }
  if (!plain) {
    root = Json::Value();
    whole = Parse(reader, begin, end, root);
    return 0;
  }
  std::size_t kept = 0;
  for (const Slot& slot : slots) {
    const LongText& text = texts[slot.index];
    if (slot.in_place && !text.has_zero) {
      begin[text.end] = '\0';
      *slot.value = Json::Value(Json::StaticString(begin + text.begin));
      ++kept;
    } else {
      *slot.value = Json::Value(begin + text.begin, begin + text.end);
    }
  }
  return kept;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading.

struct TFrameReader::Parser {
  Reader reader;
  std::string skeleton;
  std::vector<LongText> texts;
};

void TRequest::Clear() {
  value_ = Json::Value();
  whole_ = false;
  storage_.Clear();
}

TFrameReader::TFrameReader(std::FILE* in) : in_(in), parser_(std::make_unique<Parser>()) {}
TFrameReader::~TFrameReader() = default;

bool TFrameReader::ReadText(std::size_t length, TFrameBuffer& large, char*& text) {
  // Into the kept block first: most frames end there.
  const std::size_t first = std::min(length, kReadChunk);
  if (block_size_ < first) {
    const std::size_t size = std::min(kReadChunk, std::max(first, 2 * block_size_));
    block_.reset();
    block_size_ = 0;
    block_.reset(new (std::nothrow) char[size]);
    if (!block_) return false;
    block_size_ = size;
  }
  static char empty = '\0';
  text = block_ ? block_.get() : &empty;
  if (std::fread(text, 1, first, in_) != first) return false;
  if (length == first) return true;

  // A longer frame moves to memory of its own, which grows as the text arrives (never more than
  // twice what has arrived) without copying what is in it.
  if (!large.Reserve(2 * first, length)) return false;
  std::memcpy(large.data(), block_.get(), first);
  std::size_t have = first;
  while (have < length) {
    if (!large.Reserve(have + std::min(kReadChunk, length - have), length)) return false;
    const std::size_t want = std::min(length, large.capacity()) - have;
    const std::size_t got = std::fread(large.data() + have, 1, want, in_);
    have += got;
    if (got < want) return false;
  }
  text = large.data();
  return true;
}

ReadStatus TFrameReader::Read(TRequest& request, bool in_place) {
  request.Clear();
  unsigned char prefix[protocol::kPrefixSize];
  for (unsigned char& byte : prefix) {
    const int c = std::getc(in_);
    if (c == EOF) return ReadStatus::kInputEnded;
    byte = static_cast<unsigned char>(c);
  }
  const std::uint32_t length = protocol::DecodeLength(prefix);
  TFrameBuffer large;
  char* text = nullptr;
  if (!ReadText(length, large, text)) return ReadStatus::kInputEnded;
  Json::Value root;
  std::size_t kept = 0;
  bool whole = false;
  if (length >= kLongText) {
    kept = ParseLong(parser_->reader, parser_->skeleton, parser_->texts, text, text + length, kLongText,
                     in_place && !large.empty(), root, whole);
    // The skeleton of a large frame is not kept for the next one.
    if (parser_->skeleton.capacity() > kReadChunk) std::string().swap(parser_->skeleton);
  } else {
    whole = Parse(parser_->reader, text, text + length, root);
  }
  if (!root.isObject()) return ReadStatus::kNoId;
  if (!root.isMember("id")) return ReadStatus::kNoId;
  if (!root.isMember("context")) return ReadStatus::kNoContext;
  // The frame's memory goes with the request only when the value refers into it; otherwise it is
  // given back here, before the request is handled.
  if (kept > 0) request.storage_ = std::move(large);
  request.value_ = std::move(root);
  request.whole_ = whole;
  return ReadStatus::kOk;
}

ReadStatus ReadFrame(std::FILE* in, TRequest& request) {
  TFrameReader reader(in);
  return reader.Read(request, false);
}

Json::Value ParseRequestText(const char* begin, const char* end, bool* whole) {
  Reader reader;
  Json::Value root;
  const bool parsed_whole = Parse(reader, begin, end, root);
  if (whole != nullptr) *whole = parsed_whole;
  return root;
}

Json::Value ParseRequestTextInPlace(char* begin, char* end, std::size_t long_text, bool* whole) {
  Reader reader;
  std::string skeleton;
  std::vector<LongText> texts;
  Json::Value root;
  bool parsed_whole = false;
  ParseLong(reader, skeleton, texts, begin, end, std::max<std::size_t>(long_text, 1), true, root, parsed_whole);
  if (whole != nullptr) *whole = parsed_whole;
  return root;
}

// ---------------------------------------------------------------------------------------------
// Writing.

struct TFrameWriter::Serializer {
  Writer writer;
  std::string frame;
};

TFrameWriter::TFrameWriter(std::ostream& out) : out_(out), serializer_(std::make_unique<Serializer>()) {}
TFrameWriter::~TFrameWriter() = default;

namespace {

// Appends the quoted form of a string whose bytes the writer keeps as they are (printable ASCII
// without quote and backslash); false for any other string, which the writer escapes.
bool AppendPlainString(std::string& out, const char* begin, const char* end) {
  for (const char* c = begin; c != end; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') return false;
  }
  out += '"';
  out.append(begin, end);
  out += '"';
  return true;
}

template <typename Number>
void AppendNumber(std::string& out, Number value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

// Appends the compact writer's text of `value`, byte for byte; false when the value holds a string
// that the writer escapes (then `out` holds a part of the text).
bool AppendCompact(std::string& out, const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      out += "null";
      return true;
    case Json::intValue:
      AppendNumber(out, value.asLargestInt());
      return true;
    case Json::uintValue:
      AppendNumber(out, value.asLargestUInt());
      return true;
    case Json::realValue:
      out += Json::valueToString(value.asDouble());  // the writer's own number form
      return true;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      return !value.getString(&begin, &end) || AppendPlainString(out, begin, end);
    }
    case Json::booleanValue:
      out += value.asBool() ? "true" : "false";
      return true;
    case Json::arrayValue: {
      out += '[';
      const Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex index = 0; index < size; ++index) {
        if (index > 0) out += ',';
        if (!AppendCompact(out, value[index])) return false;
      }
      out += ']';
      return true;
    }
    case Json::objectValue: {
      out += '{';
      const auto end = value.end();
      for (auto it = value.begin(); it != end; ++it) {
        if (out.back() != '{') out += ',';
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        if (!AppendPlainString(out, name, name_end)) return false;
        out += ':';
        if (!AppendCompact(out, *it)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// Appends the reply text: the compact writer's serialisation without its trailing line feed. The
// text is made here for replies whose strings the writer keeps as they are, by the writer itself
// for the others.
void AppendReplyText(std::string& out, const Json::Value& reply, Writer& writer) {
  const std::size_t start = out.size();
  if (AppendCompact(out, reply)) return;
  out.resize(start);
  std::string text = writer.write(reply);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  out += text;
}

}  // namespace

std::string SerializeReply(const Json::Value& reply) {
  Writer writer;
  std::string text;
  AppendReplyText(text, reply, writer);
  return text;
}

bool TFrameWriter::Write(const Json::Value& reply) {
  std::string& frame = serializer_->frame;
  frame.clear();
  const std::size_t start = protocol::BeginFrame(frame);
  AppendReplyText(frame, reply, serializer_->writer);
  // A text too long for a frame cannot go out: that is a failed write, not a frame with a wrong
  // length.
  if (!protocol::EndFrame(frame, start)) return false;
  // One write: the frame reaches the reader whole. A large one is not kept for the next.
  out_.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  out_.flush();
  if (frame.capacity() > kReadChunk) std::string().swap(frame);
  return static_cast<bool>(out_);
}

void WriteFrame(std::ostream& out, const Json::Value& reply) {
  TFrameWriter writer(out);
  (void)writer.Write(reply);
}

void ReadMessage(TFrameReader& reader, TRequest& request) {
  const ReadStatus status = reader.Read(request);
  if (status != ReadStatus::kOk) std::exit(static_cast<int>(status));
}

void WriteMessage(TFrameWriter& channel, const Json::Value& reply) {
  if (!channel.Write(reply)) std::exit(static_cast<int>(ReadStatus::kInputEnded));
}

}  // namespace sb::host
