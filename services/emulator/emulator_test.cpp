// The emulator loaded as the host loads it: through the component registry and CoCreateInstance.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "com/bstr_util.h"
#include "com/com.h"
#include "service_api/sign_service.h"
#include "testing/emulator_registration.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using namespace sb::test;

// Uses EXPECT, not ASSERT, so an unparsable line records a failure with its text and the test goes
// on with whatever was read.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << " in " << text;
  return value;
}

// The expected UTF-16 text as the plain units the journal's "units" arrays are compared with.
std::vector<std::uint16_t> Units(const std::u16string& text) { return {text.begin(), text.end()}; }

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests may run in parallel processes that share one registry: each process has its own
    // ProgID and class identifier.
    const unsigned tag = std::random_device{}() & 0xFFFFFFu;
    // The 24-bit tag prints as exactly six hex digits, completing the last group of twelve; the
    // ProgID ends with the same tag in decimal.
    char clsid[40];
    std::snprintf(clsid, sizeof clsid, "{0E3B5C2A-1D4F-4A6B-8C7D-9E0F1A%06X}", tag);
    clsid_ = clsid;
    prog_id_ = "Test.Emulator." + std::to_string(tag);
    UseRegistryRoot(root_);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  void TearDown() override {
    // Removes this test's registration so later or parallel runs do not see it.
    UnregisterEmulator(prog_id_);
    CoUninitialize();
  }

  // Registers the emulator under this test's ProgID with `settings` (a JSON object text); the
  // journal goes to journal.jsonl unless the settings name one.
  void Register(const std::string& settings_text) {
    Json::Value settings = ParseJson(settings_text);
    // The default journal is the file Journal() reads; a test that names another journal gets no
    // records from it.
    if (!settings.isMember("journal")) settings["journal"] = Utf8Path(root_ / "journal.jsonl");
    ASSERT_TRUE(RegisterEmulator(SB_EMULATOR_LIBRARY, prog_id_, clsid_, settings));
  }

  HRESULT Create(ISignServicePtr& service) {
    CLSID clsid{};
    // The ProgID is ASCII, so widening each char gives its UTF-16 form.
    HRESULT hr = CLSIDFromProgID(sb::com::MakeBstr(std::wstring(prog_id_.begin(), prog_id_.end())), &clsid);
    if (FAILED(hr)) return hr;
    ISignService* raw = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(ISignService), reinterpret_cast<void**>(&raw));
    // Attach takes over the reference CoCreateInstance returned without adding another.
    if (SUCCEEDED(hr)) service.Attach(raw);
    return hr;
  }

  ISignServicePtr Connect(const std::string& settings = "{}") {
    Register(settings);
    ISignServicePtr service;
    // A failure is recorded but a null pointer is still returned, so callers ASSERT on it.
    EXPECT_EQ(Create(service), S_OK);
    return service;
  }

  std::vector<Json::Value> Journal() const {
    std::vector<Json::Value> records;
    std::ifstream in(root_ / "journal.jsonl");
    // One JSON record per line; a missing file gives no records.
    for (std::string line; std::getline(in, line);) records.push_back(ParseJson(line));
    return records;
  }

  TempDir temp_{"sb-emulator-test"};
  fs::path root_ = temp_.folder();
  std::string prog_id_;
  std::string clsid_;
};

// The units and UTF-8 text of argument `i` of a journal record.
std::vector<std::uint16_t> ArgUnits(const Json::Value& record, Json::ArrayIndex i) {
  std::vector<std::uint16_t> units;
  // Index i follows the order in which the method passed its arguments to Call.
  for (const auto& u : record["args"][i]["units"]) units.push_back(static_cast<std::uint16_t>(u.asUInt()));
  return units;
}

