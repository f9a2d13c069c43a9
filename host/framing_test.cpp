#include "host/framing.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/frame.h"

// This program's allocation functions note the largest block asked for while a test watches, so
// that a test sees what reading a frame reserves even when the request fails.
namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
// Every form without an alignment is replaced: the blocks come from malloc, so they go back to free
// (GCC cannot see that the two belong together).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

std::string Frame(const std::string& text) { return sb::protocol::MakeFrame(text); }

// A temporary file holding `bytes`, positioned at its start.
std::FILE* FileWith(const std::string& bytes) {
  std::FILE* file = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::rewind(file);
  return file;
}

sb::host::ReadStatus Read(const std::string& bytes, sb::host::TRequest& request) {
  std::FILE* in = FileWith(bytes);
  const auto status = sb::host::ReadFrame(in, request);
  std::fclose(in);
  return status;
}

TEST(Framing, ReplyFrameHasLittleEndianLengthAndNoLineFeed) {
  Json::Value reply;
  reply["context"] = "c";
  reply["data"]["result"] = 0;
  reply["id"] = 7;
  std::ostringstream out;
  sb::host::WriteFrame(out, reply);
  const std::string expected = std::string("\x2A\x00\x00\x00", 4) + R"({"context":"c","data":{"result":0},"id":7})";
  EXPECT_EQ(out.str(), expected);
}

TEST(Framing, ReadStatusForEveryShapeOfInput) {
  using sb::host::ReadStatus;
  const struct {
    std::string bytes;
    ReadStatus status;
    bool whole;  // with kOk
  } cases[] = {
      {"", ReadStatus::kInputEnded, false},
      {std::string("\x05", 1), ReadStatus::kInputEnded, false},
      {std::string("\x05\x00\x00", 3), ReadStatus::kInputEnded, false},
      {std::string("\x10\x00\x00\x00{\"id\":1", 10), ReadStatus::kInputEnded, false},  // text shorter than length
      {Frame(""), ReadStatus::kNoId, false},
      {Frame("{\"id\":1}"), ReadStatus::kNoContext, false},
      {Frame("{\"context\":1}"), ReadStatus::kNoId, false},
      {Frame("[1,2]"), ReadStatus::kNoId, false},
      {Frame("\"id\""), ReadStatus::kNoId, false},
      {Frame("42"), ReadStatus::kNoId, false},
      {Frame("true"), ReadStatus::kNoId, false},
      {Frame("{\"id\":1,\"context\":2}"), ReadStatus::kOk, true},
      {Frame("/* c */ {\"id\":1, // x\n \"context\":2}"), ReadStatus::kOk, true},
      // A text that breaks off: "id" and "context" as far as they were read decide the status, and
      // the request says that it is not whole. Without them the exit codes stay as they were.
      {Frame("{\"id\":1,\"context\":2,\"method\":"), ReadStatus::kOk, false},
      {Frame("{\"id\":1,\"context\":\"c"), ReadStatus::kOk, false},
      {Frame("{\"id\":1,\"cont"), ReadStatus::kNoContext, false},
      {Frame("{\"id\":1,\"context\":2} }"), ReadStatus::kOk, false},
      {Frame(std::string(5000, '[')), ReadStatus::kNoId, false},
      {Frame("{\"id\":1,\"context\":" + std::string(5000, '[')), ReadStatus::kOk, false},
  };
  for (const auto& c : cases) {
    sb::host::TRequest request;
    EXPECT_EQ(Read(c.bytes, request), c.status) << c.bytes.substr(4, 60);
    if (c.status == ReadStatus::kOk) {
      EXPECT_EQ(request.whole(), c.whole) << c.bytes.substr(4, 60);
    }
  }
}

