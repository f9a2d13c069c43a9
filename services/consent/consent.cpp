#include "services/consent/consent.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <unordered_map>

#include "platform/text_conversion.h"

namespace sb::consent {

namespace {

// Characters of one shown line; a line's bytes kept while sampling (UTF-8 needs up to four a
// character, and the line must still be seen to be cut).
constexpr std::size_t kLineChars = 120;
constexpr std::size_t kLineBytes = 4 * kLineChars + 4;
// Characters of a document's title at most.
constexpr std::size_t kTitleChars = 100;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Decodes one character of UTF-8 at `i` (advancing it); U+FFFD for a malformed sequence.
std::uint32_t NextCodePoint(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i++]);
  if (c < 0x80) return c;
  int extra = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0xFFFD;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Characters that change how the text around them is laid out: bidirectional embeddings,
// overrides, isolates and marks.
bool IsBidiControl(std::uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Unicode's white space, line breaks included, and the characters that are drawn as a blank.
bool IsWhiteSpace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000 || cp == 0x115F || cp == 0x1160 || cp == 0x2800 || cp == 0x3164 || cp == 0xFFA0;
}

// Characters that are not drawn at all: soft hyphens, zero-width spaces and joiners, invisible
// operators, variation selectors, the byte order mark, tag characters. A text shows without them
// what it shows with them.
bool IsInvisible(std::uint32_t cp) {
  return cp == 0xAD || cp == 0x034F || cp == 0x17B4 || cp == 0x17B5 || (cp >= 0x180B && cp <= 0x180F) ||
         (cp >= 0x200B && cp <= 0x200D) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x206A && cp <= 0x206F) ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || (cp >= 0x1D173 && cp <= 0x1D17A) ||
         (cp >= 0xE0000 && cp <= 0xE0FFF);
}

// Text safe to show as one line: each run of white space one blank (none at the ends), invisible
// characters left out, other control characters '?', layout controls U+FFFD; at most `max_chars`
// characters, "…" when cut.
std::string ShownLine(std::string_view text, std::size_t max_chars, bool cut_already) {
  std::string out;
  std::size_t chars = 0;
  bool cut = cut_already;
  bool blank = false;  // white space seen since the last character kept
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = NextCodePoint(text, i);
    if (IsWhiteSpace(cp)) {
      blank = chars > 0;
      continue;
    }
    if (IsInvisible(cp)) continue;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      cp = '?';
    } else if (IsBidiControl(cp)) {
      cp = 0xFFFD;
    }
    if (blank) {
      if (chars + 1 >= max_chars) {  // no room for the blank and a character after it
        cut = true;
        break;
      }
      out += ' ';
      ++chars;
      blank = false;
    } else if (chars == max_chars) {
      cut = true;
      break;
    }
    AppendUtf8(out, cp);
    ++chars;
  }
  if (cut) out += "…";
  return out;
}

// A character as it is compared with the dialog's labels: lower case, Latin letters that look like
// Cyrillic ones as those, look-alikes of the colon, the question mark and the hyphen as those.
std::uint32_t Folded(std::uint32_t cp) {
  if (cp >= 0xFF21 && cp <= 0xFF3A) cp = cp - 0xFF21 + 'A';  // full-width Latin
  if (cp >= 0xFF41 && cp <= 0xFF5A) cp = cp - 0xFF41 + 'a';
  if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
  if (cp >= 0x0410 && cp <= 0x042F) cp += 0x20;  // А..Я
  if (cp == 0x0401 || cp == 0x0451) return 0x0435;  // Ё, ё: е
  switch (cp) {
    case 'a': return 0x0430;
    case 'b': return 0x0432;
    case 'c': return 0x0441;
    case 'e': return 0x0435;
    case 'h': return 0x043D;
    case 'k': return 0x043A;
    case 'm': return 0x043C;
    case 'o': return 0x043E;
    case 'p': return 0x0440;
    case 't': return 0x0442;
    case 'x': return 0x0445;
    case 'y': return 0x0443;
    case 0x02D0: case 0x0589: case 0x2236: case 0xA789: case 0xFE13: case 0xFE55: case 0xFF1A: return ':';
    case 0xFE16: case 0xFE56: case 0xFF1F: return '?';
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2212: case 0xFE63: case 0xFF0D: return '-';
    default: return cp;
  }
}

