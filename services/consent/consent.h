// The user's consent to a signing and the token PIN, as the signing service asks for them.
//
// Before every signing the service tells the user what is about to be signed: the requesting
// site, the signer, the document's title, size and SHA-256, and the document itself where it is
// text (the bytes actually signed: for XML the output of the caller's stylesheet, and whatever of
// the document's data that output leaves out), and asks. Whether it asks at all is the user's or
// administrator's policy ("ask", "allow", "deny"), never the page's: a page's needVisualize flag
// set to false only leaves the document's own text out of the dialog. "ask" with no way to ask
// refuses; it never signs silently.
//
// Everything here is plain text (UTF-8, Russian); how it is shown is the Prompter's business.
// Texts that come from a page (the title, the signer's name, the document) are shown as text
// only: runs of white space become one blank, line breaks are kept only between the document's
// lines, control, invisible and bidirectional formatting characters never reach the screen, and
// a dialog's label inside such a text ("Сайт:") is set in quotes, so nothing a page sends can pose
// as a line of the dialog, wherever the dialog wraps its lines, or turn text around.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread_annotations.h"
#include "services/consent/prompter.h"
#include "services/consent/secret.h"

namespace sb::consent {

enum class Policy { kAsk, kAllow, kDeny };

// What happens when an XML stylesheet's output leaves out data of the document that is signed:
// the dialog lists that data (refusing when it does not all fit), or the signing is refused.
enum class HiddenDataPolicy { kShow, kRefuse };

struct Settings {
  Policy policy = Policy::kAsk;
  PrompterSettings prompter;
  std::size_t shown_lines = 20;  // lines of a document's text shown at most; also of data left out
  HiddenDataPolicy hidden_data = HiddenDataPolicy::kShow;
};

// The first lines of a text, as they will be shown, and how many lines it has in all.
struct TextExcerpt {
  std::vector<std::string> lines;  // UTF-8, each cut to a screen's width
  std::size_t total_lines = 0;
};

// Collects, from a document's bytes given in pieces, whether they are text and their first lines.
// Text: the type is a text type ("text", "text/…", "…/xml", "…/json", "…+xml", "…+json") and the
// bytes are UTF-8 (or, when they are not, Windows-1251, or whatever a "charset" parameter of
// the type names of those two) without control characters other than tab, line breaks and form
// feed.
class TextSampler {
 public:
  TextSampler(std::string_view mime_type, std::size_t max_lines);
  void Feed(const unsigned char* data, std::size_t size);
  // The excerpt, or nothing when the bytes are not text or the type is not a text type.
  std::optional<TextExcerpt> Finish();
  bool text_type() const { return text_type_; }

 private:
  bool text_type_ = false;
  bool force_1251_ = false;
  std::size_t max_lines_;
  bool utf8_ = true;
  int utf8_need_ = 0;  // continuation bytes still expected
  std::uint32_t utf8_code_ = 0;
  std::uint32_t utf8_min_ = 0;
  bool controls_ = false;
  std::size_t lines_ = 0;
  bool open_line_ = false;
  std::vector<std::string> kept_;  // raw bytes of the first lines, each capped
};

// One piece of a signed XML document's data: the text of an element (its name in `name`), an
// attribute's value ("element/@attribute") or a processing instruction's ("?target"). UTF-8.
struct SignedValue {
  std::string name;
  std::string value;
};

// Which of a signed XML document's values the dialog shows, by the lines of the stylesheet's
// output it shows: a value is shown when its words and signs, in their order and ignoring white
// space, appear whole among those lines as the dialog shows them (so "1000000" is not shown by
// "10 рублей", nor "-5" by "5"; "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" are read as what they
// stand for). Values without any word or sign count as shown.
struct HiddenData {
  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);
  struct Entry {
    SignedValue value;
    std::size_t lines = kNever;  // lines of the output it takes to show it; kNever: none show it
  };
  std::size_t max_values = 0;  // the most values the dialog lists
  // The values that take one line or more, in document order; of those that take the same number
  // of lines only the first max_values + 1 are kept.
  std::vector<Entry> entries;
  // left[k]: how many values showing the first k lines of the output leaves unshown (k = 0 up to
  // the lines there are to show); the last is also the number no lines show.
  std::vector<std::size_t> left;

