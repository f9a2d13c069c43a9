// The host with a signing service: the real host binary talks to the emulated service, registered
// in a private configuration folder. Each case checks the replies and the service's journal of
// calls (every argument exactly as the service received it).

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/emulator_registration.h"
#include "testing/frames.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kFailed = -2147467259;
constexpr char kSignature[] = "RU1VTEFURUQtU0lHTkFUVVJF";  // the emulator's default signature

const std::string kNoLibrary = "Не удалось подключиться к библиотеке";
const std::string kNoContextMade = "Не удалось создать XML контекст";
const std::string kNotInitialised = "Криптоконтекст не проинициализирован";
const std::string kNotSupported = "Метод не поддерживается";
const std::string kNoDocument = "В запросе отсутствует документ";
const std::string kNoXslt = "В запросе отсутствует XSLT-схема";
const std::string kBadSignature = "Подпись неверна";

const std::string kCreateBinary = R"({"id":1,"context":"c","method":"CreateBinaryBase64CryptoContext"})";
const std::string kCreateXml = R"({"id":1,"context":"c","method":"CreateXmlCryptoContext"})";
const std::string kClose = R"({"id":9,"context":"c","method":"CloseCryptoContext"})";

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
  return value;
}

// A request: `method` with "data" given as JSON text (or none).
std::string Request(const std::string& method, const std::string& data = "") {
  return R"({"id":5,"context":"c","method":")" + method + "\"" + (data.empty() ? "" : ",\"data\":" + data) + "}";
}

// The four parameter calls a signing operation makes on `object`.
std::vector<std::string> Parameters(const std::string& object, const std::string& show = "TRUE",
                                    const std::string& title = "", const std::string& name = "",
                                    const std::string& position = "") {
  return {object + ".SetParameter(ShowOperationResult, " + show + ")",
          object + ".SetParameter(TarvTitleDocument, " + title + ")",
          object + ".SetParameter(TarvOwnerCertificateName, " + name + ")",
          object + ".SetParameter(TarvOwnerCertificatePosition, " + position + ")"};
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Session {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::vector<Json::Value> replies;
  std::vector<Json::Value> journal;
  // The journal in short: "object.Method(arg, arg, ...)", texts as UTF-8, the flag as a number.
  std::vector<std::string> calls;

  const Json::Value& Data(std::size_t i) const { return replies.at(i)["data"]; }
  // The journal record of the n-th call of `method`.
  const Json::Value& Call(const std::string& method, int n = 0) const {
    for (const auto& r : journal) {
      if (r["method"].asString() == method && n-- == 0) return r;
    }
    static const Json::Value none;
    ADD_FAILURE() << "no call of " << method;
    return none;
  }
};

std::vector<std::uint32_t> Units(const Json::Value& arg) {
  std::vector<std::uint32_t> units;
  for (const auto& u : arg["units"]) units.push_back(u.asUInt());
  return units;
}

constexpr char kServiceProgId[] = "TarvServiceLibrary.TarvService";

class HostService : public ::testing::Test {
 protected:
  void SetUp() override { sb::test::UseRegistryRoot(config_.path()); }
  void TearDown() override { sb::test::UnregisterEmulator(kServiceProgId); }

  // Registers the emulator as the signing service with `script` (JSON text); with `library`, the
  // registration names that library instead. On Linux the user's entry is found first, so a
  // system-wide registration on the machine does not matter.
  void Register(const std::string& script = "{}", const std::string& library = {}) {
    Json::Value settings;
    settings["script"] = ParseJson(script);
    settings["journal"] = journal_;
    ASSERT_TRUE(sb::test::RegisterEmulator(SB_EMULATOR_LIBRARY, kServiceProgId,
                                                     "{6C0D0E3F-41A2-4B5C-9D8E-7F6A5B4C3D2E}", settings, library));
  }

  Session Run(const std::vector<std::string>& requests, std::map<std::string, std::string> env = {}) {
    std::filesystem::remove(journal_);
    env["XDG_CONFIG_HOME"] = config_.path();
    env["HOME"] = config_.path();
    const auto result = sb::test::RunProcess({SB_HOST_PATH}, Input(requests), env);
    Session s;
    s.exit_code = result.exit_code;
    s.out = result.out;
    s.err = result.err;
    s.replies = sb::test::ParseFrames(result.out);
    ReadJournal(s);
    return s;
  }

  // The host with nobody reading its replies any more.
  Session RunWithOutputClosed(const std::vector<std::string>& requests) {
    std::filesystem::remove(journal_);
    Session s;
    s.exit_code = sb::test::RunWithOutputClosed({SB_HOST_PATH}, Input(requests),
                                                {{"XDG_CONFIG_HOME", config_.path()}, {"HOME", config_.path()}});
    ReadJournal(s);
    return s;
  }

  static std::string Input(const std::vector<std::string>& requests) {
    std::string input;
    for (const auto& r : requests) input += sb::test::Frame(r);
    return input;
  }

  void ReadJournal(Session& s) const {
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);) {
      s.journal.push_back(ParseJson(line));
      const Json::Value& r = s.journal.back();
      std::string call = r["object"].asString() + "." + r["method"].asString() + "(";
      for (Json::ArrayIndex i = 0; i < r["args"].size(); ++i) {
        const Json::Value& arg = r["args"][i];
        call += (i > 0 ? ", " : "") + (arg.isMember("value") ? arg["value"].asString() : arg["text"].asString());
      }
      s.calls.push_back(call + ")");
    }
  }

  sb::test::TempDir config_;
  std::string journal_ = config_.path() + "/journal.jsonl";
};