std::vector<std::uint32_t> CodePoints(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) out.push_back(NextCodePoint(text, i));
  return out;
}

// The words that begin the lines of this file's dialogs; followed by ':' or '?' they read as a
// label, so page texts are kept from posing as any of them (Defused). The dialogs are written with
// these, so that a label added there is defused too.
namespace label {
constexpr char kSite[] = "Сайт";
constexpr char kSigner[] = "Подписант";
constexpr char kDocument[] = "Документ";
constexpr char kSize[] = "Размер";
constexpr char kSha256[] = "SHA-256";
constexpr char kHash[] = "Хэш";
constexpr char kText[] = "Текст документа";
constexpr char kOutput[] = "Подписывается результат XSLT-схемы";
constexpr char kHidden[] = "Подписываются также данные документа";
constexpr char kContent[] = "Содержимое документа";
constexpr char kSign[] = "Подписать";
constexpr char kTime[] = "Время";
constexpr char kPin[] = "PIN-код";
constexpr const char* kAll[] = {kSite, kSigner, kDocument, kSize, kSha256, kHash,  kText,
                                kOutput, kHidden, kContent, kSign, kTime, kPin};
}  // namespace label

const std::vector<std::vector<std::uint32_t>>& Labels() {
  static const std::vector<std::vector<std::uint32_t>> labels = [] {
    std::vector<std::vector<std::uint32_t>> out;
    for (const char* label : label::kAll) {
      std::vector<std::uint32_t> folded;
      for (const std::uint32_t cp : CodePoints(label)) folded.push_back(Folded(cp));
      out.push_back(std::move(folded));
    }
    return out;
  }();
  return labels;
}

// Where a label that starts at `at` of `folded` ends (after its ':' or '?'), or 0. A blank and a
// parenthesised remark ("Хэш (32 байт):") may stand between the label and its sign.
std::size_t LabelEnd(const std::vector<std::uint32_t>& folded, std::size_t at) {
  for (const auto& label : Labels()) {
    if (folded.size() - at < label.size() || !std::equal(label.begin(), label.end(), folded.begin() + at)) continue;
    std::size_t i = at + label.size();
    if (i < folded.size() && folded[i] == ' ') ++i;
    if (i < folded.size() && folded[i] == '(') {
      const std::size_t close = std::find(folded.begin() + i, folded.begin() + std::min(folded.size(), i + 40), ')') -
                                folded.begin();
      if (close < folded.size() && folded[close] == ')') i = close + 1;
      if (i < folded.size() && folded[i] == ' ') ++i;
    }
    if (i < folded.size() && (folded[i] == ':' || folded[i] == '?')) return i + 1;
  }
  return 0;
}

// `line` (already one shown line) with every dialog label in it set in quotes: wherever the
// dialog wraps the line, no part of it reads as one of the dialog's own lines.
std::string Defused(const std::string& line) {
  const std::vector<std::uint32_t> cps = CodePoints(line);
  std::vector<std::uint32_t> folded;
  folded.reserve(cps.size());
  for (const std::uint32_t cp : cps) folded.push_back(Folded(cp));
  std::string out;
  for (std::size_t i = 0; i < cps.size();) {
    const std::size_t end = LabelEnd(folded, i);
    if (end == 0) {
      AppendUtf8(out, cps[i++]);
      continue;
    }
    out += '"';
    for (; i < end; ++i) AppendUtf8(out, cps[i]);
    out += '"';
  }
  return out;
}

// Drops an incomplete UTF-8 sequence at the end of `text` (left by cutting a line's bytes).
std::string_view WholeCharacters(std::string_view text) {
  std::size_t end = text.size();
  std::size_t back = 0;
  while (back < 3 && end > back && (static_cast<unsigned char>(text[end - back - 1]) & 0xC0) == 0x80) ++back;
  if (end > back) {
    const auto lead = static_cast<unsigned char>(text[end - back - 1]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need != back + 1 && lead >= 0xC0) end -= back + 1;
  }
  return text.substr(0, end);
}

std::string Lines(std::size_t n) {
  const std::size_t mod100 = n % 100;
  const std::size_t mod10 = n % 10;
  const char* word = "строк";
  if (mod10 == 1 && mod100 != 11) {
    word = "строка";
  } else if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) {
    word = "строки";
  }
  return std::to_string(n) + " " + word;
}