TEST_F(EmulatorTest, EveryMethodIsJournalledWithItsArgumentsExactly) {
  // With empty settings every call here succeeds with code 0 and gives the default answers checked
  // below.
  ISignServicePtr service = Connect();
  ASSERT_TRUE(service);

  IBinaryCryptoContextPtr binary(service->CreateBinaryContext(), false);
  ASSERT_TRUE(binary);
  // A lone surrogate and a zero unit survive; a non-BMP character stays a surrogate pair.
  const std::u16string odd = {u'Т', 0xD800, 0, u'x', 0xD83D, 0xDE00};
  // SysAllocStringLen keeps the zero unit inside the BSTR, where a C-string constructor would stop
  // at it.
  binary->SetParameter(_bstr_t(L"TarvTitleDocument"), _bstr_t(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(odd.data()), 6), false));
  // GetParameter returns all six stored units, the zero included.
  EXPECT_EQ(_bstr_t(binary->GetParameter(_bstr_t(L"TarvTitleDocument"))).length(), 6u);
  EXPECT_EQ(binary->SignData(_bstr_t(L"документ"), _bstr_t(L"text"), _bstr_t(L""), _bstr_t(), 0),
            _bstr_t(L"RU1VTEFURUQtU0lHTkFUVVJF"));
  // SignHash's default signature has the same 24 units as the text SignData returned.
  EXPECT_EQ(binary->SignHash(_bstr_t(L"aGFzaA=="), _bstr_t(L"m"), _bstr_t(L"s"), _bstr_t(L"u")).length(), 24u);
  EXPECT_EQ(binary->VerifyData(_bstr_t(L"d"), _bstr_t(L"m"), _bstr_t(L"sig"), _bstr_t(L"cert"), 1), VARIANT_TRUE);
  EXPECT_EQ(binary->VerifyHash(_bstr_t(L"h"), _bstr_t(L"sig"), _bstr_t(L"cert")), VARIANT_TRUE);
  EXPECT_FALSE(binary->IsClosed());
  binary->CloseContext();
  EXPECT_TRUE(binary->IsClosed());

  IXmlCryptoContextPtr xml(service->CreateXmlContext(), false);
  ASSERT_TRUE(xml);
  // The smart pointer queries ICryptoContext; an XML context answers to it but not to the binary
  // interface.
  ICryptoContextPtr as_base(xml);
  EXPECT_TRUE(as_base);
  IBinaryCryptoContext* wrong = nullptr;
  // QueryInterface does not go through Call, so neither query adds a journal record.
  EXPECT_EQ(xml->QueryInterface(__uuidof(IBinaryCryptoContext), reinterpret_cast<void**>(&wrong)), E_NOINTERFACE);
  xml->SignXml(_bstr_t(L"<a/>"), _bstr_t(L"1"), _bstr_t(L"2"), _bstr_t(L"3"), _bstr_t(L"4"), _bstr_t(L"5"),
               _bstr_t(L"6"), _bstr_t(L"7"), 1);
  EXPECT_EQ(xml->VerifyXml(_bstr_t(L"<a/>"), _bstr_t(L"x"), _bstr_t(L"s"), _bstr_t(L"c"), 0), VARIANT_TRUE);

  const auto records = Journal();
  struct Expected {
    const char* object;
    const char* method;
    std::vector<std::string> args;  // "name=utf8 text" or "name:number"
  };
  // Connect comes first because MakeService journals it before the service exists, and contexts
  // are numbered across kinds, so the XML context is "xml-2".
  const std::vector<Expected> expected = {
      {"service", "Connect", {}},
      {"service", "CreateBinaryContext", {}},
      {"binary-1", "SetParameter", {"name=TarvTitleDocument", "value=Т\xEF\xBF\xBD" + std::string(1, '\0') + "x😀"}},
      {"binary-1", "GetParameter", {"name=TarvTitleDocument"}},
      {"binary-1", "SignData", {"doc=документ", "mimeType=text", "signedAttributes=", "unsignedAttributes=", "flag:0"}},
      {"binary-1", "SignHash", {"hash=aGFzaA==", "mimeType=m", "signedAttributes=s", "unsignedAttributes=u"}},
      {"binary-1", "VerifyData", {"doc=d", "mimeType=m", "signature=sig", "certificate=cert", "flag:1"}},
      {"binary-1", "VerifyHash", {"hash=h", "signature=sig", "certificate=cert"}},
      {"binary-1", "IsClosed", {}},
      {"binary-1", "CloseContext", {}},
      {"binary-1", "IsClosed", {}},
      {"service", "CreateXmlContext", {}},
      {"xml-2",
       "SignXml",
       {"doc=<a/>", "elementUri=1", "xslt=2", "xsltUri=3", "signedProperties=4", "unsignedProperties=5",
        "propertiesNamespaceRef=6", "propertiesNamespacePrefix=7", "flag:1"}},
      {"xml-2", "VerifyXml", {"doc=<a/>", "xslt=x", "signature=s", "certificate=c", "flag:0"}},
  };
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json::Value& r = records[i];
    SCOPED_TRACE(r.toStyledString());
    // seq rises by one per call across the service and both contexts.
    EXPECT_EQ(r["seq"].asUInt64(), i + 1);
    EXPECT_EQ(r["object"].asString(), expected[i].object);
    EXPECT_EQ(r["method"].asString(), expected[i].method);
    EXPECT_EQ(r["hresult"].asInt(), 0);
    ASSERT_EQ(r["args"].size(), expected[i].args.size());
    for (Json::ArrayIndex a = 0; a < r["args"].size(); ++a) {
      const Json::Value& arg = r["args"][a];
      // Number arguments carry "value", text arguments "text", so the presence of "value" picks
      // the format of the expected string.
      const std::string text = arg.isMember("value") ? arg["name"].asString() + ":" + arg["value"].asString()
                                                     : arg["name"].asString() + "=" + arg["text"].asString();
      EXPECT_EQ(text, expected[i].args[a]);
    }
  }
  // The odd value is checked exactly through its units, not its UTF-8 text.
  EXPECT_EQ(ArgUnits(records[2], 1), Units(odd));
  EXPECT_EQ(ArgUnits(records[4], 0), Units(u"документ"));
  // A null BSTR is an empty text marked as null.
  EXPECT_TRUE(records[4]["args"][3]["null"].asBool());
  // The empty signedAttributes text is not null, so it has no such key.
  EXPECT_FALSE(records[4]["args"][2].isMember("null"));
  EXPECT_EQ(records[1]["context"].asString(), "binary-1");
  EXPECT_EQ(records[7]["verdict"].asInt(), -1);
  EXPECT_EQ(records[5]["signatureLength"].asUInt(), 24u);
  EXPECT_EQ(records[10]["index"].asUInt(), 1u);  // the second IsClosed call
}

