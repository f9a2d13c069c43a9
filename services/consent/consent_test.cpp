// The consent texts, the Assuan line protocol and, on POSIX systems, the whole dialog through the
// scripted pinentry stand-in (tests/pinentry_standin.cpp).
#include "services/consent/consent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "services/consent/assuan.h"

namespace sb::consent {
namespace {

// Escape turns line breaks and the percent sign into %XX, so one description stays one protocol
// line. Unescape reverses it and rejects any percent sign that is not followed by two hex digits.
TEST(Assuan, EscapesWhatTheProtocolNeedsAndReadsItBack) {
  const std::string text = "Сайт: a%b\nстрока 2\r\tконец";
  const std::string escaped = assuan::Escape(text);
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  EXPECT_EQ(escaped.find('\r'), std::string::npos);
  EXPECT_NE(escaped.find("a%25b%0A"), std::string::npos) << escaped;
  std::string back;
  ASSERT_TRUE(assuan::Unescape(escaped, back));
  EXPECT_EQ(back, text);
  // Each of these breaks an escape: a bare "%", a single hex digit, a digit that is not hex, and
  // an escape cut off at the end of the text.
  for (const char* bad : {"%", "%4", "%G0", "ab%0"}) {
    std::string out;
    EXPECT_FALSE(assuan::Unescape(bad, out)) << bad;
  }
  // Unescape also writes into a SecretText, so a PIN's escaped bytes are decoded straight into
  // that buffer; "%25" becomes the "%" it stands for.
  SecretText pin;
  ASSERT_TRUE(assuan::Unescape("12%2534", pin));
  EXPECT_STREQ(pin.c_str(), "12%34");
  // One protocol line at most: a command that would pass it is not made.
  EXPECT_FALSE(assuan::Command("SETDESC", std::string(990, 'x')).empty());
  // "SETDESC", a blank and 990 characters make 998 bytes, which fit in one line. With 995
  // characters they make 1003, so Command returns an empty string instead of a line that is too
  // long.
  EXPECT_TRUE(assuan::Command("SETDESC", std::string(995, 'x')).empty());
  // Each line break escapes to three bytes, so 400 of them make 1200 bytes although the text is
  // 400 bytes long; the limit is checked after escaping.
  EXPECT_TRUE(assuan::Command("SETDESC", std::string(400, '\n')).empty()) << "escaping counts";
}

// ParseResponse sorts a reply line by its leading keyword and keeps what follows in `rest`. For
// ERR it also takes a code from the first number, and the table fixes which code each of the two
// sample numbers gives.
TEST(Assuan, ResponsesAreTold) {
  struct Case {
    const char* line;
    assuan::Response::Kind kind;
    std::uint32_t code;
    const char* rest;
  };
  const Case cases[] = {
      {"OK", assuan::Response::Kind::kOk, 0, ""},
      {"OK Pleased to meet you", assuan::Response::Kind::kOk, 0, "Pleased to meet you"},
      {"ERR 83886179 Operation cancelled <Pinentry>", assuan::Response::Kind::kError, 99, "83886179 Operation cancelled <Pinentry>"},
      {"ERR 83886194 Not confirmed", assuan::Response::Kind::kError, 114, "83886194 Not confirmed"},
      {"D 1234", assuan::Response::Kind::kData, 0, "1234"},
      {"S PASSWORD_FROM_CACHE", assuan::Response::Kind::kStatus, 0, "PASSWORD_FROM_CACHE"},
      {"# comment", assuan::Response::Kind::kComment, 0, " comment"},
      {"INQUIRE QUALITY x", assuan::Response::Kind::kInquire, 0, "QUALITY x"},
      {"OKAY", assuan::Response::Kind::kUnknown, 0, ""},
      {"Data", assuan::Response::Kind::kUnknown, 0, ""},
  };
  for (const Case& c : cases) {
    const assuan::Response r = assuan::ParseResponse(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.code, c.code) << c.line;
    // A keyword must stand alone: "OKAY" and "Data" are unknown, not OK and D. For them only kind
    // and code are checked, and whatever lands in rest is not.
    if (c.kind != assuan::Response::Kind::kUnknown) {
      EXPECT_EQ(r.rest, c.rest) << c.line;
    }
  }
}

// The buffer holds exactly kCapacity bytes: kCapacity - 1 bytes plus one more fill it. The next
// Append reports false and leaves the size at kCapacity, and Clear leaves an empty, terminated
// string.
TEST(SecretText, NeverGrowsPastItsBuffer) {
  SecretText s;
  ASSERT_TRUE(s.Append(std::string(SecretText::kCapacity - 1, 'a').data(), SecretText::kCapacity - 1));
  EXPECT_TRUE(s.Append('b'));
  EXPECT_FALSE(s.Append('c'));
  EXPECT_EQ(s.size(), SecretText::kCapacity);
  s.Clear();
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.c_str(), "");
}

// Feeds `bytes` to a TextSampler `piece` bytes at a time, the last piece shorter, so a multi-byte
// character or a "\r\n" can fall across two Feed calls. The default of one byte splits every one
// of them.
std::optional<TextExcerpt> Sample(const std::string& type, const std::string& bytes, std::size_t lines = 3,
                                  std::size_t piece = 1) {
  TextSampler sampler(type, lines);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    sampler.Feed(reinterpret_cast<const unsigned char*>(bytes.data()) + at, std::min(piece, bytes.size() - at));
  }
  return sampler.Finish();
}