std::string FormatTime(std::time_t when) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::tm* tm = std::localtime(&when);
  if (tm == nullptr) return {};
  char buffer[64];
  return std::strftime(buffer, sizeof buffer, "%d.%m.%Y %H:%M:%S", tm) > 0 ? buffer : "";
}

}  // namespace

std::string OneLine(std::string_view text, std::size_t max_chars) { return Defused(ShownLine(text, max_chars, false)); }

// ---------------------------------------------------------------------------------------------

TextSampler::TextSampler(std::string_view mime_type, std::size_t max_lines) : max_lines_(max_lines) {
  const std::string type = Lower(mime_type);
  const std::size_t semicolon = type.find(';');
  const std::string_view base = Trim(std::string_view(type).substr(0, semicolon));
  text_type_ = base == "text" || base.substr(0, 5) == "text/" || EndsWith(base, "/xml") || EndsWith(base, "/json") ||
               EndsWith(base, "+xml") || EndsWith(base, "+json");
  // A charset parameter picks one of the two encodings read here; another one is not text here.
  for (std::size_t at = semicolon; at != std::string::npos;) {
    const std::size_t next = type.find(';', at + 1);
    const std::string_view parameter = Trim(std::string_view(type).substr(at + 1, next - at - 1));
    if (parameter.substr(0, 8) == "charset=") {
      std::string_view charset = Trim(parameter.substr(8));
      if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
      if (charset == "windows-1251" || charset == "cp1251") {
        force_1251_ = true;
      } else if (charset != "utf-8" && charset != "utf8" && charset != "us-ascii") {
        text_type_ = false;
      }
    }
    at = next;
  }
}

void TextSampler::Feed(const unsigned char* data, std::size_t size) {
  if (!text_type_) return;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) controls_ = true;
    if (utf8_) {
      if (utf8_need_ == 0) {
        if (c >= 0x80) {
          if ((c & 0xE0) == 0xC0) {
            utf8_need_ = 1;
            utf8_code_ = c & 0x1F;
            utf8_min_ = 0x80;
          } else if ((c & 0xF0) == 0xE0) {
            utf8_need_ = 2;
            utf8_code_ = c & 0x0F;
            utf8_min_ = 0x800;
          } else if ((c & 0xF8) == 0xF0) {
            utf8_need_ = 3;
            utf8_code_ = c & 0x07;
            utf8_min_ = 0x10000;
          } else {
            utf8_ = false;
          }
        }
      } else if ((c & 0xC0) != 0x80) {
        utf8_ = false;
      } else {
        utf8_code_ = (utf8_code_ << 6) | (c & 0x3F);
        if (--utf8_need_ == 0 && (utf8_code_ < utf8_min_ || utf8_code_ > 0x10FFFF ||
                                  (utf8_code_ >= 0xD800 && utf8_code_ <= 0xDFFF))) {
          utf8_ = false;
        }
      }
    }
    if (!open_line_) {
      ++lines_;
      if (kept_.size() < max_lines_) kept_.emplace_back();
      open_line_ = true;
    }
    if (c == '\n') {
      open_line_ = false;
    } else if (c != '\r' && lines_ <= max_lines_ && lines_ == kept_.size() && kept_.back().size() < kLineBytes) {
      kept_.back() += static_cast<char>(c);
    }
  }
}