TEST_F(HostService, EveryMethodMakesExactlyItsServiceCalls) {
  Register();
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    std::vector<std::string> calls;
    Json::Value last_data;  // "data" of the reply before the final close; null: only "result" 0 checked
  };
  const Case cases[] = {
      {"binary document with every option",
       {kCreateBinary,
        Request("SignDocument", R"({"doc":"ZG9j","options":{"mimeType":"application/pdf","signedAttributes":"sa",
            "unsignedAttributes":"ua","certificate":"Q0VSVA==","needVisualize":false,"showResult":false,
            "documentTitle":"T","ownerCertificateName":"N","ownerCertificatePosition":"P"}})"),
        kClose},
       Concat({{"service.Connect()", "service.CreateBinaryContext()"},
               Parameters("binary-1", "FALSE", "T", "N", "P"),
               {"binary-1.SignData(ZG9j, application/pdf, sa, ua, 0)",
                std::string("binary-1.VerifyData(ZG9j, application/pdf, ") + kSignature + ", Q0VSVA==, 0)",
                "binary-1.CloseContext()"}}),
       {}},
      {"binary document with defaults: no verification without a certificate",
       {kCreateBinary, Request("SignDocument", R"({"doc":"ZG9j"})"), kClose},
       Concat({{"service.Connect()", "service.CreateBinaryContext()"},
               Parameters("binary-1"),
               {"binary-1.SignData(ZG9j, text, , , 1)", "binary-1.CloseContext()"}}),
       {}},
      {"hash with a certificate",
       {kCreateBinary,
        Request("SignHashDocument", R"({"hash":"aGFzaA==","options":{"mimeType":"m","signedAttributes":"sa",
            "unsignedAttributes":"ua","certificate":"","needVisualize":false}})"),
        kClose},
       Concat({{"service.Connect()", "service.CreateBinaryContext()"},
               Parameters("binary-1"),
               {"binary-1.SignHash(aGFzaA==, m, sa, ua)",
                std::string("binary-1.VerifyHash(aGFzaA==, ") + kSignature + ", )", "binary-1.CloseContext()"}}),
       ParseJson(std::string(R"({"result":0,"signature":")") + kSignature + "\"}")},
      {"hash with defaults",
       {kCreateBinary, Request("SignHashDocument", R"({"hash":"aGFzaA=="})"), kClose},
       Concat({{"service.Connect()", "service.CreateBinaryContext()"},
               Parameters("binary-1"),
               {"binary-1.SignHash(aGFzaA==, text, , )", "binary-1.CloseContext()"}}),
       {}},
      {"XML document with every option; URIs outside \"options\" are ignored",
       {kCreateXml,
        Request("SignDocumentWithTransform",
                R"({"doc":"<d/>","xslt":"<x/>","elementUri":"ignored","options":{"elementUri":"#e","xsltUri":"u",
            "signedProperties":"sp","unsignedProperties":"up","propertiesNamespaceRef":"ns",
            "propertiesNamespacePrefix":"p","certificate":"C"}})"),
        kClose},
       Concat({{"service.Connect()", "service.CreateXmlContext()"},
               Parameters("xml-1"),
               {"xml-1.SignXml(<d/>, #e, <x/>, u, sp, up, ns, p, 1)",
                std::string("xml-1.VerifyXml(<d/>, <x/>, ") + kSignature + ", C, 1)", "xml-1.CloseContext()"}}),
       ParseJson(std::string(R"({"result":0,"signature":")") + kSignature + "\"}")},
      {"XML document with defaults; numbers are taken as text",
       {kCreateXml, Request("SignDocumentWithTransform", R"({"doc":12,"xslt":true})"), kClose},
       Concat({{"service.Connect()", "service.CreateXmlContext()"},
               Parameters("xml-1"),
               {"xml-1.SignXml(12, , true, , , , , , 1)", "xml-1.CloseContext()"}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Session s = Run(c.requests);
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_EQ(s.calls, c.calls);
    ASSERT_EQ(s.replies.size(), 3u);
    // Create and close answer with nothing but "result" 0.
    EXPECT_EQ(s.Data(0), ParseJson(R"({"result":0})"));
    EXPECT_EQ(s.Data(2), ParseJson(R"({"result":0})"));
    EXPECT_EQ(s.Data(1)["result"].asInt(), 0);
    EXPECT_EQ(s.Data(1)["signature"].asString(), kSignature);
    if (!c.last_data.isNull()) {
      EXPECT_EQ(s.Data(1), c.last_data);
    }
    EXPECT_EQ(s.replies[1]["id"].asInt(), 5);
  }
}

TEST_F(HostService, ErrorTexts) {
  struct Case {
    const char* name;
    const char* script;  // null: the library is missing; empty: the entry is malformed
    std::vector<std::string> requests;
    std::string error;             // of the last reply
    bool stops;                    // the host ends after the last reply
    std::vector<std::string> tail;  // the last service calls (empty: not checked)
  };
  const Case cases[] = {
      // The user's entry wins over any system-wide one, so these stay independent of the machine.
      {"registered library missing", nullptr, {kCreateXml}, kNoLibrary, true, {}},
      {"registry entry malformed", "", {kCreateBinary}, kNoLibrary, true, {}},
      {"service refuses to be created", R"({"Connect":{"hresult":"0x80070005"}})", {kCreateBinary}, kNoLibrary,
       true, {"service.Connect()"}},
      {"no XML context made", R"({"CreateXmlContext":{"context":null}})", {kCreateXml}, kNoContextMade, true,
       {"service.CreateXmlContext()"}},
      {"no binary context made: the same text", R"({"CreateBinaryContext":{"context":null}})", {kCreateBinary},
       kNoContextMade, true, {"service.CreateBinaryContext()"}},
      {"second create", "{}", {kCreateXml, kCreateBinary}, kNotSupported, false, {"service.CreateXmlContext()"}},
      {"unknown method", "{}", {kCreateXml, Request("Sign")}, kNotSupported, false, {}},
      {"binary signing in an XML context", "{}", {kCreateXml, Request("SignDocument", R"({"doc":"d"})")},
       kNotInitialised, false, {"service.CreateXmlContext()"}},
      {"hash signing in an XML context", "{}", {kCreateXml, Request("SignHashDocument", R"({"hash":"h"})")},
       kNotInitialised, false, {"service.CreateXmlContext()"}},
      {"XML signing in a binary context", "{}",
       {kCreateBinary, Request("SignDocumentWithTransform", R"({"doc":"d","xslt":"x"})")}, kNotInitialised, false,
       {"service.CreateBinaryContext()"}},
      {"binary document missing", "{}", {kCreateBinary, Request("SignDocument", R"({"hash":"h"})")}, kNoDocument,
       false, {"service.CreateBinaryContext()"}},
      {"hash missing, a document is not enough", "{}",
       {kCreateBinary, Request("SignHashDocument", R"({"doc":"d"})")}, kNoDocument, false,
       {"service.CreateBinaryContext()"}},
      {"XML document missing", "{}", {kCreateXml, Request("SignDocumentWithTransform", R"({"xslt":"x"})")},
       kNoDocument, false, {"service.CreateXmlContext()"}},
      {"both missing: the document is named", "{}", {kCreateXml, Request("SignDocumentWithTransform", "{}")},
       kNoDocument, false, {}},
      {"XSLT missing", "{}", {kCreateXml, Request("SignDocumentWithTransform", R"({"doc":"d"})")}, kNoXslt, false,
       {"service.CreateXmlContext()"}},
      {"wrong JSON type of the document", "{}", {kCreateBinary, Request("SignDocument", R"({"doc":[1]})")},
       "Type is not convertible to string", false, {"service.CreateBinaryContext()"}},
      {"COM error with description", R"({"SignData":{"hresult":"0x80090016","description":"Ключ не найден"}})",
       {kCreateBinary, Request("SignDocument", R"({"doc":"d"})")}, "COM ERROR: Ключ не найден", false,
       {"binary-1.SignData(d, text, , , 1)"}},
      {"COM error without description", R"({"SignHash":{"hresult":-2147467259}})",
       {kCreateBinary, Request("SignHashDocument", R"({"hash":"h"})")}, "COM ERROR: ", false,
       {"binary-1.SignHash(h, text, , )"}},
      {"COM error in verification", R"({"VerifyXml":{"hresult":"0x8000FFFF","description":"v"}})",
       {kCreateXml, Request("SignDocumentWithTransform", R"({"doc":"d","xslt":"x","options":{"certificate":"c"}})")},
       "COM ERROR: v", false, {std::string("xml-1.VerifyXml(d, x, ") + kSignature + ", c, 1)"}},
      {"COM error creating a context: the host keeps serving",
       R"({"CreateBinaryContext":{"hresult":"0x80004005","description":"нет токена"}})", {kCreateBinary},
       "COM ERROR: нет токена", false, {"service.CreateBinaryContext()"}},
      {"failing SetParameter: nothing is signed", R"({"SetParameter":[{},{"hresult":"0x80070057","description":"p"}]})",
       {kCreateBinary, Request("SignDocument", R"({"doc":"d"})")}, "COM ERROR: p", false,
       {"binary-1.SetParameter(ShowOperationResult, TRUE)", "binary-1.SetParameter(TarvTitleDocument, )"}},
      {"failing CloseContext: the host keeps serving", R"({"CloseContext":{"hresult":"0x80004005"}})",
       {kCreateXml, kClose}, "COM ERROR: ", false, {"xml-1.CloseContext()"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script == nullptr) {
      Register("{}", "/nonexistent/libservice.so");
    } else if (*c.script == '\0') {
      Register();
      sb::test::CorruptRegistration(kServiceProgId);
    } else {
      Register(c.script);
    }
    const Session s = Run(c.requests);
    ASSERT_EQ(s.replies.size(), c.requests.size());
    const Json::Value& data = s.replies.back()["data"];
    EXPECT_EQ(data["result"].asInt(), kFailed);
    EXPECT_EQ(data["error"].asString(), c.error);
    EXPECT_FALSE(data.isMember("signature"));
    // The host ends after the last reply (exit 0), or keeps reading: then the input ended first.
    EXPECT_EQ(s.exit_code, c.stops ? 0 : 253);
    if (!c.tail.empty()) {
      ASSERT_GE(s.calls.size(), c.tail.size());
      EXPECT_EQ(std::vector<std::string>(s.calls.end() - static_cast<long>(c.tail.size()), s.calls.end()), c.tail);
    }
  }
}

TEST_F(HostService, StateSurvivesComErrorsOutsideTheSigningOperations) {
  // A failed create leaves the host waiting for a context; a failed close keeps the context open.
  Register(R"({"CreateBinaryContext":[{"hresult":"0x80004005"},{}], "CloseContext":[{"hresult":"0x80004005"},{}],
               "SetParameter":[{"hresult":"0x80004005"},{}]})");
  const Session s = Run({kCreateBinary, kCreateBinary, Request("SignHashDocument", R"({"hash":"h"})"),
                         Request("SignHashDocument", R"({"hash":"h"})"), kClose, kClose, kCreateBinary});
  ASSERT_EQ(s.replies.size(), 6u);
  const std::vector<std::string> errors = {"COM ERROR: ", "", "COM ERROR: ", "", "COM ERROR: ", ""};
  for (std::size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.Data(i)["error"].asString(), errors[i]);
    EXPECT_EQ(s.Data(i)["result"].asInt(), errors[i].empty() ? 0 : kFailed);
  }
  EXPECT_EQ(s.Data(3)["signature"].asString(), kSignature);
  EXPECT_EQ(s.exit_code, 0);  // the second close stopped the host; the last request was never read
  EXPECT_EQ(s.calls.back(), "binary-1.CloseContext()");
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "binary-1.CloseContext()"), 2);
}