  std::size_t Left(std::size_t shown_lines) const {
    return left.empty() ? 0 : left[std::min(shown_lines, left.size() - 1)];
  }
};

// `values` against `shown`, the stylesheet's output as the dialog shows it (null when it is not
// text, and so not shown).
HiddenData FindHiddenData(const std::vector<SignedValue>& values, const TextExcerpt* shown, std::size_t max_values);

// What one signing is about, as the user sees it.
struct SigningSummary {
  enum class Kind { kDocument, kXml, kHash };
  Kind kind = Kind::kDocument;
  std::string origin;     // the requesting page's origin; empty when the request did not say
  std::string signer;     // the signer certificate's subject
  std::string title;      // the page's title of the document
  std::uint64_t size = 0;  // bytes signed: the document, or the stylesheet's output
  std::string sha256;     // hex SHA-256 of those bytes; kHash: the given hash in hex
  std::string mime_type;  // kDocument
  std::optional<TextExcerpt> text;  // those bytes as text, when they are text
  // False when the page asked not to show the document (needVisualize false): `text` and
  // `hidden` are not shown, everything else is.
  bool show_text = true;
  // kXml: how the document's signed data stands to the output's lines shown, when it was looked
  // for. The dialog lists what the lines it shows leave out; when that cannot be done (more than
  // max_values, or too long to show), or the settings refuse such signings, it is not shown.
  std::optional<HiddenData> hidden;
};

struct SignedSummary {
  SigningSummary::Kind kind = SigningSummary::Kind::kDocument;
  std::string title;
  std::string signer;
  std::time_t when = 0;
};

// A refusal: what the caller is told, and what only the service's log gets (a program's path).
struct Refusal {
  std::string description;
  std::string detail;
};

// The dialog texts, exposed for tests. `fits` says whether a description can be shown; lines of
// the document are left out (and counted with the rest) until it does.
std::string ConsentDescription(const SigningSummary& summary, const std::function<bool(const std::string&)>& fits);
std::string ResultDescription(const SignedSummary& summary);

// One line of page-given text, safe to show: runs of white space (line breaks included) made one
// blank and trimmed, no control, invisible or bidirectional formatting characters, at most
// `max_chars` characters (then ending in "…"), and no dialog label ("Сайт:", "Подписать?", also
// spelled with look-alike letters) outside quotes.
std::string OneLine(std::string_view text, std::size_t max_chars);

class Gate {
 public:
  explicit Gate(Settings settings);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  const Settings& settings() const { return settings_; }

  // Before a signing: nothing when it may go on, else why not.
  std::optional<Refusal> Approve(const SigningSummary& summary);

  // After a signing the page asked to have confirmed: a short message. Only under "ask" and
  // where there is a way to ask; it never fails the signing.
  void ShowResult(const SignedSummary& summary);

  struct PinQuestion {
    std::string token;   // its label
    std::string signer;  // the certificate's subject
    bool wrong_before = false;  // the PIN just entered was wrong
    bool count_low = false;     // the token says few tries are left
    bool final_try = false;     // the token says one try is left
  };
  // A PIN typed by the user into `pin`; nothing on success, else why there is none. The PIN is
  // asked whatever the consent policy: it is the key's own lock.
  std::optional<Refusal> AskPin(const PinQuestion& question, SecretText& pin);
  // Tells the user to type the PIN on the reader's own keypad; nothing when they agreed.
  std::optional<Refusal> TellPinPad(const PinQuestion& question);

 private:
  Prompter* Open(std::string& why_not) SB_REQUIRES(mutex_);

  Settings settings_;
  sb::platform::Mutex mutex_;  // one dialog at a time
  std::unique_ptr<Prompter> prompter_ SB_GUARDED_BY(mutex_);
};

}  // namespace sb::consent
