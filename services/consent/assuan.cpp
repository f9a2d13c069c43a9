/*
 * Implements the Assuan pieces used here: percent-escaping of arguments, decoding into either a
 * plain string or a SecretText through one shared loop, classifying a reply line by its leading
 * keyword, and building a command line within kMaxLine. ParseResponse's rest is a view into the
 * given line, so that line must outlive the Response.
 */
#include "services/consent/assuan.h"

namespace sb::consent::assuan {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Feeds each decoded byte to sink and stops at the first malformed escape or sink refusal; bytes
// already fed stay with the sink. "a%41" yields 'a', 'A'; a trailing "%4" fails.
template <typename Sink>
bool UnescapeTo(std::string_view text, Sink&& sink) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (!sink(c)) return false;
  }
  return true;
}

bool StartsWithWord(std::string_view line, std::string_view word) {
  // The word must end the line or be followed by a blank, so "OKAY" is not "OK".
  return line.substr(0, word.size()) == word && (line.size() == word.size() || line[word.size()] == ' ');
}

std::string_view After(std::string_view line, std::string_view word) {
  // Skips the word and the one blank after it; empty when nothing follows.
  return line.size() > word.size() ? line.substr(word.size() + 1) : std::string_view();
}

}  // namespace

std::string Escape(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; LF becomes "%0A".
    if (c == '%' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool Unescape(std::string_view text, std::string& out) {
  return UnescapeTo(text, [&](char c) {
    out += c;
    return true;
  });
}

bool Unescape(std::string_view text, SecretText& out) {
  return UnescapeTo(text, [&](char c) { return out.Append(c); });
}

Response ParseResponse(std::string_view line) {
  Response r;
  if (StartsWithWord(line, "OK")) {
    r.kind = Response::Kind::kOk;
    r.rest = After(line, "OK");
  } else if (StartsWithWord(line, "ERR")) {
    r.kind = Response::Kind::kError;
    r.rest = After(line, "ERR");
    std::uint64_t number = 0;
    std::size_t i = 0;
    // Reading stops once the number reaches 2^40, keeping it from overflowing. "ERR 83886179 …" is
    // 0x5000063, whose low 16 bits give code 99.
    while (i < r.rest.size() && r.rest[i] >= '0' && r.rest[i] <= '9' && number < (1ull << 40)) {
      number = number * 10 + static_cast<std::uint64_t>(r.rest[i] - '0');
      ++i;
    }
    r.code = static_cast<std::uint32_t>(number & 0xFFFF);
  } else if (StartsWithWord(line, "D")) {
    r.kind = Response::Kind::kData;
    r.rest = After(line, "D");
  } else if (StartsWithWord(line, "S")) {
    r.kind = Response::Kind::kStatus;
    r.rest = After(line, "S");
  } else if (line.substr(0, 1) == "#") {
    r.kind = Response::Kind::kComment;
    // Unlike the other keywords, '#' needs no blank after it.
    r.rest = line.substr(1);
  } else if (StartsWithWord(line, "INQUIRE")) {
    r.kind = Response::Kind::kInquire;
    r.rest = After(line, "INQUIRE");
  }
  return r;
}

std::string Command(std::string_view keyword, std::string_view argument) {
  std::string line(keyword);
  if (!argument.empty()) {
    line += ' ';
    line += Escape(argument);
  }
  // Checked after escaping, which can triple an argument's length.
  if (line.size() > kMaxLine) return {};
  return line;
}

}  // namespace sb::consent::assuan