TEST_F(HostService, VerdictsOtherThanMinusOneAreInvalidSignatures) {
  const struct {
    int verdict;
    bool valid;
  } verdicts[] = {{-1, true}, {0, false}, {1, false}, {32767, false}};
  const struct {
    const char* method;
    const char* verify;
    const std::string& create;
    const char* data;
  } operations[] = {
      {"SignDocument", "VerifyData", kCreateBinary, R"({"doc":"d","options":{"certificate":"c"}})"},
      {"SignHashDocument", "VerifyHash", kCreateBinary, R"({"hash":"h","options":{"certificate":"c"}})"},
      {"SignDocumentWithTransform", "VerifyXml", kCreateXml, R"({"doc":"d","xslt":"x","options":{"certificate":"c"}})"},
  };
  for (const auto& op : operations) {
    for (const auto& v : verdicts) {
      SCOPED_TRACE(std::string(op.method) + " verdict " + std::to_string(v.verdict));
      Register(std::string(R"({")") + op.verify + R"(":{"verdict":)" + std::to_string(v.verdict) + "}}");
      const Session s = Run({op.create, Request(op.method, op.data), kClose});
      ASSERT_EQ(s.replies.size(), 3u);
      const Json::Value& data = s.Data(1);
      EXPECT_EQ(s.Call(op.verify)["verdict"].asInt(), v.verdict);
      if (v.valid) {
        EXPECT_EQ(data["result"].asInt(), 0);
        EXPECT_EQ(data["signature"].asString(), kSignature);
        EXPECT_FALSE(data.isMember("error"));
      } else {
        EXPECT_EQ(data["result"].asInt(), kFailed);
        EXPECT_EQ(data["error"].asString(), kBadSignature);
        EXPECT_FALSE(data.isMember("signature"));
        EXPECT_FALSE(data.isMember("tverify"));
        EXPECT_FALSE(data.isMember("tall"));
      }
      EXPECT_EQ(s.exit_code, 0);  // the context stayed open and was closed
    }
  }
}

TEST_F(HostService, OptionsAreTakenAfreshFromEveryRequest) {
  Register();
  const Session s = Run({
      kCreateBinary,
      Request("SignHashDocument", R"({"hash":"h","options":{"showResult":false,"documentTitle":"T1",
          "ownerCertificateName":"N1","ownerCertificatePosition":"P1"}})"),
      Request("SignHashDocument", R"({"hash":"h"})"),  // no "options": every option back to its default
      Request("SignHashDocument", R"({"hash":"h","options":{"showResult":0}})"),
      Request("SignHashDocument", R"({"hash":"h","options":{"showResult":2}})"),
      Request("SignHashDocument", R"({"hash":"h","options":{"showResult":null}})"),
      Request("SignHashDocument", R"({"hash":"h","options":{"showResult":"false"}})"),
      Request("SignHashDocument", R"({"hash":"h","options":"text"})"),
      Request("CloseCryptoContext", R"({"options":{"needVisualize":"yes"}})"),
      kClose,
  });
  ASSERT_EQ(s.replies.size(), 10u);
  const std::vector<std::string> expected = Concat({
      {"service.Connect()", "service.CreateBinaryContext()"},
      Parameters("binary-1", "FALSE", "T1", "N1", "P1"), {"binary-1.SignHash(h, text, , )"},
      Parameters("binary-1", "TRUE"), {"binary-1.SignHash(h, text, , )"},
      Parameters("binary-1", "FALSE"), {"binary-1.SignHash(h, text, , )"},
      Parameters("binary-1", "TRUE"), {"binary-1.SignHash(h, text, , )"},
      Parameters("binary-1", "FALSE"), {"binary-1.SignHash(h, text, , )"},
      // "showResult": "false", "options": "text" and the bad close reach no service call.
      {"binary-1.CloseContext()"},
  });
  EXPECT_EQ(s.calls, expected);
  for (const std::size_t i : {6, 7, 8}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.Data(i)["result"].asInt(), kFailed);
    EXPECT_FALSE(s.Data(i)["error"].asString().empty());
    EXPECT_EQ(s.Data(i)["error"].asString().find("COM ERROR"), std::string::npos);
  }
  EXPECT_EQ(s.Data(9), ParseJson(R"({"result":0})"));
  EXPECT_EQ(s.exit_code, 0);
}

