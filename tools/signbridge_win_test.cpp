// The signbridge tool on Windows: what install-browser and register leave in the registry and
// beside the host.

#include <windows.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/emulator_registration.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads the string value name (the key's default value when name is null) of root\key. Any failure
// returns nullopt: a missing key or value, a value that is not REG_SZ, or one too long for the
// 2048-character buffer. The checks below rely on that to assert that a key is gone.
std::optional<std::wstring> Text(HKEY root, const std::wstring& key, const wchar_t* name = nullptr) {
  wchar_t buffer[2048] = {};
  DWORD bytes = sizeof buffer;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

// A parse failure is recorded as a non-fatal failure naming the file and the parser's errors.
// Whatever was parsed is still returned, so the caller's member checks fail too instead of the
// test stopping.
Json::Value ReadJson(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << file.string() << ": " << errors;
  return value;
}

// Runs the built tool with args, feeding input to its standard input. The result carries the exit
// code and both output streams.
sb::test::ProcessResult Tool(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), SB_TOOL_PATH);
  return sb::test::RunProcess(args, input);
}

// Drops every carriage return, so expected text written with "\n" matches output whose lines end
// in "\r\n".
std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// install-browser gets an explicit host and manifest folder. The test then checks four browsers'
// user keys and manifests, and finally that uninstall-browser removes all of them.
TEST(SignbridgeToolWin, InstallBrowserWritesEveryBrowsersKeyAndTheManifestsAndUninstallRemovesThem) {
  sb::test::TempDir dir;
  const std::string host = fs::absolute(SB_HOST_PATH).string();
  const auto installed = Tool({"install-browser", "--host", host, "--dir", dir.path()});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;

  // allowed_member is the manifest member that lists the callers allowed to start the host:
  // allowed_origins for the Chromium-family browsers and allowed_extensions for Firefox.
  struct Case {
    const wchar_t* key;
    const char* manifest;
    const char* allowed_member;
    const char* allowed;
  };
  // Held in a std::string so the c_str pointers stored in cases stay valid for the whole test.
  const std::string origin = "chrome-extension://gpmaflfgdhjfkiicfolfkfekkaigncoj/";
  const Case cases[] = {
      {L"Software\\Chromium\\NativeMessagingHosts\\org.signbridge.host", "org.signbridge.host.json",
       "allowed_origins", origin.c_str()},
      {L"Software\\Google\\Chrome\\NativeMessagingHosts\\org.signbridge.host", "org.signbridge.host.json",
       "allowed_origins", origin.c_str()},
      {L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\org.signbridge.host", "org.signbridge.host.json",
       "allowed_origins", origin.c_str()},
      // Firefox admits exactly the add-on ID of signbridge's Firefox build.
      {L"Software\\Mozilla\\NativeMessagingHosts\\org.signbridge.host", "org.signbridge.host.firefox.json",
       "allowed_extensions", "extension@signbridge.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    const auto value = Text(HKEY_CURRENT_USER, c.key);
    ASSERT_TRUE(value.has_value());
    // The key's default value must name the case's manifest inside dir. Comparing as fs::path
    // avoids failing on a difference that is only in how the strings are spelled.
    EXPECT_EQ(fs::path(*value), fs::path(dir.path()) / c.manifest);
    const Json::Value manifest = ReadJson(*value);
    EXPECT_EQ(manifest["name"].asString(), "org.signbridge.host");
    EXPECT_EQ(manifest["type"].asString(), "stdio");
    EXPECT_EQ(manifest["path"].asString(), host);
    ASSERT_EQ(manifest[c.allowed_member].size(), 1u);
    EXPECT_EQ(manifest[c.allowed_member][0].asString(), c.allowed);
    // Exactly five members, so any extra member written to a manifest fails here.
    EXPECT_EQ(manifest.size(), 5u) << "name, description, path, type and the one list";
  }
  // Only the report line is checked, not doctor's exit code: this install leaves no signing
  // service registered.
  const auto doctor = Tool({"doctor"});
  EXPECT_NE(doctor.out.find("ok       chrome (user): registered"), std::string::npos) << doctor.out;

  const auto removed = Tool({"uninstall-browser"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  // Both the registry values and the manifest files written into dir must be gone.
  for (const Case& c : cases) {
    EXPECT_FALSE(Text(HKEY_CURRENT_USER, c.key).has_value());
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / c.manifest));
  }
}

// uninstall-browser deletes only manifests of its own: a registry value changed to name another
// file (a document, or a file of the manifest's name that is no manifest of ours) leaves it be.
TEST(SignbridgeToolWin, UninstallBrowserDeletesOnlyItsOwnManifests) {
  sb::test::TempDir dir;
  const std::string host = fs::absolute(SB_HOST_PATH).string();
  ASSERT_EQ(Tool({"install-browser", "--host", host, "--dir", dir.path()}).exit_code, 0);
  // The Chrome and Chromium keys still name ours after Edge and Firefox are redirected below.
  const fs::path ours = fs::path(dir.path()) / "org.signbridge.host.json";
  const fs::path document = fs::path(dir.path()) / "document.txt";
  const fs::path imposter = fs::path(dir.path()) / "other" / "org.signbridge.host.json";
  std::ofstream(document) << "keep me";
  fs::create_directories(imposter.parent_path());
  // A JSON file with the manifest's file name but a different name member.
  std::ofstream(imposter) << "{\"name\": \"someone.else\"}";
  const std::wstring edge = L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\org.signbridge.host";
  const std::wstring firefox = L"Software\\Mozilla\\NativeMessagingHosts\\org.signbridge.host";
  for (const auto& [key, file] : {std::pair{edge, document.wstring()}, std::pair{firefox, imposter.wstring()}}) {
    // The byte count includes the terminating zero: a 10-character path stores (10 + 1) * 2 = 22
    // bytes.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, file.c_str(),
                              static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  const auto removed = Tool({"uninstall-browser"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(Text(HKEY_CURRENT_USER, edge).has_value());
  EXPECT_FALSE(Text(HKEY_CURRENT_USER, firefox).has_value());
  // Chrome and Chromium still named this file, so it must be deleted even though two keys were
  // redirected.
  EXPECT_FALSE(fs::exists(ours)) << "the manifest it wrote goes with the last key naming it";
  EXPECT_TRUE(fs::exists(document));
  EXPECT_TRUE(fs::exists(imposter));
  // The report names the Edge file that was kept.
  EXPECT_NE(WithoutCarriageReturns(removed.out).find("edge: left " + document.string() + " in place"), std::string::npos)
      << removed.out;
}

// A relative host path ends with exit code 2 and a missing absolute one with 1. Neither may leave
// the Chrome key behind.
TEST(SignbridgeToolWin, InstallBrowserRefusesARelativeOrMissingHost) {
  EXPECT_EQ(Tool({"install-browser", "--host", "signbridge-host.exe"}).exit_code, 2);
  EXPECT_EQ(Tool({"install-browser", "--host", "C:\\no\\such\\signbridge-host.exe"}).exit_code, 1);
  EXPECT_FALSE(Text(HKEY_CURRENT_USER, L"Software\\Google\\Chrome\\NativeMessagingHosts\\org.signbridge.host"));
}

// The CLSID is given explicitly, so the ProgID and CLSID keys under the user's classes can be
// checked by exact name.
TEST(SignbridgeToolWin, RegisterCallsTheLibrarysRegistrationWithItsSettings) {
  sb::test::TempDir dir;
  const fs::path settings = fs::path(dir.path()) / "settings.json";
  // The stored Settings value is only searched for this hresult text, so the check does not depend
  // on how the tool reformats the JSON.
  std::ofstream(settings) << R"({"script": {"SignHash": {"hresult": "0x80004005"}}})";
  const std::string library = fs::absolute(SB_EMULATOR_LIBRARY).string();
  const auto registered = Tool({"register", "Test.ToolRegistered", library, "--settings", settings.string(),
                                "--clsid", "{0E3B5C2A-1D4F-4A6B-8C7D-9E0F1C000001}"});
  ASSERT_EQ(registered.exit_code, 0) << registered.err;
  const std::wstring classes = L"Software\\Classes\\";
  EXPECT_EQ(Text(HKEY_CURRENT_USER, classes + L"Test.ToolRegistered\\CLSID"),
            L"{0E3B5C2A-1D4F-4A6B-8C7D-9E0F1C000001}");
  const std::wstring clsid_key = classes + L"CLSID\\{0E3B5C2A-1D4F-4A6B-8C7D-9E0F1C000001}";
  EXPECT_EQ(Text(HKEY_CURRENT_USER, clsid_key + L"\\InprocServer32", L"ThreadingModel"), L"Both");
  // value_or turns a missing value into an empty path, so the comparison fails instead of
  // throwing.
  EXPECT_EQ(fs::path(Text(HKEY_CURRENT_USER, clsid_key + L"\\InprocServer32").value_or(L"")), fs::path(library));
  const auto stored = Text(HKEY_CURRENT_USER, clsid_key, L"Settings");
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find(L"0x80004005"), std::wstring::npos);

  EXPECT_EQ(Tool({"unregister", "Test.ToolRegistered"}).exit_code, 0);
  EXPECT_FALSE(Text(HKEY_CURRENT_USER, classes + L"Test.ToolRegistered\\CLSID"));
  EXPECT_FALSE(Text(HKEY_CURRENT_USER, clsid_key + L"\\InprocServer32"));
  // A second unregister of the same ProgID finds nothing and ends with exit code 1.
  EXPECT_EQ(Tool({"unregister", "Test.ToolRegistered"}).exit_code, 1);
  // A ProgID beginning with a digit is refused with exit code 2.
  EXPECT_EQ(Tool({"register", "1bad", library}).exit_code, 2);
}

TEST(SignbridgeToolWin, ClientSendsLinesAndEndsWithTheHostsExitCode) {
  Json::Value settings;
  settings["script"]["SignHash"]["signature"] = "U0lH";
  // The script makes SignHash answer with the signature the expected output shows.
  ASSERT_TRUE(sb::test::RegisterEmulator(SB_EMULATOR_LIBRARY, "TarvServiceLibrary.TarvService",
                                                   "{6C0D0E3F-41A2-4B5C-9D8E-7F6A5B4C3D2F}", settings));
  // The first request ends in "\r\n" and is followed by an empty line. The output below has
  // exactly three responses, so neither produces an extra one.
  auto r = Tool({"client", "--host", SB_HOST_PATH},
                "{\"id\":1,\"context\":\"c\",\"method\":\"CreateBinaryBase64CryptoContext\"}\r\n\n"
                "{\"id\":2,\"context\":\"c\",\"method\":\"SignHashDocument\",\"data\":{\"hash\":\"h\"}}\n"
                "{\"id\":3,\"context\":\"c\",\"method\":\"CloseCryptoContext\"}\n");
  // The emulator is unregistered as soon as the client ends, before any check, so a failing check
  // cannot leave it registered.
  sb::test::UnregisterEmulator("TarvServiceLibrary.TarvService");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(WithoutCarriageReturns(r.out),
            "{\"context\":\"c\",\"data\":{\"result\":0},\"id\":1}\n"
            "{\"context\":\"c\",\"data\":{\"result\":0,\"signature\":\"U0lH\"},\"id\":2}\n"
            "{\"context\":\"c\",\"data\":{\"result\":0},\"id\":3}\n");

  // A request with only an id makes the host exit with -2, and nothing reaches standard output.
  // 2^32 - 2 = 4294967294 is that code read as unsigned, and 254 is its low byte.
  r = Tool({"client", "--host", SB_HOST_PATH}, "{\"id\":1}\n");
  EXPECT_EQ(r.exit_code, 254);
  EXPECT_EQ(r.out, "");
  // The host's exit code -2 as a 32-bit code, with its signed meaning.
  EXPECT_NE(r.err.find("the host exited with code 4294967294 (-2)"), std::string::npos) << r.err;
}

// What doctor says about the signing service, from nothing registered to a session with the host.
TEST(SignbridgeToolWin, DoctorChecksTheSigningServiceAsObjectCreationSeesIt) {
  const std::string service = "TarvServiceLibrary.TarvService";
  const std::string clsid = "{6C0D0E3F-41A2-4B5C-9D8E-7F6A5B4C3D2F}";
  // The default-service cases register under this CLSID. The working case uses clsid instead,
  // which is why its report carries the "not the default one" note.
  const std::string default_clsid = "{6D1F4C52-8E0B-4A57-B3C9-2F7E91A04D86}";
  sb::test::TempDir dir;
  // The file exists but holds text, so it separates "cannot be loaded" from "does not exist".
  const fs::path not_a_library = fs::path(dir.path()) / "not-a-library.dll";
  std::ofstream(not_a_library) << "text";
  // install-browser runs first and uninstall-browser at the end, so every case runs with the
  // browser manifests in place.
  ASSERT_EQ(Tool({"install-browser", "--host", fs::absolute(SB_HOST_PATH).string(), "--dir", dir.path()}).exit_code, 0);

  Json::Value working;
  working["script"]["SignHash"]["signature"] = "U0lH";
  // A PEM key setting whose files do not exist, for the unreadable-key case.
  Json::Value key_unreadable;
  key_unreadable["key"]["source"] = "pem";
  key_unreadable["key"]["keyFile"] = "no-such-key.pem";
  key_unreadable["key"]["certificateFile"] = "no-such-certificate.pem";
  struct Case {
    const char* label;
    std::optional<std::string> clsid;  // nothing: no service registered
    Json::Value settings;
    std::string library;               // empty: the emulator
    int exit_code;
    std::vector<std::string> lines;    // each must appear in the report
  };
  const Case cases[] = {
      {"nothing registered", std::nullopt, {}, "", 1,
       {"MISSING  no signing service is registered under TarvServiceLibrary.TarvService"}},
      {"library missing", clsid, working, (fs::path(dir.path()) / "gone.dll").string(), 1,
       {"PROBLEM  the signing service library " + (fs::path(dir.path()) / "gone.dll").string() + " does not exist"}},
      {"library unloadable", clsid, working, not_a_library.string(), 1,
       {"PROBLEM  the signing service library " + not_a_library.string() + " cannot be loaded"}},
      {"class cannot make objects", clsid, Json::Value("not an object"), "", 1,
       {"ok       signing service library", "PROBLEM  the signing service cannot make an object of its class"}},
      {"the default service without a key", default_clsid, Json::Value(Json::objectValue), "", 1,
       {"ok       the signing service makes objects of its class", "MISSING  no signing key is set"}},
      {"the default service with unreadable key files", default_clsid, key_unreadable, "", 1,
       {"PROBLEM  the key setting \"keyFile\" names", "no-such-key.pem, which this user cannot read"}},
      {"a working service", clsid, working, "", 0,
       {"note     the registered signing service is not the default one",
        "ok       the host starts and opens a context in the signing service", "Everything needed is in place."}},
  };
  // Every case starts from an unregistered service, so no case depends on the one before it. Only
  // the listed lines are searched for, not their order or the rest of the report.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sb::test::UnregisterEmulator(service);
    if (c.clsid) {
      // c.library overrides the registered server path; the emulator is used when it is empty.
      ASSERT_TRUE(sb::test::RegisterEmulator(SB_EMULATOR_LIBRARY, service, *c.clsid, c.settings, c.library));
    }
    const auto r = Tool({"doctor"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  sb::test::UnregisterEmulator(service);
  Tool({"uninstall-browser"});
}

// list shows every registration of either scope, and which one object creation uses.
TEST(SignbridgeToolWin, ListShowsEveryRegistrationOfBothScopes) {
  const std::string library = fs::absolute(SB_EMULATOR_LIBRARY).string();
  const std::string first = "{0E3B5C2A-1D4F-4A6B-8C7D-9E0F1C000011}";
  const std::string second = "{0E3B5C2A-1D4F-4A6B-8C7D-9E0F1C000012}";
  // Test.ListedB is registered in both scopes with the same CLSID, so the listing must show which
  // entry object creation uses.
  ASSERT_EQ(Tool({"register", "Test.ListedA", library, "--clsid", first}).exit_code, 0);
  ASSERT_EQ(Tool({"register", "Test.ListedB", library, "--clsid", second}).exit_code, 0);
  // This is asserted, so the test only passes where the tool may write the machine scope.
  ASSERT_EQ(Tool({"register", "Test.ListedB", library, "--clsid", second, "--system"}).exit_code, 0);
  // The output is kept, and every registration is removed before the checks run.
  const auto r = Tool({"list"});
  Tool({"unregister", "Test.ListedA"});
  Tool({"unregister", "Test.ListedB"});
  Tool({"unregister", "Test.ListedB", "--system"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string out = WithoutCarriageReturns(r.out);
  EXPECT_NE(out.find("Test.ListedA\t" + first + "\t" + library + "\tuser\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Test.ListedB\t" + second + "\t" + library + "\tuser\n"), std::string::npos) << out;
  // Test.ListedB's machine entry is marked as hidden because a user entry of the same ProgID
  // exists.
  EXPECT_NE(out.find("Test.ListedB\t" + second + "\t" + library + "\tsystem\thidden by the user entry\n"),
            std::string::npos)
      << out;
  // A second listing must show no Test.Listed entry, so each unregister above removed its scope's
  // entry.
  EXPECT_EQ(WithoutCarriageReturns(Tool({"list"}).out).find("Test.Listed"), std::string::npos);
}

}  // namespace