std::optional<TextExcerpt> TextSampler::Finish() {
  if (!text_type_ || controls_) return std::nullopt;
  const bool utf8 = !force_1251_ && utf8_ && utf8_need_ == 0;
  TextExcerpt excerpt;
  excerpt.total_lines = lines_;
  for (std::size_t k = 0; k < kept_.size(); ++k) {
    std::string_view raw = kept_[k];
    const bool capped = raw.size() >= kLineBytes;
    if (k == 0 && utf8 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);  // byte order mark
    std::string text;
    if (utf8) {
      text = std::string(capped ? WholeCharacters(raw) : raw);
    } else {
      std::wstring wide;
      if (!sb::platform::TryMultiByteToWide(raw, 1251, wide)) {
        throw std::runtime_error("Не удалось прочитать текст документа в кодировке Windows-1251");
      }
      text = sb::platform::Utf8FromWide(wide);
    }
    excerpt.lines.push_back(Defused(ShownLine(text, kLineChars, capped)));
  }
  return excerpt;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Signs that are not part of a word: punctuation, symbols, arrows, mathematical operators.
bool IsSign(std::uint32_t cp) {
  if (cp < 0x80) return !(std::isalnum(static_cast<int>(cp)) != 0 || cp == '_');
  return (cp >= 0xA1 && cp <= 0xBF) || cp == 0xD7 || cp == 0xF7 || (cp >= 0x2010 && cp <= 0x205E) ||
         (cp >= 0x2190 && cp <= 0x2BFF) || (cp >= 0x3001 && cp <= 0x303F) || (cp >= 0xFE10 && cp <= 0xFE6F) ||
         (cp >= 0xFF01 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) ||
         (cp >= 0xFF5B && cp <= 0xFF65);
}

// The words (runs of letters and digits) and signs (one each) of a text, white space and invisible
// characters left out.
std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t cp = NextCodePoint(text, i);
    if (IsInvisible(cp)) continue;
    const bool space = IsWhiteSpace(cp) || cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
    if (!space && !IsSign(cp)) {
      AppendUtf8(word, cp);
      continue;
    }
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
    if (!space) {
      out.emplace_back();
      AppendUtf8(out.back(), cp);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// A shown line with the five predefined entity references of an XML or HTML output read ("&amp;"
// reads as "&"); character references stay as they are shown.
std::string WithEntitiesRead(const std::string& line) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    bool read = false;
    if (line[i] == '&') {
      for (const auto& [name, c] : kEntities) {
        if (line.compare(i, name.size(), name) == 0) {
          out += c;
          i += name.size() - 1;
          read = true;
          break;
        }
      }
    }
    if (!read) out += line[i];
  }
  return out;
}

}  // namespace

HiddenData FindHiddenData(const std::vector<SignedValue>& values, const TextExcerpt* shown, std::size_t max_values) {
  // The words and signs of the lines the dialog can show, each with its line.
  std::vector<std::string> words;
  std::vector<std::size_t> line_of;
  const std::size_t lines = shown != nullptr ? shown->lines.size() : 0;
  for (std::size_t line = 0; line < lines; ++line) {
    for (std::string& w : Tokens(WithEntitiesRead(shown->lines[line]))) {
      words.push_back(std::move(w));
      line_of.push_back(line);
    }
  }
  std::unordered_map<std::string_view, std::vector<std::size_t>> places;
  for (std::size_t i = 0; i < words.size(); ++i) places[words[i]].push_back(i);
  // A word that stands in many places is tried at a bounded number of them: past that the value
  // counts as not shown, which lists it rather than hides it.
  constexpr std::size_t kTries = 4096;
  const auto lines_needed = [&](const std::string& value) -> std::size_t {
    const std::vector<std::string> own = Tokens(value);
    if (own.empty()) return 0;
    const auto found = places.find(own.front());
    if (found == places.end()) return HiddenData::kNever;
    const std::vector<std::size_t>& starts = found->second;
    for (std::size_t k = 0; k < starts.size() && k < kTries; ++k) {
      const std::size_t at = starts[k];
      if (words.size() - at < own.size()) break;
      if (std::equal(own.begin(), own.end(), words.begin() + static_cast<std::ptrdiff_t>(at))) {
        return line_of[at + own.size() - 1] + 1;
      }
    }
    return HiddenData::kNever;
  };
  HiddenData hidden;
  hidden.max_values = max_values;
  std::unordered_map<std::string_view, std::size_t> known;
  std::vector<std::size_t> count(lines + 2, 0);  // by lines needed: 0..lines, then never
  for (const SignedValue& v : values) {
    auto [it, added] = known.try_emplace(v.value, 0);
    if (added) it->second = lines_needed(v.value);
    if (it->second == 0) continue;
    std::size_t& n = count[it->second == HiddenData::kNever ? lines + 1 : it->second];
    if (n++ <= max_values) hidden.entries.push_back({v, it->second});
  }
  hidden.left.assign(lines + 1, 0);
  std::size_t sum = count[lines + 1];
  for (std::size_t k = lines + 1; k-- > 0;) {
    hidden.left[k] = sum;
    sum += count[k];
  }
  return hidden;
}

// ---------------------------------------------------------------------------------------------