TEST_F(HostService, OptionTextsAreUtf8AndRequestTextsAnsi) {
  Register(R"({"SignData":{"signature":{"echo":"doc"}}})");
  // "а" is D0 B0 in UTF-8: as Windows-1251 that is "Р°" (U+0420 U+00B0).
  const Session s = Run({
      kCreateBinary,
      Request("SignDocument", R"({"doc":"а","options":{"documentTitle":"Договор №1 😀","ownerCertificateName":"a\u0000b",
          "mimeType":"тип"}})"),
      kClose,
  });
  ASSERT_EQ(s.replies.size(), 3u);
  const Json::Value& title = s.Call("SetParameter", 1)["args"][1];
  EXPECT_EQ(title["text"].asString(), "Договор №1 😀");
  EXPECT_EQ(Units(title), (std::vector<std::uint32_t>{0x414, 0x43E, 0x433, 0x43E, 0x432, 0x43E, 0x440, 0x20, 0x2116,
                                                      0x31, 0x20, 0xD83D, 0xDE00}));
  // Option values keep their full length, zero included.
  EXPECT_EQ(Units(s.Call("SetParameter", 2)["args"][1]), (std::vector<std::uint32_t>{0x61, 0, 0x62}));
  const Json::Value& sign = s.Call("SignData");
  EXPECT_EQ(Units(sign["args"][0]), (std::vector<std::uint32_t>{0x420, 0xB0}));
  EXPECT_EQ(Units(sign["args"][1]), (std::vector<std::uint32_t>{0x421, 0x201A, 0x420, 0x451, 0x420, 0x457}));  // "тип"
  // The signature goes back as UTF-8: the echo is the text the service received.
  EXPECT_EQ(s.Data(1)["signature"].asString(), "Р°");
}