TEST_F(EmulatorTest, FailuresCarryTheScriptedCodeAndDescription) {
  struct Case {
    const char* name;
    const char* script;
    HRESULT hr;
    std::u16string description;
  };
  // Covers the code as a hex string, as a negative number, as a number above INT_MAX meaning the
  // same 32 bits, and a description hidden when the script turns off ISupportErrorInfo.
  const Case cases[] = {
      {"with description", R"({"SignHash": {"hresult": "0x80090016", "description": "Ключ не найден"}})",
       static_cast<HRESULT>(0x80090016u), u"Ключ не найден"},
      {"signed number, no description", R"({"SignHash": {"hresult": -2147467259}})", E_FAIL, u""},
      {"unsigned number", R"({"SignHash": {"hresult": 2147942487, "description": "x"}})", E_INVALIDARG, u"x"},
      {"not announced through ISupportErrorInfo",
       R"({"supportsErrorInfo": false, "SignHash": {"hresult": "0x80004005", "description": "hidden"}})", E_FAIL,
       u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ISignServicePtr service = Connect(std::string(R"({"script": )") + c.script + "}");
    ASSERT_TRUE(service);
    IBinaryCryptoContextPtr binary(service->CreateBinaryContext(), false);
    ASSERT_TRUE(binary);
    try {
      // The wrapper raises _com_error on a failing code; reaching the next line means the scripted
      // failure did not arrive.
      binary->SignHash(_bstr_t(L"h"), _bstr_t(L"m"), _bstr_t(L""), _bstr_t(L""));
      ADD_FAILURE() << "no error raised";
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), c.hr);
      EXPECT_EQ(sb::com::WideFromBstr(e.Description()), std::wstring(c.description.begin(), c.description.end()));
    }
    // The journal keeps the code even when the caller sees no description.
    EXPECT_EQ(Journal().back()["hresult"].asInt(), c.hr);
  }

  // A failure without a description leaves no stale error information behind.
  ISignServicePtr service = Connect(R"({"script": {"CloseContext": [
      {"hresult": "0x80004005", "description": "first"}, {"hresult": "0x80004005"}]}})");
  IXmlCryptoContextPtr xml(service->CreateXmlContext(), false);
  // raw_ calls return the code without raising, so the first call's error information stays on the
  // thread until the second call clears it.
  ASSERT_EQ(xml->raw_CloseContext(), E_FAIL);
  ASSERT_EQ(xml->raw_CloseContext(), E_FAIL);
  IErrorInfo* info = nullptr;
  // S_FALSE means no error information is set: the second failure, scripted without a description,
  // removed what the first left.
  EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
}

