#include "util/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <locale>
#include <random>

namespace {

using Tokens = std::vector<std::string>;

TEST(SplitTest, TokenizesWithQuotesAndDelimiterRuns) {
  struct Case {
    std::string text;
    const char* delimiters;
    Tokens expected;
  };
  const Case cases[] = {
      {",,a,,b,,", ",", {"a", "b"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"\"x,y\",z", ",", {"x,y", "z"}},
      {"a\"b c\"d e", " ", {"ab cd", "e"}},        // quotes group inside a token
      {"\"\",a", ",", {"a"}},                       // an empty pair of quotes gives nothing
      {"a,\"b,c", ",", {"a", "b,c"}},               // an unclosed quote runs to the end
      {"a;b c", "; ", {"a", "b", "c"}},             // every member of the set counts
      {std::string("a\0b", 3), ",", {"a", "b"}},    // NUL separates tokens
      {"ab\"cd\"", "\"", {"ab", "cd"}},             // a quote in the set ends a started token
      {"\"a b\"", "\"", {"a b"}},                   // ... but opens quoting at a token's start
  };
  for (const Case& c : cases) {
    Tokens tokens{"stale"};
    Split(c.text, tokens, c.delimiters);
    EXPECT_EQ(tokens, c.expected) << "text: " << c.text;
  }
}

TEST(SplitTest, FillsEveryContainerKindAndWideText) {
  std::set<std::string> set;
  Split("b a b", set, " ");
  EXPECT_EQ(set, (std::set<std::string>{"a", "b"}));
  std::list<std::string> list;
  Split("b a b", list, " ");
  EXPECT_EQ(list, (std::list<std::string>{"b", "a", "b"}));
  std::vector<std::wstring> wide;
  Split(L"\"\x0430,\x0431\",\x0432", wide, L",");
  EXPECT_EQ(wide, (std::vector<std::wstring>{L"\x0430,\x0431", L"\x0432"}));
}

TEST(JoinTest, QuotesElementsContainingADelimiter) {
  std::string out = "stale";
  Join(Tokens{"x,y", "z"}, out, ",;");
  EXPECT_EQ(out, "\"x,y\",z");
  Join(Tokens{"a", "", "b;c"}, out, ",;");
  EXPECT_EQ(out, "a,,\"b;c\"");
  Join(Tokens{}, out, ",");
  EXPECT_EQ(out, "");
}

TEST(JoinTest, SplitOfJoinGivesBackEveryNonEmptyQuoteFreeElement) {
  std::mt19937 random(12345);
  // Quote-free elements (a quote inside an element is not escaped, so it regroups its neighbours).
  const std::string alphabet = std::string("ab ,;\t\0x", 8);
  for (int round = 0; round < 500; ++round) {
    Tokens items(random() % 6);
    for (auto& item : items) {
      item.resize(random() % 5);
      for (auto& c : item) c = alphabet[random() % alphabet.size()];
    }
    std::string joined;
    Join(items, joined, ",; ");
    Tokens back;
    Split(joined, back, ",; ");
    Tokens expected;
    for (const auto& item : items)
      if (!item.empty()) expected.push_back(item);
    ASSERT_EQ(back, expected) << "joined: " << joined;
  }
}

TEST(TrimEscapeTest, TrimsEitherEndAndEscapesEveryMember) {
  EXPECT_EQ(Trim("  a b  ", " "), "a b");
  EXPECT_EQ(TrimLeft("  a b  ", " "), "a b  ");
  EXPECT_EQ(TrimRight("  a b  ", " "), "  a b");
  using NarrowTrim = std::string (*)(const std::string&, const char*);
  for (NarrowTrim trim : {NarrowTrim{&Trim}, NarrowTrim{&TrimLeft}, NarrowTrim{&TrimRight}}) {
    EXPECT_EQ(trim(std::string("   "), " "), "");
    EXPECT_EQ(trim(std::string(""), " "), "");
    EXPECT_EQ(trim(std::string("xy"), " \t"), "xy");
  }
  EXPECT_EQ(Trim(std::wstring(L"\t-x-\t"), L"\t-"), L"x");

  EXPECT_EQ(Escape("a\"b", "\"", '\\'), "a\\\"b");
  EXPECT_EQ(Escape("a\\b\"", "\\\"", '\\'), "a\\\\b\\\"");  // the escape character itself
  EXPECT_EQ(Escape("abc", "", '\\'), "abc");
  EXPECT_EQ(Escape(std::wstring(L"a;b;"), L";", L'^'), L"a^;b^;");
}

TEST(CaseAndClassTest, FollowTheUserLocaleForAsciiText) {
  EXPECT_EQ(ToUpper(std::string("abc-XYZ 1")), "ABC-XYZ 1");
  EXPECT_EQ(ToLower(std::string("abc-XYZ 1")), "abc-xyz 1");
  EXPECT_EQ(ToLower(std::wstring(L"AbC")), L"abc");

  struct Case {
    const char* text;
    bool digits, hex, alpha, alnum;
  };
  const Case cases[] = {
      {"", false, false, false, false},       {"0123456789", true, true, false, true},
      {"09afAF", false, true, false, true},   {"abcXYZ", false, false, true, true},
      {"12 3", false, false, false, false},   {"g", false, false, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDigits(c.text), c.digits) << c.text;
    EXPECT_EQ(IsHexDigits(c.text), c.hex) << c.text;
    EXPECT_EQ(IsAlpha(c.text), c.alpha) << c.text;
    EXPECT_EQ(IsAlnum(c.text), c.alnum) << c.text;
  }
}

// Whether this system offers the user locale a locale that knows Cyrillic letters: on Windows the
// system maps case itself; on Linux the user's own locale or C.UTF-8 must exist.
bool SystemKnowsCyrillic() {
#ifdef _WIN32
  return true;
#else
  for (const char* name : {"", "C.UTF-8"}) {
    try {
      const std::locale locale(name);
      if (std::use_facet<std::ctype<wchar_t>>(locale).toupper(L'\x0430') == L'\x0410') return true;
    } catch (const std::exception&) {
      // No such locale here.
    }
  }
  return false;
#endif
}

// Letters beyond ASCII are letters only in a locale that knows them. A system without one says so
// instead of passing.
TEST(CaseAndClassTest, FollowTheUserLocaleForCyrillicAnsiAndWideText) {
  if (!SystemKnowsCyrillic()) {
    GTEST_SKIP() << "this system has no locale that knows Cyrillic letters: set LANG to an installed UTF-8 "
                    "locale or install C.UTF-8";
  }
  // Cyrillic a/A in the ANSI code page (0xE0 / 0xC0) and in UTF-16.
  EXPECT_EQ(ToUpper(std::string("\xE0z")), "\xC0Z");
  EXPECT_EQ(ToLower(std::string("\xC0Z")), "\xE0z");
  EXPECT_EQ(ToLower(std::wstring(L"\x0410Z")), L"\x0430z");
  EXPECT_TRUE(IsAlpha("\xE0\xC0q"));
  EXPECT_TRUE(IsAlnum("\xE0" "1"));
}

TEST(NumberTextTest, RadixConversionsAtTheExtremes) {
  EXPECT_EQ(ToString(-5, 10), "-5");
  EXPECT_EQ(ToString(255, 2), "11111111");
  EXPECT_EQ(ToString(-1, 16), "ffffffff");
  EXPECT_EQ(ToString(INT_MIN, 10), "-2147483648");
  EXPECT_EQ(ToString(INT_MIN, 16), "80000000");
  EXPECT_EQ(ToString(-1, 2), std::string(32, '1'));
  EXPECT_EQ(ToString(35, 36), "z");
  EXPECT_EQ(ToString(0, 7), "0");
  EXPECT_EQ(ToString(LLONG_MIN, 10), "-9223372036854775808");
  EXPECT_EQ(ToString(-1LL, 2), std::string(64, '1'));
  EXPECT_EQ(ToString(-1LL, 16), "ffffffffffffffff");
  EXPECT_EQ(ToString(5, 1), "");
  EXPECT_EQ(ToString(5, 37), "");
  EXPECT_EQ(ToWString(-42, 10), L"-42");
  EXPECT_EQ(ToWString(-1LL, 36), L"3w5e11264sgsf");
}

TEST(NumberTextTest, ParsesLikeTheDecimalLibraryConversions) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"42", 42},          {"  \t-17xyz", -17}, {"+8", 8},
      {"abc", 0},          {"", 0},             {"- 5", 0},
      {"2147483647", INT_MAX},                  {"-2147483648", INT_MIN},
      {"99999999999", INT_MAX},                 {"-99999999999", INT_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToInt(std::string(c.text)), c.expected) << c.text;
    std::wstring wide(c.text, c.text + std::char_traits<char>::length(c.text));
    EXPECT_EQ(ToInt(wide), c.expected) << c.text;
  }
  EXPECT_EQ(ToLong(" -123 "), -123L);
}

}  // namespace