// A request text reaches the service whole or not at all: one with a zero character would arrive
// cut short at it, so the request is refused before any service call, and the host keeps serving.
TEST_F(HostService, RequestTextsWithAZeroCharacterAreRefused) {
  Register();
  const std::string refused = "Текст запроса содержит нулевой символ: ";
  const struct {
    const std::string& create;
    std::string request;
    const char* member;
  } cases[] = {
      {kCreateBinary, Request("SignDocument", R"({"doc":"ab\u0000cd"})"), "doc"},
      {kCreateBinary, Request("SignHashDocument", R"({"hash":"\u0000"})"), "hash"},
      {kCreateXml, Request("SignDocumentWithTransform", R"({"doc":"<d/>","xslt":"<x/>\u0000<y/>"})"), "xslt"},
      {kCreateXml, Request("SignDocumentWithTransform", R"({"doc":"<d/>","xslt":"<x/>","options":{"elementUri":"#a\u0000"}})"),
       "elementUri"},
      {kCreateBinary, Request("SignDocument", R"({"doc":"d","options":{"signedAttributes":"x\u0000y"}})"),
       "signedAttributes"},
      {kCreateBinary, Request("SignHashDocument", R"({"hash":"h","options":{"mimeType":"text\u0000/xml"}})"),
       "mimeType"},
      // The certificate is read before signing: nothing is signed that could not be verified.
      {kCreateBinary, Request("SignDocument", R"({"doc":"d","options":{"certificate":"C\u0000"}})"), "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    std::string clean = c.request;
    clean.erase(clean.find("\\u0000"), 6);
    const Session s = Run({c.create, c.request, clean, kClose});
    ASSERT_EQ(s.replies.size(), 4u);
    EXPECT_EQ(s.Data(1), ParseJson(R"({"result":-2147467259,"error":")" + refused + c.member + "\"}"));
    EXPECT_EQ(s.Data(2)["result"].asInt(), 0);
    // The refused request reached no service call: the calls are those of the clean one alone.
    EXPECT_EQ(s.calls, Run({c.create, clean, kClose}).calls);
    EXPECT_EQ(s.exit_code, 0);
  }
}

// A request text that does not parse whole is never acted on. The reader has filled in the
// page's own members when it meets the fault, but not the origin the browser extension writes
// after them: such a request would reach the service as one that did not come through the
// extension. It is answered with a failure, nothing of it reaches the service, and the host stops
// before a context exists or keeps serving after.
TEST_F(HostService, BrokenRequestTextsNeverReachTheService) {
  Register();
  const std::string broken_error = "Не удалось разобрать текст запроса";
  const std::string head = R"({"id":5,"context":"c","method":"SignDocument","data":{"doc":"ZG9j","options":{)"
                           R"("documentTitle":"T","needVisualize":false,)";
  const std::string origin = R"("origin":"https://sign.example.org"}}})";
  const std::string long_head = R"({"id":5,"context":"c","method":"SignDocument","data":{"doc":")" +
                                std::string(100 << 10, 'A') + R"(","options":{"documentTitle":"T",)";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a lone surrogate after the page's members", head + R"("note":"\ud800",)" + origin},
      {"nesting deeper than the reader allows",
       head + R"("x":)" + std::string(1500, '[') + std::string(1500, ']') + "," + origin},
      {"garbage after the request", head + origin + R"(,"options":{}})"},
      {"cut before the origin", head},
      {"a frame of more than 64 KiB with a lone surrogate", long_head + R"("note":"\ud800",)" + origin},
      {"a frame of more than 64 KiB, cut", long_head},
  };
  // The whole request, for comparison: it does reach the service, origin and all.
  const Session whole = Run({kCreateBinary, head + origin, kClose});
  ASSERT_EQ(whole.replies.size(), 3u);
  EXPECT_EQ(whole.Data(1)["result"].asInt(), 0);
  EXPECT_NE(std::find(whole.calls.begin(), whole.calls.end(), "binary-1.SignData(ZG9j, text, , , 0)"),
            whole.calls.end());
  const std::vector<std::string> untouched = {"service.Connect()", "service.CreateBinaryContext()",
                                              "binary-1.CloseContext()"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Session s = Run({kCreateBinary, c.text, kClose});
    ASSERT_EQ(s.replies.size(), 3u);
    EXPECT_EQ(s.replies[1]["id"].asInt(), 5);
    EXPECT_EQ(s.replies[1]["context"].asString(), "c");
    EXPECT_EQ(s.Data(1), ParseJson(R"({"result":-2147467259,"error":")" + broken_error + "\"}"));
    EXPECT_EQ(s.Data(2)["result"].asInt(), 0);
    EXPECT_EQ(s.calls, untouched);
    EXPECT_EQ(s.exit_code, 0);
  }
  // Before a context: answered, and the host stops without reading on.
  const Session first = Run({R"({"id":1,"context":"c","method":"CreateBinaryBase64CryptoContext","data":{"options":{)"
                             R"("note":"\ud800","origin":"https://sign.example.org"}}})",
                             kCreateBinary});
  ASSERT_EQ(first.replies.size(), 1u);
  EXPECT_EQ(first.Data(0)["error"].asString(), broken_error);
  EXPECT_EQ(first.calls, std::vector<std::string>{"service.Connect()"});
  EXPECT_EQ(first.exit_code, 0);
}