TEST_F(EmulatorTest, SequencesVerdictsContextsAndSignatures) {
  // The script sits in the registration's settings folder so the relative name below finds it.
  const fs::path script = SettingsDirectory(root_, SB_EMULATOR_LIBRARY) / ("script-" + prog_id_ + ".json");
  std::ofstream(script) << R"({
    "CreateBinaryContext": [{"context": null}, {"delayMs": 150}],
    "VerifyHash": [{"verdict": -1}, {"verdict": 0}, {"verdict": 1}, {"verdict": 65535}, {"verdict": false},
                   {"verdict": 32767}],
    "SignHash": [{"signature": {"repeat": "AB", "count": 600000}}, {"signature": {"echo": "hash"}},
                 {"signature": "Подпись"}],
    "GetParameter": {"value": "fixed"}
  })";
  // A relative script name is looked up in the settings folder of the registration.
  ISignServicePtr service = Connect(R"({"script": ")" + script.filename().string() + R"("})");
  // Deleted right after connecting, showing the script was read when the object was made.
  fs::remove(script);
  ASSERT_TRUE(service);

  // A non-null sentinel shows that the call resets the out pointer itself.
  IBinaryCryptoContext* none = reinterpret_cast<IBinaryCryptoContext*>(1);
  // The first scripted behaviour gives a null context with S_OK; the second, used next, waits 150
  // ms.
  EXPECT_EQ(service->raw_CreateBinaryContext(&none), S_OK);
  EXPECT_EQ(none, nullptr);
  const auto start = std::chrono::steady_clock::now();
  IBinaryCryptoContextPtr binary(service->CreateBinaryContext(), false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  ASSERT_TRUE(binary);

  // Scripted 65535 comes back as -1 and false as 0, VARIANT_BOOL being 16-bit signed; after the
  // sixth entry the last one is used again.
  const VARIANT_BOOL verdicts[] = {-1, 0, 1, -1, 0, 32767, 32767};  // the last entry repeats
  for (const VARIANT_BOOL expected : verdicts) {
    EXPECT_EQ(binary->VerifyHash(_bstr_t(L"h"), _bstr_t(L"s"), _bstr_t(L"c")), expected);
  }

  // Two units repeated 600000 times give 1,200,000 units, starting with 'A' and ending with 'B'.
  const _bstr_t huge = binary->SignHash(_bstr_t(L"h"), _bstr_t(L""), _bstr_t(L""), _bstr_t(L""));
  ASSERT_EQ(huge.length(), 1200000u);
  EXPECT_EQ(static_cast<const OLECHAR*>(huge)[0], u'A');
  EXPECT_EQ(static_cast<const OLECHAR*>(huge)[1199999], u'B');
  // The echo behaviour returns the hash argument as given, Cyrillic units intact.
  EXPECT_EQ(binary->SignHash(_bstr_t(L"ХЭШ"), _bstr_t(L""), _bstr_t(L""), _bstr_t(L"")), _bstr_t(L"ХЭШ"));
  EXPECT_EQ(binary->SignHash(_bstr_t(L"h"), _bstr_t(L""), _bstr_t(L""), _bstr_t(L"")), _bstr_t(L"Подпись"));
  // The scripted value is returned whatever name is asked for.
  EXPECT_EQ(binary->GetParameter(_bstr_t(L"any")), _bstr_t(L"fixed"));
  const auto records = Journal();
  // records[0] is Connect; the null-context call used no number, so the next context is still
  // "binary-1".
  EXPECT_TRUE(records[1]["context"].isNull());
  EXPECT_EQ(records[2]["context"].asString(), "binary-1");
}