TEST(Framing, BytesAfterAFrameBelongToTheNext) {
  const std::string bytes = Frame("{\"id\":1,\"context\":\"a\"}") + Frame("{\"id\":2,\"context\":\"b\"}");
  std::FILE* in = FileWith(bytes);
  sb::host::TRequest first;
  sb::host::TRequest second;
  sb::host::TRequest third;
  EXPECT_EQ(sb::host::ReadFrame(in, first), sb::host::ReadStatus::kOk);
  EXPECT_EQ(sb::host::ReadFrame(in, second), sb::host::ReadStatus::kOk);
  EXPECT_EQ(sb::host::ReadFrame(in, third), sb::host::ReadStatus::kInputEnded);
  std::fclose(in);
  EXPECT_EQ(first.value()["id"].asInt(), 1);
  EXPECT_EQ(second.value()["context"].asString(), "b");
}

TEST(Framing, HugeDeclaredLengthWithLittleDataEndsCheaply) {
  // 4 GiB - 1 declared, 10 bytes present: must end as truncated input without reserving 4 GiB.
  const std::string bytes = std::string("\xFF\xFF\xFF\xFF", 4) + "{\"id\":1}  ";
  sb::host::TRequest request;
  std::FILE* in = FileWith(bytes);
  g_largest = 0;
  g_watching = true;
  const auto status = sb::host::ReadFrame(in, request);
  g_watching = false;
  std::fclose(in);
  EXPECT_EQ(status, sb::host::ReadStatus::kInputEnded);
  EXPECT_GT(g_largest.load(), 0u) << "the allocation functions were not watched";
  EXPECT_LE(g_largest.load(), 2 * sb::host::kReadChunk) << "reserved for the declared length, not the data";
}

// The value JsonCpp's classic reader gives for `text`, as the host parses requests.
Json::Value ReaderValue(const std::string& text) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
#pragma GCC diagnostic pop
  Json::Value root;
  try {
    reader.parse(text.data(), text.data() + text.size(), root, false);
  } catch (const std::exception&) {
  }
  return root;
}