// The signature goes back as UTF-8 JSON, whole; an empty one or one with a zero character is the
// service's failure, not a success with nothing or a part of it.
TEST_F(HostService, SignaturesGoBackWholeAsUtf8) {
  const struct {
    const char* name;
    const char* signature;  // JSON text
    const char* error;      // null: success with the same text
  } cases[] = {
      {"Cyrillic subject in an XML signature", R"("<ds:X509SubjectName>CN=Иванов Иван, O=ООО «Ромашка»</ds:X509SubjectName>")",
       nullptr},
      {"characters beyond the basic plane", R"("подпись 😀")", nullptr},
      {"empty", R"("")", "Служба подписи вернула пустую подпись"},
      {"zero character", R"("MIIB\u0000AAAA")", "Служба подписи вернула подпись с нулевым символом"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = std::string("{\"signature\":") + c.signature + "}";
    Register(R"({"SignData":)" + signature + R"(,"SignHash":)" + signature + R"(,"SignXml":)" + signature + "}");
    const Session s = Run({kCreateBinary, Request("SignDocument", R"({"doc":"d","options":{"certificate":"c"}})"),
                           Request("SignHashDocument", R"({"hash":"h"})"), kClose});
    const Session x = Run({kCreateXml, Request("SignDocumentWithTransform", R"({"doc":"d","xslt":"x"})"), kClose});
    ASSERT_EQ(s.replies.size(), 4u);
    ASSERT_EQ(x.replies.size(), 3u);
    for (const Json::Value* data : {&s.Data(1), &s.Data(2), &x.Data(1)}) {
      if (c.error == nullptr) {
        EXPECT_EQ((*data)["result"].asInt(), 0);
        EXPECT_EQ((*data)["signature"], ParseJson(c.signature));
      } else {
        EXPECT_EQ((*data)["result"].asInt(), kFailed);
        EXPECT_EQ((*data)["error"].asString(), c.error);
        EXPECT_FALSE(data->isMember("signature"));
      }
    }
    // A signature that is not one is not verified either.
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "binary-1.VerifyData(d, text, " +
                                                            ParseJson(c.signature).asString() + ", c, 1)"),
              c.error == nullptr ? 1 : 0);
    if (c.error != nullptr) {
      EXPECT_FALSE(s.Data(1).isMember("tverify"));
    }
  }
}