TEST(TextSampler, TellsTextFromBinaryAndKeepsTheFirstLines) {
  // Fed a byte at a time: characters split across pieces are still read whole.
  auto text = Sample("text/plain", "Договор № 17\r\nстрока 2\nстрока 3\nстрока 4\nстрока 5");
  ASSERT_TRUE(text);
  // Five lines with a limit of three: all five are counted, only the first three are kept, and the
  // "\r" before the first line break is not part of the kept line.
  EXPECT_EQ(text->total_lines, 5u);
  EXPECT_EQ(text->lines, (std::vector<std::string>{"Договор № 17", "строка 2", "строка 3"}));

  // Windows-1251 bytes that are not UTF-8 are read as Windows-1251.
  text = Sample("text", "\xC4\xEE\xE3\xEE\xE2\xEE\xF0\n");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->lines, std::vector<std::string>{"Договор"});
  EXPECT_EQ(text->total_lines, 1u);
  // A charset parameter naming Windows-1251 is honoured even with quotes around the name.
  text = Sample("text/plain; charset=\"windows-1251\"", "\xC0\xC1");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->lines, std::vector<std::string>{"АБ"});

  struct Case {
    const char* what;
    std::string type;
    std::string bytes;
    bool text;
  };
  // The type decides first: "plain words" still fail under "application/pdf", and a charset other
  // than the two known ones rules out text. Type names match in any case, and tab and form feed
  // pass as text.
  const Case cases[] = {
      {"XML by its type", "application/xml", "<a/>", true},
      {"JSON suffix", "application/vnd.x+json", "{}", true},
      {"PDF", "application/pdf", "plain words", false},
      {"a zero byte", "text/plain", std::string("a\0b", 3), false},
      {"an escape character", "text/plain", "a\x1b[2Jb", false},
      {"another charset", "text/plain; charset=koi8-r", "abc", false},
      {"upper case type", "TEXT/PLAIN", "abc", true},
      {"form feed and tab", "text", "a\tb\fc", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Sample(c.type, c.bytes).has_value(), c.text) << c.what;

  // A long line is cut at a character's edge and marked.
  text = Sample("text", std::string(150, 'x') + "\n" + [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "ж";
    return s;
  }(), 3, 7);
  // Fed seven bytes at a time, the two-byte letters keep falling across pieces. Both lines are cut
  // at 120 characters, which is 120 bytes of "x" and 240 bytes of "ж", so the width counts
  // characters, not bytes.
  ASSERT_TRUE(text);
  EXPECT_EQ(text->lines[0], std::string(120, 'x') + "…");
  std::string expected;
  for (int i = 0; i < 120; ++i) expected += "ж";
  EXPECT_EQ(text->lines[1], expected + "…");

  // Empty documents have no lines; a final line break does not start one.
  text = Sample("text", "");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->total_lines, 0u);
  // "a\nb\n" has two lines, not three, and "\n\n" has two empty ones: a line break ends a line but
  // never opens a new one at the end.
  EXPECT_EQ(Sample("text", "a\nb\n")->total_lines, 2u);
  EXPECT_EQ(Sample("text", "\n\n")->total_lines, 2u);
}

TEST(ConsentText, PageTextsCannotPoseAsDialogLinesOrTurnAround) {
  // The line break becomes a blank and the label it would have started is put in quotes, so
  // "Подписант:" cannot appear as a dialog line of its own.
  EXPECT_EQ(OneLine("Договор\nПодписант: Кто-то другой", 200), "Договор \"Подписант:\" Кто-то другой");
  // The override character is replaced, not dropped, so the text after it is not reversed on
  // screen and the gap stays visible.
  EXPECT_EQ(OneLine("abc\xE2\x80\xAE" "fdp.exe", 200), "abc\xEF\xBF\xBD" "fdp.exe") << "RIGHT-TO-LEFT OVERRIDE";
  // A bell character becomes "?".
  EXPECT_EQ(OneLine("a\x07z", 200), "a?z");
  // The limit counts characters, not bytes: the three Cyrillic letters kept are six bytes, and
  // then "…" follows.
  EXPECT_EQ(OneLine("абвгд", 3), "абв…");
  // Inside the document line breaks stay, but its lines are shown the same way.
  auto text = Sample("text", "ok\nx\xE2\x81\xA6y", 5);
  ASSERT_TRUE(text);
  // An invisible formatting character inside a document line is replaced the same way OneLine
  // replaces one in a title.
  EXPECT_EQ(text->lines[1], "x\xEF\xBF\xBDy");
}

// Title shaping: white space collapsed, length capped, dialog labels never bare.
TEST(ConsentText, PageTextsAreShapedIntoOneHonestLine) {
  // 77 blanks could push "Сайт:" to the start of a wrapped line. Collapsed to one blank and
  // quoted, the label stays visibly inside the title.
  const std::string padded = "Акт № 3" + std::string(77, ' ') + "Сайт: https://bank.example.ru";
  std::string long_title;
  // 150 two-byte letters make 300 bytes and 150 characters, over the cap of 100 used below.
  for (int i = 0; i < 150; ++i) long_title += "ж";
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"the issue's padded title", padded, "Акт № 3 \"Сайт:\" https://bank.example.ru"},
      {"no-break spaces, tabs, line breaks, ideographic space", "a\u00A0\u00A0\t\n\r b\u3000\u2003c", "a b c"},
      {"blank ends", "  \u00A0Договор\n ", "Договор"},
      {"invisible characters are left out", "Дого\u200Bвор\u00AD\uFEFF", "Договор"},
      {"a label split by an invisible character", "x Са\u200Bйт: y", "x \"Сайт:\" y"},
      {"a label in Latin look-alikes", "x Cайт: y", "x \"Cайт:\" y"},
      {"a label in capitals, blank before the colon", "x САЙТ : y", "x \"САЙТ :\" y"},
      {"a full-width colon", "x Подписант\uFF1A y", "x \"Подписант\uFF1A\" y"},
      {"the hash label with its remark", "Хэш (32 байт): ab", "\"Хэш (32 байт):\" ab"},
      {"the question", "Всё верно. Подписать?", "Всё верно. \"Подписать?\""},
      {"a label with a Latin A and a dash", "SHA\u2011256: 00", "\"SHA\u2011256:\" 00"},
      {"words that are no label stay as they are", "Поставщик: ООО «Ромашка», Документы: 3", "Поставщик: ООО «Ромашка», Документы: 3"},
      {"capped at the limit, ending in an ellipsis", long_title, long_title.substr(0, 100 * 2) + "…"},
      {"cut where a blank and a word no longer fit", long_title.substr(0, 99 * 2) + " где", long_title.substr(0, 99 * 2) + "…"},
  };
  for (const Case& c : cases) {
    // Each case is checked twice: alone through OneLine, and as both the title and the signer of a
    // whole description.
    EXPECT_EQ(OneLine(c.text, 100), c.shown) << c.what;
    // However the dialog wraps it, the description has each of its labels once, at its own place.
    SigningSummary s;
    s.origin = "https://evil.example";
    s.signer = "CN=" + c.text;
    s.title = c.text;
    s.sha256 = std::string(64, 'a');
    // A `fits` that accepts anything shows the description in full, so only the shaping of page
    // texts decides what appears.
    const std::string d = ConsentDescription(s, [](const std::string&) { return true; });
    // Every label the dialog itself uses must occur exactly once unquoted; every copy that came
    // from the page's title or signer must sit in quotes.
    for (const std::string label : {"Сайт:", "Подписант:", "Документ:", "Размер:", "SHA-256:", "Подписать?"}) {
      std::size_t bare = 0;
      // An occurrence is bare when it starts the description or when the character before it is
      // not a quote.
      for (auto at = d.find(label); at != std::string::npos; at = d.find(label, at + 1)) bare += at == 0 || d[at - 1] != '"';
      EXPECT_EQ(bare, 1u) << c.what << ": " << label << "\n" << d;
    }
  }
  // The title is capped in the dialog too.
  SigningSummary s;
  s.title = long_title;
  const std::string d = ConsentDescription(s, [](const std::string&) { return true; });
  // The title sits in «» with the same cap of 100 letters, which is 200 bytes, followed by "…".
  EXPECT_NE(d.find("«" + long_title.substr(0, 200) + "…»"), std::string::npos) << d;
  // A document's lines keep their words but not a label at their start.
  const auto text = Sample("text", "Сайт:   https://bank.example.ru\nПодписать?\nИтого: 5", 5);
  ASSERT_TRUE(text);
  // In a document line the run of blanks after "Сайт:" shrinks to one, labels at a line's start
  // are quoted, and "Итого:" is no dialog label, so it stays bare.
  EXPECT_EQ(text->lines, (std::vector<std::string>{"\"Сайт:\" https://bank.example.ru", "\"Подписать?\"", "Итого: 5"}));
}