// Whether `text` is whole by JsonCpp's own account: the classic reader finds no fault, and its
// newer reader, set to the classic one's grammar, which can also refuse anything but blanks and
// comments after the value, agrees (alone it would take a number with a plus sign). Both readers
// take a zero byte for the end of the text where a token may start; the host does not, so texts
// compared with this one have zero bytes only inside strings.
bool ReaderWhole(const std::string& text) {
  {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader classic;
#pragma GCC diagnostic pop
    Json::Value root;
    try {
      if (!classic.parse(text.data(), text.data() + text.size(), root, false)) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = true;
  builder["allowTrailingCommas"] = false;
  builder["strictRoot"] = false;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["stackLimit"] = 1000;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = false;
  builder["allowSpecialFloats"] = false;
  builder["skipBom"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

// The compact writer's text of `value` without its line feed.
std::string WriterText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
#pragma GCC diagnostic pop
  std::string text = writer.write(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Random JSON texts: mostly what a page sends (objects of strings and integers), with every kind
// of value, blanks of every kind, duplicate members and long numbers; `mutate` then changes, adds
// or drops a few bytes, which makes most of them texts the plain parse must leave to the reader.
class TJsonTexts {
 public:
  explicit TJsonTexts(std::uint32_t seed) : random_(seed) {}

  std::string Next(bool mutate) {
    std::string text;
    Object(text, 0);
    if (mutate) {
      const int edits = 1 + static_cast<int>(random_() % 3);
      for (int i = 0; i < edits && !text.empty(); ++i) {
        const std::size_t at = random_() % text.size();
        const char byte = kBytes[random_() % (sizeof kBytes - 1)];
        switch (random_() % 3) {
          case 0: text[at] = byte; break;
          case 1: text.insert(at, 1, byte); break;
          default: text.erase(at, 1); break;
        }
      }
    }
    return text;
  }

 private:
  static constexpr char kBytes[] = "{}[],:\"\\ \t\r\n\f/*-+.eE0123456789tfnul\x01\x7f\x80\xd0";

  void Blank(std::string& out) {
    static const char* const blanks[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    out += blanks[random_() % 8];
  }
  void String(std::string& out) {
    static const char* const strings[] = {
        "", "c", "SignHashDocument", "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=", "\xd0\x9f\xd1\x80\xd0\xb8",
        "a\x01b", "tab\there", "\x7f", "\xff\xfe", "/* not a comment */", "quote\\\"d", "new\\nline", "\\u0041"};
    out += '"';
    out += strings[random_() % (sizeof strings / sizeof *strings)];
    if (random_() % 8 == 0) out += std::string(1, '\0');
    out += '"';
  }
  void Number(std::string& out) {
    static const char* const numbers[] = {
        "0", "7", "-1", "-0", "42", "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295",
        "4294967296", "999999999999999999", "1000000000000000000", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616", "007",
        "1.5", "-2.5e3", "1E3", "1e+2", "0.1"};
    out += numbers[random_() % (sizeof numbers / sizeof *numbers)];
  }
  void Value(std::string& out, int depth) {
    const auto pick = random_() % (depth < 4 ? 10 : 7);
    if (pick < 3) {
      String(out);
    } else if (pick < 5) {
      Number(out);
    } else if (pick == 5) {
      static const char* const words[] = {"true", "false", "null"};
      out += words[random_() % 3];
    } else if (pick == 6) {
      out += random_() % 2 == 0 ? "{}" : "[]";
    } else if (pick < 9) {
      Object(out, depth + 1);
    } else {
      out += '[';
      const int count = static_cast<int>(random_() % 4);
      for (int i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        Blank(out);
        Value(out, depth + 1);
        Blank(out);
      }
      out += ']';
    }
  }
  void Object(std::string& out, int depth) {
    static const char* const names[] = {"id", "context", "method", "data", "options", "hash", "doc", "", "id"};
    out += '{';
    const int count = static_cast<int>(random_() % 5);
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      Blank(out);
      out += '"';
      out += names[random_() % (sizeof names / sizeof *names)];
      out += '"';
      Blank(out);
      out += ':';
      Blank(out);
      Value(out, depth);
      Blank(out);
    }
    out += '}';
  }

  std::mt19937 random_;
};

TEST(Framing, RequestsGiveTheReadersValue) {
  // Plain requests are parsed without the reader; these are plain, or nearly so, and must come out
  // as the reader has them, down to the kind of every number.
  using namespace std::string_literals;
  const std::string cases[] = {
      R"({"id":1,"context":"c","method":"SignHashDocument","data":{"hash":"QUJD"}})",
      R"( { "id" : -0 , "context" : [ ] , "data" : { } } )",
      R"({"id":2147483647,"context":2147483648,"a":-2147483648,"b":-2147483649,"c":999999999999999999})",
      R"({"id":1000000000000000000,"context":18446744073709551615,"a":18446744073709551616,"b":-9223372036854775808})",
      R"({"id":007,"context":-,"a":1.5,"b":1e3,"c":-1-2})",
      R"({"id":1,"id":"again","context":{"a":1},"context":{"b":[1,{"c":null}]}})",
      "{\"id\":\"a\0b\",\"context\":\"\x01\t\x7f\xff\xd0\x96\"}"s,
      R"({"id":true,"context":false,"n":null,"t":tru,"u":truex})",
      R"({"id":1,"context":2,})",
      R"({"":1,})",
      R"({"id":1,"context":2}   trailing)",
      "\xef\xbb\xbf{\"id\":1,\"context\":2}",
      "{\"id\":1,\f\"context\":2}",
      R"({"id":1 "context":2})",
      R"({"id":1,"context":[1,,2]})",
      R"({"id":1,"context":[1,2,]})",
      R"({"id" 1,"context":2})",
      R"({"id":1,"context":"a"b"})",
      R"({"id":1,/*c*/"context":2})",
      R"([{"id":1,"context":2}])",
      R"({"id":1,"context":"unclosed)",
      "",
      "{" + std::string(63, '[') + std::string(63, ']') + "}",
      R"({"a":)" + std::string(64, '[') + std::string(64, ']') + "}",
      R"({"a":)" + std::string(80, '{') + std::string(80, '}') + "}",
  };
  for (const auto& text : cases) {
    bool whole = false;
    const Json::Value got = sb::host::ParseRequestText(text.data(), text.data() + text.size(), &whole);
    EXPECT_TRUE(got == ReaderValue(text)) << text << "\nreader: " << ReaderValue(text).toStyledString()
                                          << "host: " << got.toStyledString();
    EXPECT_EQ(whole, ReaderWhole(text)) << text;
  }
  TJsonTexts texts(20241213);
  for (int round = 0; round < 20000 && !HasFailure(); ++round) {
    const std::string text = texts.Next(round % 2 == 1);
    bool whole = false;
    const Json::Value got = sb::host::ParseRequestText(text.data(), text.data() + text.size(), &whole);
    EXPECT_TRUE(got == ReaderValue(text)) << text;
    EXPECT_EQ(whole, ReaderWhole(text)) << text;
  }
}

TEST(Framing, ReplyTextIsTheWritersText) {
  // The reply text is made without the writer where it can be; byte for byte the same, whatever
  // the values: texts of every byte, numbers of every kind, nesting, gaps in arrays.
  std::vector<Json::Value> values;
  Json::Value reply(Json::objectValue);
  reply["id"] = 7;
  reply["context"] = "c";
  reply["data"]["result"] = 0;
  reply["data"]["signature"] = "MIIB+/==";
  values.push_back(reply);
  reply["data"]["result"] = -2147467259;
  reply["data"]["error"] = "\xd0\x9f\xd0\xbe\xd0\xb4\xd0\xbf\xd0\xb8\xd1\x81\xd1\x8c";
  values.push_back(reply);
  for (const double d : {0.0, -0.0, 0.015, 1.0 / 3, 1e300, -2.5e-7, 15 / 1000.0, 100.0, 4294967296.0}) {
    reply["data"]["tsign"] = d;
    values.push_back(reply);
  }
  for (int byte = 0; byte < 256; ++byte) {
    Json::Value text(Json::objectValue);
    const char c = static_cast<char>(byte);
    text[std::string("k") + c] = std::string("a") + c + "b";
    values.push_back(text);
  }
  Json::Value numbers(Json::arrayValue);
  for (const Json::LargestInt n : {Json::Value::minLargestInt, Json::LargestInt{-1}, Json::LargestInt{0}}) numbers.append(n);
  numbers.append(Json::Value::maxLargestUInt);
  numbers.append(true);
  numbers.append(Json::Value());
  numbers[10] = "after a gap";
  values.push_back(numbers);
  values.emplace_back(std::string("zero\0inside", 11));
  values.emplace_back(Json::objectValue);
  values.emplace_back(Json::arrayValue);
  TJsonTexts texts(7);
  for (int round = 0; round < 5000; ++round) values.push_back(ReaderValue(texts.Next(false)));
  for (const auto& value : values) {
    EXPECT_EQ(sb::host::SerializeReply(value), WriterText(value));
    if (HasFailure()) break;
  }
  // The frame carries the same text after its length.
  std::ostringstream out;
  sb::host::WriteFrame(out, values[1]);
  EXPECT_EQ(out.str(), sb::protocol::MakeFrame(WriterText(values[1])));
}

// The long-text parse must give the reader's own value for any text: the texts below are cut
// where the reader's tokens are not what a naive scan would take them for.
// Whether it is whole, too, as the parse without long texts has it.
void ExpectSameAsReader(const std::string& text, std::size_t long_text) {
  const Json::Value expected = ReaderValue(text);
  bool expected_whole = false;
  (void)sb::host::ParseRequestText(text.data(), text.data() + text.size(), &expected_whole);
  std::string copy = text;  // written to: long texts get their zero byte
  bool whole = !expected_whole;
  const Json::Value got =
      sb::host::ParseRequestTextInPlace(copy.data(), copy.data() + copy.size(), long_text, &whole);
  EXPECT_TRUE(got == expected) << "long texts from " << long_text << " bytes in: " << text << "\nreader: "
                               << expected.toStyledString() << "in place: " << got.toStyledString();
  EXPECT_EQ(whole, expected_whole) << "long texts from " << long_text << " bytes in: " << text;
}

TEST(Framing, LongTextsGiveTheReadersValue) {
  // Long texts are 8 bytes and more here, so that the member names stay short. A misreading of
  // where a string starts shows where the stretch between two strings is long: the numbers.
  using namespace std::string_literals;
  const std::string n = R"(, "n":[1234567890,1234567890], )";
  const std::string cases[] = {
      R"({"id":1,"context":"c","data":{"doc":"QUJDREVGR0g="}})",
      // Quotes inside comments, comments inside strings.
      "/* \"abcdefghij\" */ {\"id\":1" + n + "// \"ghijklmn\n \"context\":\"/* mnopqrst \"" + n +
          "\"data\":{\"doc\":\"// stuvwxyz\"" + n + "\"e\":\"*/ abcdefgh\"}}",
      R"({"id":1 /* * " */)" + n + R"("context":"abcdefgh", "data":{"doc":"abcdefgh"}})",
      // "/*/" does not end a comment, unless it ends the text.
      R"({"id":1,"context":"c","data":/*/ "abcdefgh" )" + n + R"( */ {"doc":"ghijklmn"}})",
      R"({"id":1,"context":"c","data":{"doc":"abcdefgh"} /*/)",
      // A slash takes the next character with it, a quote too.
      R"({"id":1,"context":"c","data":{"doc":"abcdefgh"}} /"ghijklmnop" )" + n + R"("nopqrstu")",
      R"({"id":1,"context":"c","x":[1,2 /"abc" )" + n + R"( "defghijk"], "data":{"doc":"abcdefgh"}})",
      // A line comment ends at a carriage return.
      "{\"id\":1,// \"abc\r\"context\":\"defghijk\"" + n + "\"data\":{\"doc\":\"klmnopqr\"}}",
      "{\"id\":1,// \"abc\r\n\"context\":\"defghijk\"" + n + "\"data\":{\"doc\":\"klmnopqr\"}}",
      // Escapes: such strings go to the reader as they are.
      R"({"id":"a\"b")" + n + R"("context":"c","data":{"doc":"ab\\cdefgh")" + n + R"("x":"abc\u0041defgh"}})",
      R"({"id":"a\\")" + n + R"("context":"abcdefgh\\")" + n + R"("data":{"doc":"abcdefgh"}})",
      // Strings that decode to what a placeholder is made of.
      "{\"id\":1,\"context\":\"\x01" "0\x01\",\"data\":{\"doc\":\"abcdefgh\"}}",
      R"({"id":1,"context":"\u00010\u0001","data":{"doc":"abcdefgh"}})",
      // Long member names.
      R"({"id":1,"context":"c","data":{"abcdefgh":"x","y":"ijklmnop"}})",
      R"({"abcdefgh":1,"id":1,"context":"c"})",
      // Long texts outside "data", repeated members, arrays, nesting.
      R"({"id":"abcdefgh","context":"ijklmnop","data":{"doc":"qrstuvwx","doc":"yzabcdef"}})",
      R"({"id":1,"context":"c","data":{"list":["aaaaaaaa","bbbbbbbb",{"k":"cccccccc"}],"o":{"p":{"q":"dddddddd"}}}})",
      // A zero byte inside a long text is kept.
      "{\"id\":1,\"context\":\"c\",\"data\":{\"doc\":\"abc\0defgh\"}}"s,
      // Broken off: inside a string, after a backslash, inside a comment; errors, then more text.
      R"({"id":1,"context":"c","data":{"doc":"abcdefgh)",
      R"({"id":1,"context":"abcdefgh","data":{"doc":"abc\)",
      R"({"id":1,"context":"abcdefgh" /* "ijklmnop")",
      R"({"id":1,"context":"abcdefgh","data":{"doc" "ijklmnop"}, "more":"qrstuvwx"})",
      R"({"id":1,"context":"abcdefgh","data":{"doc":tru "ijklmnop"}})",
      R"("abcdefgh")",
      R"(["abcdefgh", "ijklmnop"])",
      "{\"id\":\"abcdefgh\",\"context\":1,\"data\":" + std::string(1200, '[') + "\"ijklmnop\"",
      "",
  };
  for (const auto& text : cases) {
    for (std::size_t long_text : {8u, 9u, 64u}) ExpectSameAsReader(text, long_text);
  }
}