TEST_F(HostService, NeedVisualizeIsTheFlagOfDocumentSigningOnly) {
  Register();
  for (const char* value : {"true", "false", "1", "0"}) {
    SCOPED_TRACE(value);
    const std::string options = std::string(R"("options":{"certificate":"c","needVisualize":)") + value + "}";
    const int flag = std::string(value) == "true" || std::string(value) == "1" ? 1 : 0;
    Session s = Run({kCreateBinary, Request("SignDocument", R"({"doc":"d",)" + options + "}"),
                     Request("SignHashDocument", R"({"hash":"h",)" + options + "}"), kClose});
    EXPECT_EQ(s.Call("SignData")["args"][4]["value"].asInt(), flag);
    EXPECT_EQ(s.Call("VerifyData")["args"][4]["value"].asInt(), flag);
    // The hash calls have no flag argument at all.
    EXPECT_EQ(s.Call("SignHash")["args"].size(), 4u);
    EXPECT_EQ(s.Call("VerifyHash")["args"].size(), 3u);
    s = Run({kCreateXml, Request("SignDocumentWithTransform", R"({"doc":"d","xslt":"x",)" + options + "}"), kClose});
    EXPECT_EQ(s.Call("SignXml")["args"][8]["value"].asInt(), flag);
    EXPECT_EQ(s.Call("VerifyXml")["args"][4]["value"].asInt(), flag);
  }
}

TEST_F(HostService, SignDocumentReportsPhaseTimesInSeconds) {
  Register(R"({"SignData":[{"delayMs":300},{"hresult":"0x80004005"},{}], "VerifyData":[{"delayMs":200},{"verdict":0}],
               "SignHash":{"delayMs":50}})");
  const Session s = Run({
      kCreateBinary,
      Request("SignDocument", R"({"doc":"d","options":{"certificate":"c"}})"),
      Request("SignDocument", R"({"doc":"d"})"),
      Request("SignDocument", R"({"doc":"d","options":{"certificate":"c"}})"),
      Request("SignHashDocument", R"({"hash":"h"})"),
      kClose,
  });
  ASSERT_EQ(s.replies.size(), 6u);
  const Json::Value& ok = s.Data(1);
  for (const char* key : {"tprepare", "tsign", "tverify", "tall"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(ok.isMember(key));
    EXPECT_TRUE(ok[key].isDouble());  // written as a real number, e.g. 0.0 or 0.301
    EXPECT_GE(ok[key].asDouble(), 0.0);
    EXPECT_LT(ok[key].asDouble(), 30.0);  // seconds, not milliseconds
  }
  EXPECT_GE(ok["tsign"].asDouble(), 0.3);
  EXPECT_GE(ok["tverify"].asDouble(), 0.2);
  EXPECT_GE(ok["tall"].asDouble() + 1e-9, ok["tsign"].asDouble() + ok["tverify"].asDouble());
  EXPECT_NE(s.out.find("\"tprepare\":0."), std::string::npos);

  // A failed signing call reports the preparation only; an invalid signature also the signing.
  const Json::Value& failed = s.Data(2);
  EXPECT_TRUE(failed.isMember("tprepare"));
  EXPECT_FALSE(failed.isMember("tsign"));
  const Json::Value& invalid = s.Data(3);
  EXPECT_EQ(invalid["error"].asString(), kBadSignature);
  EXPECT_TRUE(invalid.isMember("tprepare") && invalid.isMember("tsign"));
  EXPECT_FALSE(invalid.isMember("tverify") || invalid.isMember("tall"));
  // Hash signing reports no times.
  EXPECT_EQ(s.Data(4), ParseJson(std::string(R"({"result":0,"signature":")") + kSignature + "\"}"));
}