TEST_F(EmulatorTest, BadSettingsFailTheConnection) {
  struct Case {
    const char* settings;
    HRESULT hr;
  };
  // All cases but the last are refused while loading settings, giving E_FAIL; the last loads, and
  // its scripted Connect failure becomes CoCreateInstance's result.
  const Case cases[] = {
      {R"({"script": "missing.json"})", E_FAIL},
      {R"({"script": {"SignHash": {"verdict": -1}}})", E_FAIL},             // not for this method
      {R"({"script": {"SignHash": {"hresult": "0x1FFFFFFFF"}}})", E_FAIL},  // beyond 32 bits
      {R"({"script": {"SignHash": []}})", E_FAIL},
      {R"({"script": {"Sign": {}}})", E_FAIL},                               // no such method
      {R"({"script": {"SignData": {"signature": {"echo": "hash"}}}})", E_FAIL},  // no such argument
      {R"({"script": {"VerifyData": {"verdict": 70000}}})", E_FAIL},
      {R"({"script": 5})", E_FAIL},
      {R"({"journal": "/nonexistent-folder/journal.jsonl"})", E_FAIL},
      {R"({"script": {"Connect": {"hresult": "0x80070005"}}})", E_ACCESSDENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Each case registers under the same ProgID, so each creation reads that case's settings.
    Register(c.settings);
    ISignServicePtr service;
    EXPECT_EQ(Create(service), c.hr);
  }
}

TEST_F(EmulatorTest, EntryPointsAnswerForRegisteredClassesOnly) {
  // Loads the library directly to call its exported entry points without CoCreateInstance.
  Library library(SB_EMULATOR_LIBRARY);
  ASSERT_TRUE(library.loaded());
  using GetClassObject = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);
  using CanUnloadNow = HRESULT(STDMETHODCALLTYPE*)();
  const auto get_class_object = reinterpret_cast<GetClassObject>(library.Symbol("DllGetClassObject"));
  const auto can_unload = reinterpret_cast<CanUnloadNow>(library.Symbol("DllCanUnloadNow"));
  const auto suggested = reinterpret_cast<const char* (*)()>(library.Symbol("SignbridgeComponentClsid"));
  ASSERT_TRUE(get_class_object && can_unload && suggested);
  GUID guid{};
  // The suggested identifier only has to parse; this test's class uses clsid_.
  EXPECT_TRUE(ParseClsid(suggested(), guid));

  Register("{}");
  ASSERT_TRUE(ParseClsid(clsid_, guid));
  // S_OK with no factory alive; the factory below makes it S_FALSE until it is released.
  EXPECT_EQ(can_unload(), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(get_class_object(guid, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(can_unload(), S_FALSE);
  IUnknown* aggregated = nullptr;
  // Passing an outer object asks for aggregation, which the factory refuses.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), __uuidof(IUnknown),
                                    reinterpret_cast<void**>(&aggregated)),
            CLASS_E_NOAGGREGATION);
  factory->Release();
  EXPECT_EQ(can_unload(), S_OK);

  // Its last group starts with 1B, while SetUp's identifiers start with 1A, so no test run can
  // have registered it.
  ASSERT_TRUE(ParseClsid("{0E3B5C2A-1D4F-4A6B-8C7D-9E0F1B000000}", guid));  // never registered
  EXPECT_EQ(get_class_object(guid, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory)),
            CLASS_E_CLASSNOTAVAILABLE);
}

}  // namespace