TEST(Framing, LongTextsGiveTheReadersValueForRandomTexts) {
  // Texts made of JSON tokens, comments, stray slashes and quotes, escapes and the placeholder's
  // mark, in random order: whatever the reader makes of them, the long-text parse makes too.
  // Member names are shorter than the long texts, which start at 5 to 12 bytes.
  std::mt19937 random(20240611);
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ":", ",", " ", "\n", "\r", "\"id\"", "\"ctx\"", "\"data\"", "\"doc\"", "1", "-2.5e3",
      "1234567890", "true", "fals", "null", "/*", "*/", "/*/", "//", "/", "*", "\"", "\\", "\\\"", "\\u0001",
      "\x01", "0", "\"abcdefghij\"", "\"QUJDREVGR0hJSktMTU5PUA==\"", "\"a\\nbcdefghij\"", std::string(1, '\0'),
      "\"\xd0\x96\xd0\x96\xd0\x96\xd0\x96\""};
  const std::string opening = R"({"id":1,"ctx":"c","data":{"doc":)";
  for (int round = 0; round < 20000; ++round) {
    std::string text = round % 2 == 0 ? opening : std::string();
    const int count = 1 + static_cast<int>(random() % 32);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    ExpectSameAsReader(text, 5 + random() % 8);
    if (HasFailure()) break;
  }
}