TEST_F(HostService, ReplyLargerThanOneMebibyte) {
  Register(R"({"SignHash":{"signature":{"repeat":"QUJD","count":300000}}})");
  const Session s = Run({kCreateBinary, Request("SignHashDocument", R"({"hash":"h"})"), kClose});
  ASSERT_EQ(s.replies.size(), 3u);
  const std::string signature = s.Data(1)["signature"].asString();
  ASSERT_EQ(signature.size(), 1200000u);
  EXPECT_EQ(signature.substr(0, 8), "QUJDQUJD");
  EXPECT_EQ(s.exit_code, 0);
}

// Standard input and output are binary streams: length bytes that a text stream would translate
// (0x0A, 0x0D) or take for the end of input (0x1A) pass unchanged both ways.
TEST_F(HostService, FrameLengthsWithLineEndAndEndOfFileBytes) {
  Register(R"({"SignData":{"signature":{"echo":"doc"}}})");
  constexpr std::size_t kLength = 0x000A0D1A;  // little-endian bytes 1A 0D 0A 00
  const std::string head = R"({"id":5,"context":"c","method":"SignDocument","data":{"doc":")";
  const std::string tail = R"("}})";
  const std::string doc(kLength - head.size() - tail.size(), 'x');
  const std::string request = head + doc + tail;
  ASSERT_EQ(sb::test::Frame(request).substr(0, 4), std::string("\x1A\x0D\x0A\x00", 4));
  const Session s = Run({kCreateBinary, request, kClose});
  ASSERT_EQ(s.replies.size(), 3u);
  EXPECT_EQ(s.Data(1)["result"].asInt(), 0);
  EXPECT_EQ(s.Data(1)["signature"].asString(), doc);
  EXPECT_EQ(s.Call("SignData")["args"][0]["units"].size(), doc.size());
  EXPECT_EQ(s.exit_code, 0);
}

// Standard output carries frames only: what a component prints there, while it is created or
// when it is called, goes to standard error instead of into the replies.
TEST_F(HostService, WhatTheServicePrintsNeverReachesTheReplies) {
  // The length bytes of a would-be frame, then text: stray bytes that ParseFrames would notice.
  Register(R"({"Connect":{"stdout":"connect: hello\n"},"CreateBinaryContext":{"stdout":"\u0002\u0000\u0000\u0000{}"},
               "SetParameter":{"stdout":"parameter "},"SignData":{"stdout":"signing\n"},
               "CloseContext":{"stdout":"closing"}})");
  const Session s = Run({kCreateBinary, Request("SignDocument", R"({"doc":"d"})"), kClose});
  ASSERT_EQ(s.replies.size(), 3u);  // ParseFrames fails the test on any stray byte
  EXPECT_EQ(s.Data(0), ParseJson(R"({"result":0})"));
  EXPECT_EQ(s.Data(1)["signature"].asString(), kSignature);
  EXPECT_EQ(s.Data(2), ParseJson(R"({"result":0})"));
  EXPECT_EQ(s.exit_code, 0);
  // Printed through the C library's stream and straight to the descriptor: twice each (a text
  // stream may have turned the line feeds into CR LF).
  for (const char* text : {"connect: hello", "signing", "closing"}) {
    SCOPED_TRACE(text);
    std::size_t count = 0;
    for (std::size_t at = s.err.find(text); at != std::string::npos; at = s.err.find(text, at + 1)) ++count;
    EXPECT_EQ(count, 2u);
  }
}

// A component whose code lets a C++ exception out is a signing service that could not be
// connected to, not the end of the host.
TEST_F(HostService, ComponentThatThrowsIsAFailedConnection) {
  for (const char* where : {"DllGetClassObject", "CreateInstance"}) {
    SCOPED_TRACE(where);
    Register("{}", SB_THROWING_COMPONENT);
    const Session s = Run({kCreateBinary, kClose}, {{"SB_TEST_COMPONENT_THROWS_IN", where}});
    ASSERT_EQ(s.replies.size(), 1u);
    EXPECT_EQ(s.Data(0), ParseJson(R"({"result":-2147467259,"error":")" + kNoLibrary + "\"}"));
    EXPECT_EQ(s.exit_code, 0);  // stopped after the failed start, as without a service
  }
}

// When the reader of the replies is gone, the host ends at once as for ended input: no signal,
// and no further request is read or signed.
TEST_F(HostService, AReaderThatIsGoneEndsTheHostAsEndedInput) {
  Register();
  const Session s = RunWithOutputClosed({kCreateBinary, Request("SignDocument", R"({"doc":"d"})"), kClose});
  EXPECT_EQ(s.exit_code, 253);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"service.Connect()", "service.CreateBinaryContext()"}));
}

}  // namespace