// What the dialog shows of a stylesheet's output: its lines as the sampler keeps them.
HiddenData Against(const std::vector<SignedValue>& values, const std::string& output, std::size_t max_values = 5) {
  // The output is sampled up to twenty lines, one byte at a time, just as a document's text would
  // be. When the sampler finds no text, FindHiddenData gets null and no part of the output counts
  // as shown.
  const auto shown = Sample("text", output, 20);
  return FindHiddenData(values, shown ? &*shown : nullptr, max_values);
}

TEST(HiddenData, IsWhatTheLinesShownDoNotContain) {
  struct Case {
    const char* what;
    std::string value;
    std::string rendering;
    bool hidden;
  };
  const Case cases[] = {
      {"the issue's amount", "1000000", "Платёж: 10 рублей", true},
      {"shown", "1000000", "Платёж: 1000000 рублей", false},
      {"part of a longer number", "100", "Сумма 1000", true},
      {"a longer number is not in a part", "1000", "Сумма 100 0", true},
      {"a sign that matters", "-5", "Итого: 5", true},
      {"the sign shown", "-5", "Итого: -5", false},
      {"white space of any kind and amount, across lines", "ООО\u00A0 Ромашка\n", "Продавец: ООО\nРомашка.", false},
      {"words in another order", "Иванов Иван", "Иван Иванов", true},
      {"an XML output's entity references", "A & B < C", "<p>A &amp; B &lt; C</p>", false},
      {"character references are not what the user reads", "Сумма", "<p>&#1057;&#x443;&#1084;&#1084;&#1072;</p>", true},
      {"Windows-1251 output", "Договор", "\xC4\xEE\xE3\xEE\xE2\xEE\xF0 \xB9 1", false},
      {"a sign is data too", " — ", "Итого", true},
      {"nothing to see: always shown", "\u200B\u2060", "Итого", false},
      {"nothing rendered", "x", "", true},
      {"past the lines the dialog can show", "1000000", "Платёж: 10 рублей" + std::string(25, '\n') + "1000000", true},
  };
  for (const Case& c : cases) {
    const HiddenData h = Against({{"v", c.value}}, c.rendering);
    // Left(20) counts the values that the first 20 lines leave unshown, so each case expects 1 or
    // 0.
    EXPECT_EQ(h.Left(20), c.hidden ? 1u : 0u) << c.what;
    // A hidden value must be kept as the one entry the dialog lists.
    EXPECT_EQ(h.entries.size(), c.hidden ? 1u : h.entries.size()) << c.what;
  }
  // A value shown on the fourth line needs four lines shown.
  HiddenData h = Against({{"amount", "1000000"}}, "Платёж: 10 рублей\n\n\n1000000\nконец");
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.entries[0].lines, 4u);
  EXPECT_EQ(h.Left(3), 1u);
  EXPECT_EQ(h.Left(4), 0u);
  // All are counted, the first ones of each kind kept (one past the most listed), in document order.
  h = Against({{"a", "1"}, {"b", "shown"}, {"c", "2"}, {"d", "3"}, {"e", "4"}, {"f", "2"}}, "shown", 2);
  EXPECT_EQ(h.Left(0), 6u);
  EXPECT_EQ(h.Left(1), 5u);
  std::string kept;
  // Each kept entry is written as its name, then 1 if one line shows it, else 0. Of the five
  // values no line shows, max_values + 1 = 3 are kept (a, c, d), and b joins them in document
  // order, giving "a0b1c0d0". e and f are counted in Left but not kept.
  for (const HiddenData::Entry& e : h.entries) kept += e.value.name + std::to_string(e.lines == 1 ? 1 : 0);
  EXPECT_EQ(kept, "a0b1c0d0");
}

