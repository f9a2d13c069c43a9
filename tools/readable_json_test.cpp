/*
 * Tests ReadableJson against a table of inputs and expected outputs and checks with the jsoncpp
 * reader that a converted reply parses to the same value. The table covers visible characters,
 * surrogate pairs, escapes that must stay, text outside strings, raw UTF-8 and raw control bytes.
 */
#include "tools/readable_json.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>

namespace {

using sb::tools::ReadableJson;

TEST(ReadableJson, WritesVisibleCharactersAndKeepsEverythingElseEscaped) {
  struct Case {
    const char* name;
    std::string json;
    std::string readable;
  };
  const Case cases[] = {
      {"Cyrillic", R"({"error":"\u041a\u043b\u044e\u0447 \u043d\u0435 \u043d\u0430\u0439\u0434\u0435\u043d"})",
       "{\"error\":\"Ключ не найден\"}"},
      {"upper-case digits, Latin-1 and CJK", R"(["\u00E9\u00a0\u4E2D"])", "[\"é\u00a0中\"]"},
      {"a surrogate pair", R"(["\ud83d\udd8a"])", "[\"\xF0\x9F\x96\x8A\"]"},
      {"ASCII escapes stay", R"(["\"\\\/\b\f\n\r\t\u0041\u0000\u001b\u007f"])",
       R"(["\"\\\/\b\f\n\r\t\u0041\u0000\u001b\u007f"])"},
      {"an escaped backslash before u", R"(["\\u0438"])", R"(["\\u0438"])"},
      {"C1 controls, direction and zero-width characters stay escaped",
       R"(["\u0085\u009b\u200b\u200f\u2028\u202e\u2066\ufeff\u00ad\uffff"])",
       R"(["\u0085\u009b\u200b\u200f\u2028\u202e\u2066\ufeff\u00ad\uffff"])"},
      {"lone and reversed surrogates stay escaped", R"(["\ud83d", "\udd8a\ud83d", "\ud83d\u0438", "\ud83d\u12"])",
       "[\"\\ud83d\", \"\\udd8a\\ud83d\", \"\\ud83dи\", \"\\ud83d\\u12\"]"},
      {"short, malformed and cut-off escapes stay", R"(["\u04", "\u04x1", "\u)", R"(["\u04", "\u04x1", "\u)"},
      {"escapes outside strings are not touched", R"({"a":1}\u0438)", R"({"a":1}\u0438)"},
      {"raw UTF-8 is copied", "[\"Иванов\"]", "[\"Иванов\"]"},
      {"raw control bytes are escaped", std::string("[\"a\x1b[2Jb\x7f\",\n1]"), R"(["a\u001b[2Jb\u007f",\u000a1])"},
      {"a control byte after a backslash", std::string("[\"\\\x1b\"]"), "[\"\\\\u001b\"]"},
  };
  // EXPECT_EQ keeps going after a failure, and each case reports its name.
  for (const auto& c : cases) {
    EXPECT_EQ(ReadableJson(c.json), c.readable) << c.name;
  }
}

// The readable form is the same JSON document whenever the host's reply was one.
TEST(ReadableJson, TheReadableFormParsesToTheSameValue) {
  const std::string json =
      R"({"context":"c","data":{"error":"\u0421\u043b\u0443\u0436\u0431\u0430 \"\u0438\" \\u0438 \ud83d\udd8a\u202e\n",)"
      R"("result":-2147467259},"id":1})";
  Json::Value original, readable;
  Json::Reader reader;
  ASSERT_TRUE(reader.parse(json, original));
  const std::string text = ReadableJson(json);
  // The converted text is printed when it does not parse.
  ASSERT_TRUE(reader.parse(text, readable)) << text;
  EXPECT_EQ(readable, original);
  EXPECT_NE(text.find("Служба \\\"и\\\" \\\\u0438 \xF0\x9F\x96\x8A\\u202e\\n"), std::string::npos) << text;
}

}  // namespace