TEST(Framing, OnlyAWholeTextIsWholeOnEveryPath) {
  // A request as the browser extension sends it, the origin written last, and texts that break
  // after the page's own members: the reader has filled in "id", "context", "method" and the
  // document by then, but not the origin. Each is read as a plain text, as a text the plain parse
  // leaves to the reader (a comment up front), as a long-text parse with short long texts, and
  // as a frame of more than 64 KiB (a long member up front), which the frame reader parses with
  // its long texts cut out; every path must say the same.
  const std::string head = R"({"id":1,"context":"c","method":"SignDocument","data":{"doc":"QUJD","options":{)";
  const std::string origin = R"("origin":"https://sign.example.org"}}})";
  const struct {
    const char* what;
    std::string text;
    bool whole;
  } cases[] = {
      {"whole", head + origin, true},
      {"escapes and comments", head + R"("documentTitle":"\u0410\"\n", /* the page's */ )" + origin + " // end\n",
       true},
      {"a comment up to the end of the text", head + origin + " /* c */ // c", true},
      {"a block comment ended by the text's last slash, as the reader reads it", head + origin + " /*/", true},
      {"nesting as deep as the reader allows", head + R"("x":)" + std::string(900, '[') + std::string(900, ']') +
                                                   "," + origin,
       true},
      {"a lone surrogate after the page's members", head + R"("note":"\ud800",)" + origin, false},
      {"a lone surrogate at the end of the text", head + R"("note":"\ud800")", false},
      {"nesting deeper than the reader allows",
       head + R"("x":)" + std::string(1200, '[') + std::string(1200, ']') + "," + origin, false},
      {"a closing brace too many", head + origin + "}", false},
      {"garbage after the value", head + origin + " x", false},
      {"a second value", head + origin + R"({"id":2,"context":"c"})", false},
      {"a slash after the value", head + origin + " /", false},
      {"an unclosed comment after the value", head + origin + " /* ", false},
      {"a zero byte after the value", head + origin + std::string(1, '\0'), false},
      {"cut after the document", head.substr(0, head.size() - 13), false},
      {"cut inside the origin", (head + origin).substr(0, head.size() + 20), false},
      {"cut before the last brace", (head + origin).substr(0, head.size() + origin.size() - 1), false},
      {"a member without a value", head + R"("note":,)" + origin, false},
      {"a comma too many", head + R"("note":"",,)" + origin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& text = c.text;
    const std::string commented = "/**/" + text;
    const std::string framed = R"({"pad":")" + std::string(sb::host::kLongText, 'A') + "\"," + text.substr(1);
    for (const std::string* t : {&text, &commented, &framed}) {
      bool whole = !c.whole;
      (void)sb::host::ParseRequestText(t->data(), t->data() + t->size(), &whole);
      EXPECT_EQ(whole, c.whole) << "parse";
      std::string copy = *t;
      whole = !c.whole;
      (void)sb::host::ParseRequestTextInPlace(copy.data(), copy.data() + copy.size(), 8, &whole);
      EXPECT_EQ(whole, c.whole) << "long-text parse";
      if (t->find('\0') == std::string::npos) {
        EXPECT_EQ(ReaderWhole(*t), c.whole) << "JsonCpp's own account";
      }
    }
    // The frame reader: the value is the reader's, and the request says whether it was whole.
    sb::host::TRequest request;
    ASSERT_EQ(Read(Frame(framed), request), sb::host::ReadStatus::kOk);
    EXPECT_EQ(request.whole(), c.whole) << "frame of " << framed.size() << " bytes";
    EXPECT_TRUE(request.value() == ReaderValue(framed));
  }
}