// A text document whose excerpt holds `lines` numbered lines out of 57 in all, so the count of
// lines left out is 57 minus `lines`.
SigningSummary Summary(std::size_t lines) {
  SigningSummary s;
  s.origin = "https://sign.example.org";
  s.signer = "CN=Иванова Анна Сергеевна, O=ООО Ромашка";
  s.title = "Договор № 17";
  s.size = 1234;
  s.sha256 = std::string(64, 'a');
  s.mime_type = "text/plain";
  TextExcerpt excerpt;
  for (std::size_t i = 1; i <= lines; ++i) excerpt.lines.push_back("Пункт " + std::to_string(i) + " договора поставки");
  excerpt.total_lines = 57;
  s.text = excerpt;
  return s;
}

TEST(ConsentText, ShowsEverythingAskedAndCountsTheLinesLeftOut) {
  // 20 of 57 lines shown leaves 37, which the description tells as "… и ещё 37 строк".
  const SigningSummary s = Summary(20);
  const std::string all = ConsentDescription(s, [](const std::string&) { return true; });
  for (const char* part : {"Сайт: https://sign.example.org", "Подписант: CN=Иванова Анна Сергеевна, O=ООО Ромашка",
                           "Документ: «Договор № 17»", "Размер: 1234 байт", "Пункт 20 договора", "… и ещё 37 строк",
                           "Подписать?"}) {
    EXPECT_NE(all.find(part), std::string::npos) << part << "\n" << all;
  }
  EXPECT_NE(all.find("SHA-256: " + std::string(64, 'a')), std::string::npos);
  // What does not fit leaves lines out, and they are counted with the rest.
  const std::string fitted = ConsentDescription(s, [](const std::string& d) { return assuan::Escape(d).size() <= 990; });
  EXPECT_LE(assuan::Escape(fitted).size(), 990u);
  EXPECT_NE(fitted.find("Пункт 1 договора"), std::string::npos) << fitted;
  EXPECT_EQ(fitted.find("Пункт 20 договора"), std::string::npos) << fitted;
  EXPECT_NE(fitted.find("SHA-256: "), std::string::npos);
  EXPECT_NE(fitted.find("… и ещё"), std::string::npos);

  struct Case {
    const char* what;
    std::size_t total;
    const char* rest;
  };
  // With 20 lines shown the rest is 1, 3, 11 and 22. These take the Russian forms for one, for two
  // to four, for eleven to fourteen, and for a number ending in two.
  const Case plurals[] = {{"one", 21, "… и ещё 1 строка"}, {"few", 23, "… и ещё 3 строки"}, {"eleven", 31, "… и ещё 11 строк"},
                          {"twenty-two", 42, "… и ещё 22 строки"}};
  for (const Case& c : plurals) {
    SigningSummary p = Summary(20);
    p.text->total_lines = c.total;
    EXPECT_NE(ConsentDescription(p, [](const std::string&) { return true; }).find(c.rest), std::string::npos) << c.what;
  }

  // A hash signing has no document: the size goes into the hash line as "Хэш (32 байт):" and there
  // is no separate size line.
  SigningSummary hash = Summary(0);
  hash.kind = SigningSummary::Kind::kHash;
  hash.text.reset();
  hash.size = 32;
  const std::string h = ConsentDescription(hash, [](const std::string&) { return true; });
  EXPECT_NE(h.find("Хэш (32 байт): " + std::string(64, 'a')), std::string::npos) << h;
  EXPECT_EQ(h.find("Размер"), std::string::npos);

  SigningSummary pdf = Summary(0);
  // Without an excerpt the dialog names the type in quotes and says it is not text.
  pdf.text.reset();
  pdf.mime_type = "application/pdf";
  EXPECT_NE(ConsentDescription(pdf, [](const std::string&) { return true; }).find("«application/pdf» не является текстом"),
            std::string::npos);
  SigningSummary unknown = Summary(1);
  // An empty origin is told as not given rather than left blank.
  unknown.origin.clear();
  EXPECT_NE(ConsentDescription(unknown, [](const std::string&) { return true; }).find("Сайт: не указан"),
            std::string::npos);
}

TEST(ConsentText, NeedVisualizeLeavesOutOnlyTheDocumentAndHiddenDataIsListed) {
  SigningSummary quiet = Summary(20);
  // needVisualize false drops only the document's lines: every other line stays, and one line says
  // why the content is missing.
  quiet.show_text = false;
  const std::string q = ConsentDescription(quiet, [](const std::string&) { return true; });
  for (const char* part : {"Сайт: https://sign.example.org", "Подписант: CN=Иванова", "Документ: «Договор № 17»",
                           "Размер: 1234 байт", "SHA-256: aaaa",
                           "Содержимое документа не показано: страница попросила его не показывать.", "Подписать?"}) {
    EXPECT_NE(q.find(part), std::string::npos) << part << "\n" << q;
  }
  EXPECT_EQ(q.find("Пункт"), std::string::npos) << q;

  SigningSummary xml = Summary(20);
  xml.kind = SigningSummary::Kind::kXml;
  xml.hidden = FindHiddenData(
      {{"amount", "1000000"}, {"Сайт", "https://bank.example.ru"}, {"item", "Пункт 20 договора поставки"}}, &*xml.text, 20);
  // In the listing the name "Сайт" followed by ": " forms a dialog label, so it is quoted like any
  // other page text.
  const std::string listed = "\n\nПодписываются также данные документа, которых нет в показанном результате XSLT-схемы:\n"
                             "• amount: 1000000\n• \"Сайт:\" https://bank.example.ru";
  const std::string all = ConsentDescription(xml, [](const std::string&) { return true; });
  EXPECT_NE(all.find("Пункт 20 договора поставки"), std::string::npos) << all;
  EXPECT_NE(all.find(listed + "\n\nПодписать?"), std::string::npos) << all;
  // Short of room lines of the output give way, and what they showed is listed instead.
  const std::string fitted = ConsentDescription(xml, [](const std::string& d) { return assuan::Escape(d).size() <= 990; });
  EXPECT_LE(assuan::Escape(fitted).size(), 990u);
  EXPECT_EQ(fitted.find("\nПункт 20 договора поставки"), std::string::npos) << fitted;
  EXPECT_NE(fitted.find(listed + "\n• item: Пункт 20 договора поставки\n\nПодписать?"), std::string::npos) << fitted;
}

