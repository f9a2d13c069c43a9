// The host as a browser sees it, with a signing service that cannot be loaded: framing, exit
// codes, the reply envelope and the routing that needs no service.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/frames.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace {

using sb::test::Frame;
using sb::test::ParseFrames;

constexpr int kExitNoId = 255;       // exit(-1)
constexpr int kExitNoContext = 254;  // exit(-2)
constexpr int kExitInputEnded = 253; // exit(-3)
constexpr int kFailed = -2147467259;

const std::string kNeedContext = "Необходимо проинициализировать криптоконтекст";
const std::string kNoLibrary = "Не удалось подключиться к библиотеке";
const std::string kBroken = "Не удалось разобрать текст запроса";

class HostSpine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's registration of the service wins over any system-wide one; its library does not
    // exist, so the connection fails as for a service that is not installed.
    const auto dir = std::filesystem::u8path(config_.path()) / "signbridge" / "components";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "TarvServiceLibrary.TarvService.json")
        << R"({"progId":"TarvServiceLibrary.TarvService","clsid":"{00000000-0000-0000-0000-00000000BAD0}",)"
        << R"("library":"/nonexistent/libservice.so"})";
  }

  sb::test::ProcessResult Run(const std::string& input, std::vector<std::string> extra_args = {}) {
    std::vector<std::string> argv{SB_HOST_PATH};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    return sb::test::RunProcess(argv, input, {{"XDG_CONFIG_HOME", config_.path()}, {"HOME", config_.path()}});
  }
  sb::test::TempDir config_;
};

TEST_F(HostSpine, FramingFailuresEndWithoutReply) {
  const struct {
    const char* name;
    std::string input;
    int exit_code;
  } cases[] = {
      {"no input", "", kExitInputEnded},
      {"one length byte", std::string("\x05", 1), kExitInputEnded},
      {"three length bytes", std::string("\x05\x00\x00", 3), kExitInputEnded},
      {"text shorter than its length", std::string("\x40\x00\x00\x00{\"id\":1,\"context\":1}", 25), kExitInputEnded},
      {"empty text", Frame(""), kExitNoId},
      {"only id", Frame(R"({"id":1})"), kExitNoContext},
      {"only context", Frame(R"({"context":1})"), kExitNoId},
      {"array", Frame(R"([{"id":1,"context":1}])"), kExitNoId},
      {"number", Frame("17"), kExitNoId},
      {"string", Frame(R"("id")"), kExitNoId},
      {"not JSON", Frame("hello"), kExitNoId},
      {"deep nesting", Frame(std::string(100000, '[')), kExitNoId},
      {"second frame cut after a good first one",
       Frame(R"({"id":1,"context":1,"method":"CreateXmlCryptoContext"})").substr(0, 10), kExitInputEnded},
  };
  for (const auto& c : cases) {
    const auto result = Run(c.input);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
  }
}

TEST_F(HostSpine, RefusedFirstRequestIsAnsweredThenTheHostStopsReading) {
  // Exact bytes of the reply; further frames on the input are never read.
  const std::string input = Frame(R"({"id":7,"context":"c","method":"SignDocument","data":{"doc":"x"}})") +
                            Frame(R"({"id":8,"context":"c","method":"CloseCryptoContext"})") + Frame("garbage");
  const auto result = Run(input);
  EXPECT_EQ(result.exit_code, 0);
  const auto replies = ParseFrames(result.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["id"].asInt(), 7);
  EXPECT_EQ(replies[0]["context"].asString(), "c");
  EXPECT_EQ(replies[0]["data"]["result"].asInt(), kFailed);
  EXPECT_EQ(replies[0]["data"]["error"].asString(), kNeedContext);
  EXPECT_EQ(replies[0]["data"].size(), 2u);
  // Compact, members sorted, no trailing line feed, length prefix matches.
  const std::string text = result.out.substr(4);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_LT(text.find("\"context\""), text.find("\"data\""));
  EXPECT_LT(text.find("\"data\""), text.find("\"id\""));
}

TEST_F(HostSpine, RequestsBeforeAContextExist) {
  const struct {
    const char* request;
    std::string error;
  } cases[] = {
      {R"({"id":1,"context":"c"})", kNeedContext},
      {R"({"id":1,"context":"c","method":""})", kNeedContext},
      {R"({"id":1,"context":"c","method":"createxmlcryptocontext"})", kNeedContext},
      {R"({"id":1,"context":"c","method":"CloseCryptoContext"})", kNeedContext},
      {R"({"id":1,"context":"c","method":"CreateXmlCryptoContext"})", kNoLibrary},
      {R"({"id":1,"context":"c","method":"CreateBinaryBase64CryptoContext"})", kNoLibrary},
      {R"({"id":1,"context":"c","method":"CreateBinaryBase64CryptoContext","data":{"options":"not read"}})", kNoLibrary},
  };
  for (const auto& c : cases) {
    const auto result = Run(Frame(c.request) + Frame(c.request));
    EXPECT_EQ(result.exit_code, 0) << c.request;
    const auto replies = ParseFrames(result.out);
    ASSERT_EQ(replies.size(), 1u) << c.request;
    EXPECT_EQ(replies[0]["data"]["error"].asString(), c.error) << c.request;
    EXPECT_EQ(replies[0]["data"]["result"].asInt(), kFailed) << c.request;
  }
}