TEST(Framing, LongTextsOfTheDataStayInTheFrame) {
  // A frame longer than the kept block, with a long document and long texts elsewhere.
  const std::string doc(3 * sb::host::kReadChunk, 'A');
  const std::string id(sb::host::kLongText, 'i');
  const std::string text = R"({"id":")" + id + R"(","context":"c","data":{"doc":")" + doc + R"(","options":{"mimeType":"text"}}})";
  std::FILE* in = FileWith(Frame(text) + Frame(R"({"id":2,"context":"c","data":{"doc":")" + doc + R"(\n"}})"));
  sb::host::TFrameReader reader(in);
  sb::host::TRequest request;
  ASSERT_EQ(reader.Read(request), sb::host::ReadStatus::kOk);
  const Json::Value& value = request.value();
  ASSERT_FALSE(request.storage().empty());
  const char* begin = nullptr;
  const char* end = nullptr;
  ASSERT_TRUE(value["data"]["doc"].getString(&begin, &end));
  EXPECT_TRUE(request.storage().Holds(begin)) << "the document was copied";
  EXPECT_EQ(std::string(begin, end), doc);
  ASSERT_TRUE(value["id"].getString(&begin, &end));
  EXPECT_FALSE(request.storage().Holds(begin)) << "the id, which the reply keeps, refers into the frame";
  EXPECT_EQ(std::string(begin, end), id);
  EXPECT_EQ(value["data"]["options"]["mimeType"].asString(), "text");

  // A document with an escape goes to the reader, which copies it; the frame is given back at once.
  ASSERT_EQ(reader.Read(request), sb::host::ReadStatus::kOk);
  EXPECT_TRUE(request.storage().empty());
  EXPECT_EQ(request.value()["data"]["doc"].asString(), doc + "\n");
  EXPECT_EQ(reader.Read(request), sb::host::ReadStatus::kInputEnded);
  std::fclose(in);
}

}  // namespace