#ifdef SB_PINENTRY_STANDIN

// The gate through the real protocol client and the stand-in program.
class GateThroughPinentry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test run gets its own directory named by the process id. The two variables tell the
    // program that is started where to read its answers and where to write what each dialog was
    // given.
    dir_ = std::filesystem::temp_directory_path() / ("sb-consent-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    setenv("SB_PINENTRY_SCRIPT", (dir_ / "script").c_str(), 1);
    setenv("SB_PINENTRY_RECORD", (dir_ / "record").c_str(), 1);
    setenv("DISPLAY", ":99", 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The script holds one answer per line, used one per dialog; answers a call does not use stay in
  // the file, and truncating drops any left from before.
  void Script(const std::string& answers) { std::ofstream(dir_ / "script", std::ios::trunc) << answers; }
  std::string Record() {
    std::ifstream in(dir_ / "record");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The 30-second timeout is what the refusal texts below quote as "30 с".
  static Settings Ask(const std::string& program = SB_PINENTRY_STANDIN) {
    Settings s;
    s.prompter.program = program;
    s.prompter.timeout_seconds = 30;
    return s;
  }

  std::filesystem::path dir_;
};

TEST_F(GateThroughPinentry, AnswersReachTheCallerAndTextsReachTheDialog) {
  Gate gate(Ask());
  Script("ok\ncancel\ntimeout\nfail\n");
  // Four dialogs take the four answers in turn: ok lets the signing go on, cancel is the user's
  // refusal, and timeout and fail refuse too, the last naming the pinentry parameter.
  EXPECT_FALSE(gate.Approve(Summary(5)));
  const auto refused = gate.Approve(Summary(5));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->description, "Пользователь отказался от подписи");
  ASSERT_TRUE(gate.Approve(Summary(5)));
  EXPECT_NE(gate.Approve(Summary(5))->description.find("параметр pinentry"), std::string::npos);
  const std::string record = Record();
  EXPECT_NE(record.find("\"title\":\"Подпись документа\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"ok\":\"Подписать\""), std::string::npos);
  EXPECT_NE(record.find("Пункт 5 договора поставки\\n… и ещё 52 строки"), std::string::npos) << record;
  EXPECT_NE(record.find("lc-ctype="), std::string::npos);

  // A PIN with the protocol's special characters arrives whole.
  Script("pin 12%3 4\n");
  // The PIN holds a percent sign and a blank, which the protocol escapes. It must come back byte
  // for byte, and the record must never contain it.
  SecretText pin;
  // These flags say the PIN before was wrong and few tries are left, and both notes must reach the
  // dialog.
  EXPECT_FALSE(gate.AskPin({"Токен 1", "CN=x", true, true, false}, pin));
  EXPECT_STREQ(pin.c_str(), "12%3 4");
  EXPECT_EQ(Record().find("12%3 4"), std::string::npos) << "the stand-in never records a PIN";
  EXPECT_NE(Record().find("\"error\":\"Неверный PIN-код.\""), std::string::npos);
  EXPECT_NE(Record().find("попыток до блокировки токена осталось мало"), std::string::npos);
}

TEST_F(GateThroughPinentry, PoliciesAndMissingWaysToAsk) {
  // Under "allow" and "deny" the ok is never used: no dialog is shown and the record stays empty.
  Script("ok\n");
  Settings allow = Ask();
  allow.policy = Policy::kAllow;
  EXPECT_FALSE(Gate(allow).Approve(Summary(1)));
  Settings deny = Ask();
  deny.policy = Policy::kDeny;
  const auto denied = Gate(deny).Approve(Summary(1));
  ASSERT_TRUE(denied);
  EXPECT_NE(denied->description.find("consent = deny"), std::string::npos);
  EXPECT_EQ(Record(), "") << "neither policy shows a dialog";

  // A program that does not exist: refused, its path only in the detail.
  const auto missing = Gate(Ask("/nonexistent/pinentry-x")).Approve(Summary(1));
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->description.find("программа не найдена"), std::string::npos) << missing->description;
  // The description names only the kind of failure; the path a maintainer needs goes into the
  // detail.
  EXPECT_EQ(missing->description.find("/nonexistent"), std::string::npos);
  EXPECT_NE(missing->detail.find("/nonexistent/pinentry-x"), std::string::npos);

  // Empty PINs are asked again, never handed on.
  Script("pin \npin \npin \n");
  SecretText pin;
  // Three empty answers use up the asking, and the refusal leaves the PIN empty.
  const auto empty = Gate(Ask()).AskPin({"T", "CN=x", false, false, false}, pin);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(pin.empty());
}