TEST_F(HostSpine, EnvelopeIsEchoedWhateverItsTypes) {
  const std::string request =
      R"({"id":{"n":[1,2]},"context":["Контекст ☃",null,true],"method":"SignHashDocument"})";
  const auto result = Run(Frame(request), {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"});
  EXPECT_EQ(result.exit_code, 0);
  const auto replies = ParseFrames(result.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["id"]["n"][1].asInt(), 2);
  EXPECT_EQ(replies[0]["context"][0].asString(), "Контекст ☃");
  EXPECT_TRUE(replies[0]["context"][1].isNull());
  EXPECT_TRUE(replies[0]["context"][2].asBool());
}

TEST_F(HostSpine, ArgumentsOfEveryLauncherChangeNothing) {
  // Chromium passes the extension's origin; Firefox, and the desktop portal or the native messaging
  // proxy for a Snap or Flatpak Firefox, the manifest's path and the add-on ID; the portal of older
  // releases nothing at all. The host answers alike, byte for byte.
  const std::string input = Frame(R"({"id":1,"context":"c","method":"CreateBinaryBase64CryptoContext"})") +
                            Frame(R"({"id":2,"context":"c","method":"CloseCryptoContext"})");
  const std::vector<std::vector<std::string>> launchers = {
      {},
      {"chrome-extension://gpmaflfgdhjfkiicfolfkfekkaigncoj/"},
      {"/usr/lib/mozilla/native-messaging-hosts/org.signbridge.host.json", "extension@signbridge.org"},
      {"/home/user/.mozilla/native-messaging-hosts/org.signbridge.host.json", "extension@signbridge.org", "--help"},
  };
  const auto expected = Run(input);
  ASSERT_EQ(ParseFrames(expected.out).size(), 1u) << "the refused first request is answered, then the host stops";
  for (const auto& args : launchers) {
    const auto result = Run(input, args);
    EXPECT_EQ(result.exit_code, expected.exit_code) << args.size();
    EXPECT_EQ(result.out, expected.out) << args.size();
  }
}

TEST_F(HostSpine, CommentsAreSkippedAndBrokenTextsRefused) {
  // Comments are skipped; a text that breaks off after "id" and "context" is answered with its own
  // failure (as far as "id" and "context" were read), and the host stops, as for any refused first
  // request.
  const std::string commented = "/* request */ {\"id\": 3, // the id\n \"context\": \"x\", \"method\": \"Nope\"}";
  const std::string broken = R"({"id":4,"context":"y","method":"CreateXmlCryptoContext","data":{"doc":)";
  const std::string again = R"({"id":5,"context":"y","method":"CreateXmlCryptoContext"})";
  const struct {
    const std::string& text;
    int id;
    const char* context;
    const std::string& error;
  } cases[] = {{commented, 3, "x", kNeedContext}, {broken, 4, "y", kBroken}};
  for (const auto& c : cases) {
    const auto result = Run(Frame(c.text) + Frame(again));
    EXPECT_EQ(result.exit_code, 0) << c.text;
    const auto replies = ParseFrames(result.out);
    ASSERT_EQ(replies.size(), 1u) << c.text;
    EXPECT_EQ(replies[0]["id"].asInt(), c.id);
    EXPECT_EQ(replies[0]["context"].asString(), c.context) << c.text;
    EXPECT_EQ(replies[0]["data"]["result"].asInt(), kFailed);
    EXPECT_EQ(replies[0]["data"]["error"].asString(), c.error);
  }
}

TEST_F(HostSpine, LibraryErrorIsAnsweredAndTheHostKeepsItsState) {
  // A "method" of the wrong type raises the JSON library's error: it becomes the error text, the
  // host does not stop, and the next request is served from the same state.
  const std::string input = Frame(R"({"id":1,"context":"c","method":{"a":1}})") +
                            Frame(R"({"id":2,"context":"c","method":"CreateXmlCryptoContext"})");
  const auto result = Run(input);
  EXPECT_EQ(result.exit_code, 0);
  const auto replies = ParseFrames(result.out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["data"]["result"].asInt(), kFailed);
  EXPECT_NE(replies[0]["data"]["error"].asString().find("convert"), std::string::npos)
      << replies[0]["data"]["error"].asString();
  EXPECT_EQ(replies[1]["id"].asInt(), 2);
  EXPECT_EQ(replies[1]["data"]["error"].asString(), kNoLibrary);
}

}  // namespace
