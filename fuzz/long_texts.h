// The long texts of the host's fuzz targets: a frame of 64 KiB and more is parsed with its long
// strings cut out (host/framing.cpp), and beyond 1 MiB it moves to memory of its own, whose long
// texts of "data" the request then refers to where they were read. Inputs that large would leave
// little room for the mutations that matter, so an input stays small and names one string of its
// frames that the target grows at run time; the frame's length grows with it.
//
// The grow byte: bits 6 and 7 both set grow a string; bits 0..3 pick the string (the n-th string
// token of the complete frames, counted from the start and taken modulo their number; member
// names count too); bits 4..5 say how: 0 appends base64 letters up to 64 KiB, 1 repeats the
// string's own content (escapes and all) up to 64 KiB or a little more, 2 appends letters up to
// one byte short of 64 KiB (the frame is long, the string is not), 3 appends letters past 1 MiB.
// A frame past 1 MiB costs a hundred times a short one (fresh memory, page by page), so growing
// is kept to a quarter of the grow byte's values, and that one to a sixteenth.
//
// After each frame is read, the request is checked against JsonCpp's classic reader, as the tests
// do: the same value, and whole exactly when the reader finds no fault and nothing but blanks and
// comments follows the value.
#pragma once

#include <json/reader.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/framing.h"
#include "protocol/frame.h"

namespace sb::fuzz {

// The texts of the complete frames of `stream`, in order (a frame cut short by the end of the
// stream and everything after it are left out).
inline std::vector<std::string_view> FrameTexts(const std::vector<std::uint8_t>& stream) {
  std::vector<std::string_view> texts;
  constexpr std::size_t kPrefix = protocol::kPrefixSize;
  for (std::size_t at = 0; at + kPrefix <= stream.size();) {
    const std::uint32_t length = protocol::DecodeLength(&stream[at]);
    if (length > stream.size() - at - kPrefix) break;
    texts.emplace_back(reinterpret_cast<const char*>(stream.data() + at + kPrefix), length);
    at += kPrefix + length;
  }
  return texts;
}

// Grows one string of the complete frames of `stream` as `grow` says (see above); false when
// nothing grew (no growing asked for, no string in the complete frames, or one long enough).
inline bool GrowOneText(std::vector<std::uint8_t>& stream, std::uint8_t grow) {
  if ((grow & 0xC0) != 0xC0) return false;
  // The string tokens, as [first byte of the content, closing quote), in stream offsets; a
  // backslash takes the next byte with it.
  struct Token {
    std::size_t frame;  // offset of the frame's length prefix
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Token> tokens;
  constexpr std::size_t kPrefix = protocol::kPrefixSize;
  for (std::size_t at = 0; at + kPrefix <= stream.size();) {
    const std::uint32_t length = protocol::DecodeLength(&stream[at]);
    if (length > stream.size() - at - kPrefix) break;
    const std::size_t end = at + kPrefix + length;
    for (std::size_t i = at + kPrefix; i < end; ++i) {
      if (stream[i] != '"') continue;
      std::size_t close = i + 1;
      while (close < end && stream[close] != '"') close += stream[close] == '\\' ? 2 : 1;
      if (close >= end) break;
      tokens.push_back({at, i + 1, close});
      i = close;
    }
    at = end;
  }
  if (tokens.empty()) return false;
  const Token& token = tokens[(grow & 0x0F) % tokens.size()];
  const unsigned how = (grow >> 4) & 3;
  const std::size_t target = how == 3 ? host::kReadChunk + 1 : how == 2 ? host::kLongText - 1 : host::kLongText;
  const std::size_t size = token.end - token.begin;
  if (size >= target) return false;
  // The new content: the string's own content repeated (whole repetitions, up to the target or a
  // little past it), or its content followed by base64 letters up to the target. Both are made by
  // doubling what is there already.
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const bool repeat = how == 1 && size > 0;
  const std::size_t total = repeat ? (target + size - 1) / size * size : target;
  std::vector<std::uint8_t> content(total);
  std::memcpy(content.data(), &stream[token.begin], size);
  const std::size_t from = repeat ? 0 : size;  // where the repeated pattern starts
  std::size_t have = size;
  if (!repeat) {
    const std::size_t letters = std::min<std::size_t>(64, total - size);
    std::memcpy(content.data() + size, kLetters, letters);
    have += letters;
  }
  while (have < total) {
    const std::size_t more = std::min(have - from, total - have);
    std::memcpy(content.data() + have, content.data() + from, more);
    have += more;
  }
  std::vector<std::uint8_t> grown;
  grown.reserve(stream.size() - size + total);
  grown.insert(grown.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(token.begin));
  grown.insert(grown.end(), content.begin(), content.end());
  grown.insert(grown.end(), stream.begin() + static_cast<std::ptrdiff_t>(token.end), stream.end());
  const std::uint32_t length = protocol::DecodeLength(&stream[token.frame]);
  const protocol::Prefix prefix = protocol::EncodeLength(static_cast<std::uint32_t>(length + total - size));
  std::copy(prefix.begin(), prefix.end(), grown.begin() + static_cast<std::ptrdiff_t>(token.frame));
  stream.swap(grown);
  return true;
}

// The value JsonCpp's classic reader gives for `text`, and whether the text is whole by its
// account: no fault, and nothing but blanks and comments after the value (JsonCpp's newer reader,
// set to the classic one's grammar, says the latter; both take a zero byte for the end of the
// text, so for a text with one the host's own parse without long texts is asked instead).
inline Json::Value ReaderValue(std::string_view text, bool& whole) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
#pragma GCC diagnostic pop
  Json::Value root;
  bool parsed = false;
  try {
    parsed = reader.parse(text.data(), text.data() + text.size(), root, false);
  } catch (const std::exception&) {
  }
  if (!parsed) {
    whole = false;
    return root;
  }
  if (text.find('\0') != std::string_view::npos) {
    (void)host::ParseRequestText(text.data(), text.data() + text.size(), &whole);
    return root;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowTrailingCommas"] = false;
  builder["failIfExtra"] = true;
  builder["skipBom"] = false;
  builder["stackLimit"] = 1000;
  const std::unique_ptr<Json::CharReader> strict(builder.newCharReader());
  Json::Value ignored;
  std::string errors;
  try {
    whole = strict->parse(text.data(), text.data() + text.size(), &ignored, &errors);
  } catch (const std::exception&) {
    whole = false;
  }
  return root;
}

// A copy of `value` that owns all its texts: a copy of a value that refers to a text in the
// frame's memory refers to it too, and the processor gives that memory back as it goes.
inline Json::Value OwnCopy(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      return value.getString(&begin, &end) ? Json::Value(begin, end) : Json::Value(value);
    }
    case Json::arrayValue: {
      Json::Value copy(Json::arrayValue);
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) copy[i] = OwnCopy(value[i]);
      return copy;
    }
    case Json::objectValue: {
      Json::Value copy(Json::objectValue);
      for (auto it = value.begin(); it != value.end(); ++it) {
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        *copy.demand(name, name_end) = OwnCopy(*it);
      }
      return copy;
    }
    default:
      return value;
  }
}

[[noreturn]] inline void Violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

// Checks a request just read from the frame whose text is `text` (before it is handled: handling
// may give its long texts back).
inline void CheckAgainstReader(const host::TRequest& request, std::string_view text) {
  bool whole = false;
  const Json::Value expected = ReaderValue(text, whole);
  if (!(request.value() == expected)) Violated("the request is the reader's value");
  if (request.whole() != whole) Violated("the request is whole exactly when the reader says so");
}

}  // namespace sb::fuzz