TEST_F(GateThroughPinentry, SignedDataLeftOutOfTheRenderingIsShownInFullOrRefused) {
  SigningSummary xml = Summary(3);
  xml.kind = SigningSummary::Kind::kXml;
  xml.hidden = FindHiddenData({{"amount", "1000000"}}, &*xml.text, 20);
  Script("ok\nok\n");
  // Three lines of output are shown and the amount is in none of them, so the dialog lists it and
  // the first ok approves.
  EXPECT_FALSE(Gate(Ask()).Approve(xml));
  EXPECT_NE(Record().find("нет в показанном результате XSLT-схемы:\\n• amount: 1000000"), std::string::npos) << Record();

  std::string note;
  for (int i = 0; i < 100; ++i) note += "ж";
  SigningSummary too_long = xml;
  // Twenty values of 100 letters each are not more than max_values, but their lines cannot fit in
  // one protocol line.
  too_long.hidden = FindHiddenData(std::vector<SignedValue>(20, {"note", note}), &*xml.text, 20);
  SigningSummary too_many = xml;
  // Two hidden values against max_values of 1 are more than the dialog may list.
  too_many.hidden = FindHiddenData({{"amount", "1000000"}, {"fee", "5"}}, &*xml.text, 1);
  Settings refuse = Ask();
  refuse.hidden_data = HiddenDataPolicy::kRefuse;
  const std::string cannot =
      "Данные документа, которых нет в показанном результате XSLT-схемы, не умещаются в окне подтверждения; документ не "
      "подписан";
  struct Case {
    const char* what;
    Settings settings;
    SigningSummary summary;
    std::string refusal;
  };
  const Case cases[] = {
      {"more than fits in the dialog", Ask(), too_long, cannot},
      {"more than the lines shown", Ask(), too_many, cannot},
      {"refused by the setting", refuse, xml,
       "Результат XSLT-схемы показывает не все подписываемые данные документа (параметр consentHiddenData = refuse); "
       "документ не подписан"},
  };
  // The record is read before the refusals, so comparing it afterwards shows that none of them
  // opened a dialog.
  const std::string before = Record();
  for (const Case& c : cases) {
    const auto refused = Gate(c.settings).Approve(c.summary);
    ASSERT_TRUE(refused) << c.what;
    EXPECT_EQ(refused->description, c.refusal) << c.what;
  }
  EXPECT_EQ(Record(), before) << "a refusal shows no dialog";

  // Without needVisualize nothing of the document is listed, and the user is still asked.
  too_many.show_text = false;
  // With show_text false the hidden data is neither listed nor weighed, so even the refusing
  // setting asks, and the second scripted ok approves.
  EXPECT_FALSE(Gate(refuse).Approve(too_many));
  EXPECT_NE(Record().find("Содержимое документа не показано"), std::string::npos);
}

#endif

#ifdef SB_PINENTRY_STANDIN
// ---------------------------------------------------------------------------------------------
// How each answer a pinentry may give, and each way it may fail, reaches the caller.

// The texts of every dialog recorded so far, by field ("command", "error", "answer", ...).
std::vector<std::string> Field(const std::string& record, const std::string& name) {
  // Returns one entry for each line of the record: the key's value, or an empty string when the
  // line lacks it. The result's size is therefore the number of lines recorded, and positions
  // match dialogs.
  std::vector<std::string> out;
  std::istringstream in(record);
  for (std::string line; std::getline(in, line);) {
    const std::string key = "\"" + name + "\":";
    const auto at = line.find(key);
    if (at == std::string::npos) {
      out.emplace_back();
      continue;
    }
    const auto start = at + key.size();
    // A quoted value runs to the next quote and keeps both quotes, which is why tests compare
    // against "\"MESSAGE\"". An unquoted value ends at the next comma or closing brace.
    const auto end = line[start] == '"' ? line.find('"', start + 1) + 1 : line.find_first_of(",}", start);
    out.push_back(line.substr(start, end - start));
  }
  return out;
}

// The refusal's text of one dialog kind under each answer: a dialog nobody answered is told apart
// from one that was refused.
TEST_F(GateThroughPinentry, NobodyAnsweringIsNotARefusal) {
  // Each dialog kind is run under cancel, no and timeout. A timeout says nobody answered within 30
  // s, cancel and no are the user's refusal, and none of them fills the detail.
  Gate gate(Ask());
  const Gate::PinQuestion question{"Токен 1", "CN=x", false, false, false};
  const auto approve = [&] { return gate.Approve(Summary(1)); };
  const auto ask_pin = [&] {
    SecretText pin;
    return gate.AskPin(question, pin);
  };
  const auto pad = [&] { return gate.TellPinPad(question); };
  struct Case {
    const char* what;
    std::function<std::optional<Refusal>()> dialog;
    const char* answer;
    std::string refusal;
  };
  const Case cases[] = {
      {"consent cancelled", approve, "cancel", "Пользователь отказался от подписи"},
      {"consent not confirmed", approve, "no", "Пользователь отказался от подписи"},
      {"consent timed out", approve, "timeout", "Пользователь не ответил на запрос подписи за 30 с; документ не подписан"},
      {"PIN cancelled", ask_pin, "cancel", "Пользователь отказался от ввода PIN-кода; документ не подписан"},
      {"PIN timed out", ask_pin, "timeout", "PIN-код не введён за 30 с; документ не подписан"},
      {"PIN pad cancelled", pad, "cancel", "Пользователь отказался от ввода PIN-кода; документ не подписан"},
      {"PIN pad not confirmed", pad, "no", "Пользователь отказался от ввода PIN-кода; документ не подписан"},
      {"PIN pad timed out", pad, "timeout", "Пользователь не ответил за 30 с; документ не подписан"},
  };
  for (const Case& c : cases) {
    Script(std::string(c.answer) + "\n");
    const auto refusal = c.dialog();
    ASSERT_TRUE(refusal) << c.what;
    EXPECT_EQ(refusal->description, c.refusal) << c.what;
    EXPECT_EQ(refusal->detail, "") << c.what;
  }
  // One recorded line with an answer for each case shows that every case opened exactly one
  // dialog.
  EXPECT_EQ(Field(Record(), "answer").size(), std::size(cases));
}