namespace {

std::string Header(const SigningSummary& s, std::size_t title_chars, std::size_t signer_chars) {
  std::string out = std::string(label::kSite) + ": ";
  out += s.origin.empty() ? "не указан (запрос пришёл не через расширение браузера)" : OneLine(s.origin, 300);
  out += "\n" + std::string(label::kSigner) + ": " + OneLine(s.signer, signer_chars);
  out += "\n" + std::string(label::kDocument) + ": ";
  out += s.title.empty() ? "без названия" : "«" + OneLine(s.title, title_chars) + "»";
  if (s.kind == SigningSummary::Kind::kHash) {
    out += "\nПодписывается хэш документа, самого документа у службы нет.";
    out += "\n" + std::string(label::kHash) + " (" + std::to_string(s.size) + " байт): " + s.sha256;
  } else {
    out += "\n" + std::string(label::kSize) + ": " + std::to_string(s.size) + " байт";
    out += "\n" + std::string(label::kSha256) + ": " + s.sha256;
  }
  return out;
}

// The signed data that the first `shown` lines of the stylesheet's output leave out, one value a
// line (at most max_values of them: the caller sees to that).
std::string Hidden(const SigningSummary& s, std::size_t shown, std::size_t value_chars) {
  if (!s.hidden || s.hidden->Left(shown) == 0) return {};
  std::string out = "\n\n" + std::string(label::kHidden) + ", которых нет в показанном результате XSLT-схемы:";
  std::size_t listed = 0;
  for (const HiddenData::Entry& e : s.hidden->entries) {
    if (e.lines <= shown || listed == s.hidden->max_values) continue;
    out += "\n" + Defused("• " + ShownLine(e.value.name, 40, false) + ": " + ShownLine(e.value.value, value_chars, false));
    ++listed;
  }
  return out;
}

std::string Body(const SigningSummary& s, std::size_t shown, std::size_t value_chars) {
  if (s.kind == SigningSummary::Kind::kHash) return {};
  if (!s.show_text) return "\n\n" + std::string(label::kContent) + " не показано: страница попросила его не показывать.";
  if (!s.text) {
    if (s.kind == SigningSummary::Kind::kXml) {
      return "\n\nРезультат XSLT-схемы не является текстом; он не показан." + Hidden(s, 0, value_chars);
    }
    const std::string type = s.mime_type.empty() ? "text" : OneLine(s.mime_type, 60);
    return "\n\nСодержимое не показано: документ типа «" + type + "» не является текстом.";
  }
  const TextExcerpt& text = *s.text;
  if (text.total_lines == 0) {
    return s.kind == SigningSummary::Kind::kXml ? "\n\nРезультат XSLT-схемы пуст." + Hidden(s, 0, value_chars)
                                                : "\n\nДокумент пуст.";
  }
  std::string out = "\n\n" + std::string(s.kind == SigningSummary::Kind::kXml ? label::kOutput : label::kText) + ":";
  const std::size_t n = std::min(shown, text.lines.size());
  for (std::size_t i = 0; i < n; ++i) out += "\n" + text.lines[i];
  if (n < text.total_lines) out += "\n… и ещё " + Lines(text.total_lines - n);
  return out + Hidden(s, n, value_chars);
}

// The description that fits, showing as many lines of the document as it can; or nothing when no
// description that fits shows all of the signed data it must (every value of an XML document's
// data either in the lines of the output shown or listed, and at most `hidden_limit` listed).
// `last` is the last one tried.
std::optional<std::string> Describe(const SigningSummary& summary, const std::function<bool(const std::string&)>& fits,
                                    std::size_t hidden_limit, std::string& last) {
  const std::string question = "\n\n" + std::string(label::kSign) + "?";
  const std::size_t lines = summary.text && summary.show_text ? summary.text->lines.size() : 0;
  const HiddenData* hidden = summary.show_text && summary.hidden ? &*summary.hidden : nullptr;
  for (const std::size_t cap : {200u, 120u, 60u, 30u}) {
    for (std::size_t shown = lines + 1; shown-- > 0;) {
      // Fewer lines shown leave more out: past the limit, so does every smaller number.
      if (hidden != nullptr && hidden->Left(shown) > hidden_limit) break;
      last = Header(summary, std::min(cap, kTitleChars), cap) + Body(summary, shown, std::min(cap, kLineChars)) + question;
      if (fits(last)) return last;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ConsentDescription(const SigningSummary& summary,
                               const std::function<bool(const std::string&)>& fits) {
  std::string last;
  const std::size_t limit = summary.hidden ? summary.hidden->max_values : 0;
  return Describe(summary, fits, limit, last).value_or(last);
}

std::string ResultDescription(const SignedSummary& summary) {
  std::string out = summary.kind == SigningSummary::Kind::kHash ? "Хэш документа" : "Документ";
  if (!summary.title.empty()) out += " «" + OneLine(summary.title, kTitleChars) + "»";
  out += " подписан.\n" + std::string(label::kSigner) + ": " + OneLine(summary.signer, 200);
  const std::string when = FormatTime(summary.when);
  if (!when.empty()) out += "\n" + std::string(label::kTime) + ": " + when;
  return out;
}

// ---------------------------------------------------------------------------------------------

Gate::Gate(Settings settings) : settings_(std::move(settings)) {}
Gate::~Gate() = default;

Prompter* Gate::Open(std::string& why_not) {
  prompter_ = OpenPrompter(settings_.prompter, why_not);
  return prompter_.get();
}

namespace {

std::string Where(const Prompter& prompter) {
  const char* setting = prompter.Setting();
  return setting != nullptr ? std::string(" (параметр ") + setting + ")" : std::string();
}

std::string Detail(const Settings& settings, const Reply& reply) {
  return "pinentry = " + settings.prompter.program + (reply.detail.empty() ? "" : ": " + reply.detail);
}

}  // namespace

std::optional<Refusal> Gate::Approve(const SigningSummary& summary) {
  if (settings_.policy == Policy::kAllow) return std::nullopt;
  if (settings_.policy == Policy::kDeny) {
    return Refusal{"Подпись запрещена настройкой службы (параметр consent = deny); документ не подписан", {}};
  }
  // The user agrees to what the dialog shows: data that is signed but neither in the lines of the
  // stylesheet's output shown nor listed is never agreed to.
  const HiddenData* hidden = summary.show_text && summary.hidden ? &*summary.hidden : nullptr;
  const bool refuse_hidden = settings_.hidden_data == HiddenDataPolicy::kRefuse;
  const std::size_t limit = hidden == nullptr ? 0 : refuse_hidden ? 0 : hidden->max_values;
  const std::size_t never_shown = hidden != nullptr ? hidden->Left(static_cast<std::size_t>(-1)) : 0;
  const auto left_out = [&] {
    if (refuse_hidden) {
      return Refusal{"Результат XSLT-схемы показывает не все подписываемые данные документа (параметр "
                     "consentHiddenData = refuse); документ не подписан",
                     {}};
    }
    return Refusal{"Данные документа, которых нет в показанном результате XSLT-схемы, не умещаются в окне "
                   "подтверждения; документ не подписан",
                   {}};
  };
  if (never_shown > limit) return left_out();
  sb::platform::MutexLock lock(mutex_);
  std::string why_not;
  Prompter* prompter = Open(why_not);
  if (prompter == nullptr) {
    return Refusal{"Подпись требует согласия пользователя, но спросить его негде: " + why_not +
                       " (параметр consent = ask); документ не подписан",
                   {}};
  }
  Dialog dialog;
  dialog.title = "Подпись документа";
  std::string last;
  const std::optional<std::string> description =
      Describe(summary, [&](const std::string& d) { return prompter->Fits(d); }, limit, last);
  if (!description && hidden != nullptr && hidden->Left(0) > 0) return left_out();
  dialog.description = description.value_or(last);
  dialog.ok = label::kSign;
  dialog.cancel = "Отказаться";
  const Reply reply = prompter->Confirm(dialog);
  switch (reply.answer) {
    case Reply::Answer::kYes:
      return std::nullopt;
    case Reply::Answer::kNo:
      return Refusal{"Пользователь отказался от подписи", {}};
    case Reply::Answer::kTimeout:
      return Refusal{"Пользователь не ответил на запрос подписи за " + std::to_string(settings_.prompter.timeout_seconds) +
                         " с; документ не подписан",
                     {}};
    case Reply::Answer::kFailed:
      break;
  }
  return Refusal{"Не удаётся спросить согласие пользователя" + Where(*prompter) + ": " + reply.detail +
                     "; документ не подписан",
                 Detail(settings_, reply)};
}

void Gate::ShowResult(const SignedSummary& summary) {
  if (settings_.policy != Policy::kAsk) return;
  sb::platform::MutexLock lock(mutex_);
  std::string why_not;
  Prompter* prompter = Open(why_not);
  if (prompter == nullptr) return;
  Dialog dialog;
  dialog.title = "Подпись выполнена";
  dialog.description = ResultDescription(summary);
  dialog.ok = "OK";
  (void)prompter->Message(dialog);
}

namespace {

std::string PinDescription(const Gate::PinQuestion& q, bool pad) {
  std::string out = pad ? "Токен «" + OneLine(q.token, 64) + "» подключён к считывателю с клавиатурой.\n"
                        : "Для подписи нужен PIN-код токена «" + OneLine(q.token, 64) + "».\n";
  out += std::string(label::kSigner) + ": " + OneLine(q.signer, 200);
  if (q.final_try) {
    out += "\nОсталась последняя попытка: после ещё одного неверного PIN-кода токен будет заблокирован.";
  } else if (q.count_low) {
    out += "\nРанее вводился неверный PIN-код: попыток до блокировки токена осталось мало.";
  }
  if (pad) out += "\n\nНажмите «OK» и наберите PIN-код на клавиатуре считывателя.";
  return out;
}

}  // namespace

std::optional<Refusal> Gate::AskPin(const PinQuestion& question, SecretText& pin) {
  sb::platform::MutexLock lock(mutex_);
  std::string why_not;
  Prompter* prompter = Open(why_not);
  const std::string token = "«" + OneLine(question.token, 64) + "»";
  if (prompter == nullptr) {
    return Refusal{"Нужен PIN-код токена " + token + ", но спросить его негде: " + why_not +
                       " (параметр key.pin = ask); документ не подписан",
                   {}};
  }
  Dialog dialog;
  dialog.title = "PIN-код токена";
  dialog.description = PinDescription(question, false);
  dialog.prompt = std::string(label::kPin) + ":";
  dialog.ok = "OK";
  dialog.cancel = "Отмена";
  if (question.wrong_before) dialog.error = "Неверный PIN-код.";
  // An empty answer is asked again: sent to the token it would cost a try.
  for (int round = 0; round < 3; ++round) {
    pin.Clear();
    const Reply reply = prompter->GetPin(dialog, pin);
    switch (reply.answer) {
      case Reply::Answer::kYes:
        if (!pin.empty()) return std::nullopt;
        dialog.error = "PIN-код не введён.";
        continue;
      case Reply::Answer::kNo:
        return Refusal{"Пользователь отказался от ввода PIN-кода; документ не подписан", {}};
      case Reply::Answer::kTimeout:
        return Refusal{"PIN-код не введён за " + std::to_string(settings_.prompter.timeout_seconds) +
                           " с; документ не подписан",
                       {}};
      case Reply::Answer::kFailed:
        return Refusal{"Не удаётся запросить PIN-код" + Where(*prompter) + ": " + reply.detail + "; документ не подписан",
                       Detail(settings_, reply)};
    }
  }
  pin.Clear();
  return Refusal{"PIN-код не введён; документ не подписан", {}};
}

std::optional<Refusal> Gate::TellPinPad(const PinQuestion& question) {
  sb::platform::MutexLock lock(mutex_);
  std::string why_not;
  Prompter* prompter = Open(why_not);
  if (prompter == nullptr) {
    return Refusal{"PIN-код токена «" + OneLine(question.token, 64) +
                       "» вводится на считывателе, но предупредить об этом пользователя негде: " + why_not +
                       "; документ не подписан",
                   {}};
  }
  Dialog dialog;
  dialog.title = "PIN-код токена";
  dialog.description = PinDescription(question, true);
  dialog.ok = "OK";
  dialog.cancel = "Отмена";
  const Reply reply = prompter->Confirm(dialog);
  switch (reply.answer) {
    case Reply::Answer::kYes:
      return std::nullopt;
    case Reply::Answer::kNo:
      return Refusal{"Пользователь отказался от ввода PIN-кода; документ не подписан", {}};
    case Reply::Answer::kTimeout:
      return Refusal{"Пользователь не ответил за " + std::to_string(settings_.prompter.timeout_seconds) +
                         " с; документ не подписан",
                     {}};
    case Reply::Answer::kFailed:
      break;
  }
  return Refusal{"Не удаётся показать запрос PIN-кода" + Where(*prompter) + ": " + reply.detail +
                     "; документ не подписан",
                 Detail(settings_, reply)};
}

}  // namespace sb::consent