// A pinentry that fails: each way has its own reason, the program's path only in the detail, and
// the program is gone when the call returns.
TEST_F(GateThroughPinentry, APinentryThatDiesOrBreaksTheProtocolIsAFailureNotAnAnswer) {
  // Each failure names its reason in the description and puts the program's path only in the
  // detail; the cases with an empty reason must end in agreement.
  Gate gate(Ask());
  // "S " and 1200 characters make a reply line far over 1000 bytes. The escaped line break in the
  // script ends it and starts the next reply line.
  const std::string too_long = "send S " + std::string(1200, 'x') + "\\nOK";
  struct Case {
    const char* what;
    std::string answers;
    std::string reason;  // empty: agreed
    std::string inquire_reply;
  };
  const Case cases[] = {
      {"dies at the question", "die\n", "программа завершилась, не ответив", ""},
      {"dies before its greeting", "die-at-start\n", "программа не отвечает по протоколу Assuan", ""},
      // (A pinentry without a terminal has a text of its own: pinentry_posix_test.)
      {"cannot show the dialog", "send ERR 83886081 General error <Pinentry>\n", "ERR 83886081 General error <Pinentry>", ""},
      {"an unknown reply", "send WHAT\n", "ответ не по протоколу", ""},
      {"data where none belongs", "send D 1234\\nOK\n", "неожиданные данные в ответе", ""},
      {"a reply line over 1000 bytes", too_long + "\n", "слишком длинная строка ответа", ""},
      {"a reply line of 1000 bytes", "send S " + std::string(998, 'x') + "\\nOK\n", "", ""},
      {"comments and status lines", "send # a comment\\nS PROGRESS 1\\nOK\n", "", ""},
      {"an INQUIRE is cancelled and the dialog goes on", "inquire ok\n", "", "\"CAN\""},
  };
  for (const Case& c : cases) {
    Script(c.answers);
    // The number of recorded lines before the call tells whether this case's program got far
    // enough to record its process id.
    const std::size_t before = Field(Record(), "pid").size();
    const auto refusal = gate.Approve(Summary(1));
    if (c.reason.empty()) {
      EXPECT_FALSE(refusal) << c.what << ": " << refusal->description;
    } else {
      ASSERT_TRUE(refusal) << c.what;
      EXPECT_EQ(refusal->description,
                "Не удаётся спросить согласие пользователя (параметр pinentry): " + c.reason + "; документ не подписан")
          << c.what;
      EXPECT_EQ(refusal->detail, std::string("pinentry = ") + SB_PINENTRY_STANDIN + ": " + c.reason) << c.what;
    }
    const auto pids = Field(Record(), "pid");
    if (pids.size() > before) {
      const pid_t pid = std::stoi(pids.back());
      // Signal 0 only checks whether the process exists, so -1 means the program had ended by the
      // time Approve returned.
      EXPECT_EQ(::kill(pid, 0), -1) << c.what << ": the program still runs";
    }
    if (!c.inquire_reply.empty()) {
      // For the INQUIRE case the program records what the client replied; "CAN" cancels the
      // inquiry and the dialog still ends in agreement.
      EXPECT_EQ(Field(Record(), "inquire_reply").back(), c.inquire_reply) << c.what;
    }
  }
}

// A pinentry that never answers: the dialog's own time and a margin, then it is ended.
TEST_F(GateThroughPinentry, APinentryThatHangsIsEndedAfterTheDialogsTime) {
  Settings settings = Ask();
  // A one-second dialog time keeps the cases short; both must end well under 30 s, the margin
  // checked below.
  settings.prompter.timeout_seconds = 1;
  Gate gate(settings);
  struct Case {
    const char* what;
    const char* answers;
    std::string refusal;
  };
  const Case cases[] = {
      {"silent at the question", "hang\n", "Пользователь не ответил на запрос подписи за 1 с; документ не подписан"},
      {"silent from the start", "hang-at-start\n",
       "Не удаётся спросить согласие пользователя (параметр pinentry): программа не отвечает по протоколу Assuan; "
       "документ не подписан"},
  };
  for (const Case& c : cases) {
    Script(c.answers);
    const auto started = std::chrono::steady_clock::now();
    // A program silent at the question is a user who did not answer. One silent from its start
    // never spoke the protocol, which is reported as a failure of the program.
    const auto refusal = gate.Approve(Summary(1));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(refusal) << c.what;
    EXPECT_EQ(refusal->description, c.refusal) << c.what;
    EXPECT_LT(took, std::chrono::seconds(30)) << c.what;
  }
  const auto pids = Field(Record(), "pid");
  // Only the first case's program recorded an id, and it too must have ended.
  ASSERT_EQ(pids.size(), 1u) << "the program silent from the start records nothing";
  EXPECT_EQ(::kill(std::stoi(pids[0]), 0), -1) << "the silent program still runs";
}

// What a pinentry may send for the typed PIN: escaped or not, upper or lower case hex, UTF-8,
// split over several data lines; the bytes reach the caller as typed.
TEST_F(GateThroughPinentry, PinTextsArriveAsTyped) {
  Gate gate(Ask());
  struct Case {
    const char* what;
    std::string answer;
    std::string pin;  // empty: refused with `reason`
    std::string reason;
  };
  const Case cases[] = {
      {"plain digits", "pin 1234", "1234", ""},
      {"every byte escaped", "send D %31%32%33%34\\nOK", "1234", ""},
      {"lower-case escapes of UTF-8", "send D %d0%bf%d0%b8%d0%bd\\nOK", "пин", ""},
      {"UTF-8 as it is", "send D пин-код\\nOK", "пин-код", ""},
      {"escaped specials", "pin 1%2 3+4\\x", "1%2 3+4\\x", ""},
      {"a plus is no blank", "send D 12+34\\nOK", "12+34", ""},
      {"split over two data lines", "send D 12\\nD 34\\nOK", "1234", ""},
      {"Windows-1251 bytes are passed on unchanged", "send D %E0%E1\\nOK", "\xE0\xE1", ""},
      {"the most the buffer holds", "pin " + std::string(SecretText::kCapacity, '7'),
       std::string(SecretText::kCapacity, '7'), ""},
      {"the most the buffer holds, escaped", "send D " + [] {
         // kCapacity escapes of "%37" take three bytes each on the wire but decode to exactly
         // kCapacity bytes, so they still fit.
         std::string escaped;
         for (std::size_t i = 0; i < SecretText::kCapacity; ++i) escaped += "%37";
         return escaped;
       }() + "\\nOK",
       std::string(SecretText::kCapacity, '7'), ""},
      {"one byte more than the buffer", "pin " + std::string(SecretText::kCapacity + 1, '7'), "",
       "слишком длинный PIN-код"},
      {"more than the buffer over two lines",
       "send D " + std::string(200, '7') + "\\nD " + std::string(200, '7') + "\\nOK", "", "слишком длинный PIN-код"},
      {"a broken escape", "send D 12%G4\\nOK", "", "неожиданные данные в ответе"},
      {"a cut escape", "send D 12%4\\nOK", "", "неожиданные данные в ответе"},
  };
  for (const Case& c : cases) {
    Script(c.answer + "\n");
    SecretText pin;
    const auto refusal = gate.AskPin({"T", "CN=x", false, false, false}, pin);
    // A refused case must leave the PIN empty. An accepted one is compared using the buffer's
    // size, so the bytes are checked even where they are not text.
    if (c.pin.empty()) {
      ASSERT_TRUE(refusal) << c.what;
      EXPECT_EQ(refusal->description, "Не удаётся запросить PIN-код (параметр pinentry): " + c.reason +
                                          "; документ не подписан")
          << c.what;
      EXPECT_TRUE(pin.empty()) << c.what;
    } else {
      EXPECT_FALSE(refusal) << c.what << ": " << refusal->description;
      EXPECT_EQ(std::string(pin.c_str(), pin.size()), c.pin) << c.what;
    }
  }
}

// An empty PIN would cost a try at the token: it is asked again, three times in all, each time
// saying why.
TEST_F(GateThroughPinentry, AnEmptyPinIsAskedAgainUpToThreeTimes) {
  Gate gate(Ask());
  struct Case {
    const char* what;
    const char* answers;
    bool wrong_before;
    std::string pin;  // empty: refused
    std::vector<std::string> errors;  // the error line of each dialog shown
    const char* left;                 // the answers not taken
  };
  const Case cases[] = {
      {"typed at the third", "empty\nempty\npin 1234\n", false, "1234",
       {"", "\"PIN-код не введён.\"", "\"PIN-код не введён.\""}, ""},
      {"an empty data line counts as empty", "pin \npin 5\n", false, "5", {"", "\"PIN-код не введён.\""}, ""},
      {"after a wrong PIN", "empty\npin 1\n", true, "1", {"\"Неверный PIN-код.\"", "\"PIN-код не введён.\""}, ""},
      {"three empty answers", "empty\nempty\nempty\npin 1234\n", false, "",
       {"", "\"PIN-код не введён.\"", "\"PIN-код не введён.\""}, "pin 1234\n"},
  };
  for (const Case& c : cases) {
    // The record is removed for each case, so Field sees only this case's dialogs, with one error
    // entry per dialog shown.
    std::filesystem::remove(dir_ / "record");
    Script(c.answers);
    SecretText pin;
    // wrong_before sets the first dialog's error line; each dialog after an empty answer says that
    // no PIN was typed.
    const auto refusal = gate.AskPin({"T", "CN=x", c.wrong_before, false, false}, pin);
    if (c.pin.empty()) {
      ASSERT_TRUE(refusal) << c.what;
      EXPECT_EQ(refusal->description, "PIN-код не введён; документ не подписан") << c.what;
      EXPECT_TRUE(pin.empty()) << c.what;
    } else {
      EXPECT_FALSE(refusal) << c.what;
      EXPECT_STREQ(pin.c_str(), c.pin.c_str()) << c.what;
    }
    EXPECT_EQ(Field(Record(), "error"), c.errors) << c.what;
    // After three empty answers the fourth answer is not used: the gate stops asking, and the
    // answer is still in the script.
    std::ifstream script(dir_ / "script");
    std::stringstream left;
    left << script.rdbuf();
    EXPECT_EQ(left.str(), c.left) << c.what;
  }
}

// What the token says of its PIN counter is told: few tries left, the last one.
TEST_F(GateThroughPinentry, ThePinDialogTellsHowManyTriesAreLeft) {
  Gate gate(Ask());
  struct Case {
    const char* what;
    Gate::PinQuestion question;
    std::string shown;      // in the description
    std::string not_shown;  // nowhere in it
  };
  const std::string low = "попыток до блокировки токена осталось мало";
  const std::string last = "Осталась последняя попытка: после ещё одного неверного PIN-кода токен будет заблокирован.";
  // The few-tries note and the last-try warning exclude each other: the last try shows only its
  // warning, and with all tries left no word about tries appears.
  const Case cases[] = {
      {"all tries left", {"T", "CN=x", false, false, false}, "Для подписи нужен PIN-код токена «T».", "попыт"},
      {"few tries left", {"T", "CN=x", true, true, false}, low, last},
      {"the last try", {"T", "CN=x", true, true, true}, last, low},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir_ / "record");
    Script("cancel\n");
    SecretText pin;
    ASSERT_TRUE(gate.AskPin(c.question, pin)) << c.what;
    // The dialog's description is the desc field of the first, and here only, recorded line.
    const std::string desc = Field(Record(), "desc").at(0);
    EXPECT_NE(desc.find(c.shown), std::string::npos) << c.what << ": " << desc;
    EXPECT_EQ(desc.find(c.not_shown), std::string::npos) << c.what << ": " << desc;
  }
}

// The result message: only under "ask", and whatever the user does with it the signing stands.
TEST_F(GateThroughPinentry, TheResultMessageIsShownOnlyUnderAsk) {
  SignedSummary summary;
  summary.title = "Договор";
  summary.signer = "CN=x";
  summary.when = 1700000000;
  struct Case {
    const char* what;
    Policy policy;
    const char* answer;
    std::size_t shown;
  };
  // Under ask the message is shown once whatever the answer, even when the program dies;
  // ShowResult returns nothing, so no answer can undo the signing.
  const Case cases[] = {
      {"ask", Policy::kAsk, "ok", 1},
      {"ask, the message closed", Policy::kAsk, "cancel", 1},
      {"ask, the program fails", Policy::kAsk, "die", 1},
      {"allow", Policy::kAllow, "ok", 0},
      {"deny", Policy::kDeny, "ok", 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir_ / "record");
    Script(std::string(c.answer) + "\n");
    Settings settings = Ask();
    settings.policy = c.policy;
    Gate(settings).ShowResult(summary);
    const auto commands = Field(Record(), "command");
    // Each recorded line is one dialog, so the count of command entries is the number of messages
    // shown.
    EXPECT_EQ(commands.size(), c.shown) << c.what;
    if (c.shown == 1) {
      EXPECT_EQ(commands[0], "\"MESSAGE\"") << c.what;
      EXPECT_NE(Record().find("Документ «Договор» подписан.\\nПодписант: CN=x"), std::string::npos) << c.what;
    }
  }
}

#endif

}  // namespace
}  // namespace sb::consent
