// The signbridge tool as a user runs it: registry commands and the hand client.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The identifier the emulator library suggests. Entries registered with that library and no
// --clsid get it.
constexpr char kEmulatorClsid[] = "{5B1D6C1E-7A0B-4F0E-9E1A-3C7E51A0E001}";

// Each test gets a fresh temporary folder that serves as both XDG_CONFIG_HOME and HOME, so the
// user registry lands under it. System entries on the machine can still appear in `list` output.
class SignbridgeTool : public ::testing::Test {
 protected:
  // The tool binary is argv[0], and `input` is fed to the process's standard input.
  sb::test::ProcessResult Tool(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{SB_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return sb::test::RunProcess(argv, input, {{"XDG_CONFIG_HOME", config_.path()}, {"HOME", config_.path()}});
  }
  // Mirrors the user registry layout: <config>/signbridge/components/<ProgID>.json.
  fs::path Entry(const std::string& prog_id) const {
    return fs::path(config_.path()) / "signbridge" / "components" / (prog_id + ".json");
  }
  // EXPECT rather than ASSERT, so a missing or bad entry records a failure and returns a null
  // value while the test goes on.
  Json::Value ReadEntry(const std::string& prog_id) const {
    std::ifstream in(Entry(prog_id));
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
    return value;
  }
  // Creates no folders: a nested name needs its folder to exist, which the components folder does
  // only after a register has run.
  std::string WriteFile(const std::string& name, const std::string& text) const {
    const auto path = fs::path(config_.path()) / name;
    std::ofstream(path) << text;
    return path.string();
  }
  sb::test::TempDir config_;
};

// "service" registers under the service ProgID, as the expected output and entry name show.
TEST_F(SignbridgeTool, RegisterListAndUnregister) {
  const std::string settings = WriteFile("settings.json", R"({"journal": "j.jsonl", "script": {"SignHash": {}}})");
  auto r = Tool({"register", "service", SB_EMULATOR_LIBRARY, "--settings", settings});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("registered TarvServiceLibrary.TarvService"), std::string::npos) << r.out;
  Json::Value entry = ReadEntry("TarvServiceLibrary.TarvService");
  EXPECT_EQ(entry["progId"].asString(), "TarvServiceLibrary.TarvService");
  EXPECT_EQ(entry["clsid"].asString(), kEmulatorClsid);  // suggested by the library
  EXPECT_EQ(entry["library"].asString(), fs::path(SB_EMULATOR_LIBRARY).lexically_normal().string());
  // The relative "j.jsonl" is kept as written, because only the default signing service's settings
  // get their paths made absolute.
  EXPECT_EQ(entry["settings"]["journal"].asString(), "j.jsonl");
  EXPECT_TRUE(entry["settings"]["script"].isMember("SignHash"));

  // A second registration of the same library needs a class identifier of its own.
  r = Tool({"register", "Test.Second", SB_EMULATOR_LIBRARY});
  // The emulator again suggests the identifier already held by the first entry, so the conflict
  // scan refuses it and writes nothing.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("already registered for TarvServiceLibrary.TarvService"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Entry("Test.Second")));
  r = Tool({"register", "Test.Second", SB_EMULATOR_LIBRARY, "--clsid", "new"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string fresh = ReadEntry("Test.Second")["clsid"].asString();
  EXPECT_NE(fresh, kEmulatorClsid);
  // A lower-case braced identifier is accepted and stored in upper case, and because the entry
  // exists, the output says "replaced".
  r = Tool({"register", "Test.Second", SB_EMULATOR_LIBRARY, "--clsid", "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("replaced Test.Second"), std::string::npos) << r.out;
  EXPECT_EQ(ReadEntry("Test.Second")["clsid"].asString(), "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}");
  // No --settings was given on any of these runs, yet the entry still holds an (empty) settings
  // object.
  EXPECT_TRUE(ReadEntry("Test.Second")["settings"].isObject());

  // A malformed entry is written straight into the registry folder, which register has already
  // created.
  WriteFile("signbridge/components/Broken.json", "{");
  r = Tool({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    // Entries of the system folder depend on the machine.
    if (line.find("\tsystem") == std::string::npos) lines.push_back(line);
  }
  // The three user lines come in file-name order: "Broken", then the service ProgID (its "Ta"
  // sorts before "Te"), then "Test.Second".
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].rfind("Broken\t-\t-\tuser\tunreadable: ", 0), 0u) << lines[0];
  // The exact line has no note, since the file name matches the ProgID and no earlier entry holds
  // it.
  EXPECT_EQ(lines[2], "Test.Second\t{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}\t" +
                          fs::path(SB_EMULATOR_LIBRARY).lexically_normal().string() + "\tuser");
  EXPECT_EQ(lines[1].rfind(std::string("TarvServiceLibrary.TarvService\t") + kEmulatorClsid, 0), 0u) << lines[1];

  r = Tool({"unregister", "Test.Second"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(Entry("Test.Second")));
  // Unregistering an entry that is already gone exits 1 with "is not registered".
  r = Tool({"unregister", "Test.Second"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Test.Second is not registered"), std::string::npos) << r.err;
}

// Under a umask that lets the group write (common where every user has a group of their own), the
// entry and the folders register makes are still writable by their owner only: the host would not
// load a component whose registration others can change.
TEST_F(SignbridgeTool, RegistrationIsWritableByItsOwnerOnlyWhateverTheUmask) {
  // With umask 002, group write would normally survive. The loop checks the entry and the two
  // folders above it for no group or other write bits (mask 022).
  const mode_t saved = ::umask(002);
  const auto r = Tool({"register", "service", SB_EMULATOR_LIBRARY});
  ::umask(saved);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const fs::path& path : {Entry("TarvServiceLibrary.TarvService"), Entry("x").parent_path(),
                               Entry("x").parent_path().parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 022, 0u) << path;
  }
}

TEST_F(SignbridgeTool, RefusesWhatCannotWork) {
  const std::string not_json = WriteFile("bad.json", "{ nope");
  const std::string not_object = WriteFile("array.json", "[1]");
  // Usage mistakes exit 2 and failures exit 1. Every case must leave no Test.X entry, including
  // "../escape", which as a file name would otherwise point outside the components folder. A JSON
  // file passed as the library fails to load, and SB_OLE_LIBRARY loads but lacks the entry point.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  } cases[] = {
      {{}, 2, "usage: signbridge COMMAND"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"register", "Only.Name"}, 2, "usage: signbridge register"},
      {{"register", "9Digits", SB_EMULATOR_LIBRARY}, 2, "a ProgID is"},
      {{"register", "../escape", SB_EMULATOR_LIBRARY}, 2, "a ProgID is"},
      {{"register", "Test.X", SB_EMULATOR_LIBRARY, "--clsid", "{123}"}, 2, "is not a class identifier"},
      {{"register", "Test.X", SB_EMULATOR_LIBRARY, "--bogus"}, 2, "unknown option --bogus"},
      {{"register", "Test.X", SB_EMULATOR_LIBRARY, "--settings"}, 2, "--settings needs a value"},
      {{"register", "Test.X", "/nonexistent/lib.so"}, 1, "does not exist"},
      {{"register", "Test.X", not_json}, 1, "cannot load the library"},
      {{"register", "Test.X", SB_OLE_LIBRARY}, 1, "does not export DllGetClassObject"},
      {{"register", "Test.X", SB_EMULATOR_LIBRARY, "--settings", not_json}, 1, "is not valid JSON"},
      {{"register", "Test.X", SB_EMULATOR_LIBRARY, "--settings", not_object}, 1, "must hold a JSON object"},
      {{"register", "Test.X", SB_EMULATOR_LIBRARY, "--settings", "/nonexistent.json"}, 1, "cannot read"},
      {{"unregister", "Test.X"}, 1, "is not registered"},
      {{"list", "extra"}, 2, "usage: signbridge list"},
      {{"client", "--bogus"}, 2, "usage: signbridge client"},
      {{"client", "--host", "/nonexistent/host"}, 1, "does not exist or is not executable"},
  };
  for (const auto& c : cases) {
    const auto r = Tool(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << joined << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << "\n" << r.err;
    EXPECT_FALSE(fs::exists(Entry("Test.X"))) << joined;
  }
}

TEST_F(SignbridgeTool, ClientSendsLinesAndEndsWithTheHostsExitCode) {
  const std::string settings = WriteFile("settings.json", R"({"script": {"SignHash": {"signature": "U0lH"}}})");
  ASSERT_EQ(Tool({"register", "service", SB_EMULATOR_LIBRARY, "--settings", settings}).exit_code, 0);

  // A whole session with the host found beside the tool; blank lines are skipped, the line after
  // the final reply is never answered.
  auto r = Tool({"client"},
                "{\"id\":1,\"context\":\"c\",\"method\":\"CreateBinaryBase64CryptoContext\"}\r\n\n"
                "{\"id\":2,\"context\":\"c\",\"method\":\"SignHashDocument\",\"data\":{\"hash\":\"h\"}}\n"
                "{\"id\":3,\"context\":\"c\",\"method\":\"CloseCryptoContext\"}\n"
                "{\"id\":4,\"context\":\"c\",\"method\":\"SignHashDocument\"}\n");
  // The CRLF line and the blank line are accepted. The request after CloseCryptoContext gets no
  // reply, so stdout holds exactly three replies and stderr counts 3.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"context\":\"c\",\"data\":{\"result\":0},\"id\":1}\n"
            "{\"context\":\"c\",\"data\":{\"result\":0,\"signature\":\"U0lH\"},\"id\":2}\n"
            "{\"context\":\"c\",\"data\":{\"result\":0},\"id\":3}\n");
  EXPECT_NE(r.err.find("3 answered; the host exited with code 0"), std::string::npos) << r.err;

  // The host's own failure exit code becomes the tool's.
  r = Tool({"client", "--host", SB_HOST_PATH}, "{\"id\":1}\n");
  EXPECT_EQ(r.exit_code, 254);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the host exited with code 254 (-2)"), std::string::npos) << r.err;
}

// Replies are shown with their Russian texts readable; --raw gives the host's bytes exactly.
TEST_F(SignbridgeTool, ClientPrintsRepliesAsReadableUtf8OrAsSent) {
  const std::string settings =
      WriteFile("settings.json", R"({"script": {"SignHash": {"hresult": "0x80090016", "description": "Ключ не найден"}}})");
  ASSERT_EQ(Tool({"register", "service", SB_EMULATOR_LIBRARY, "--settings", settings}).exit_code, 0);
  const std::string session =
      "{\"id\":1,\"context\":\"c\",\"method\":\"CreateBinaryBase64CryptoContext\"}\n"
      "{\"id\":2,\"context\":\"c\",\"method\":\"SignHashDocument\",\"data\":{\"hash\":\"h\"}}\n"
      "{\"id\":3,\"context\":\"c\",\"method\":\"CloseCryptoContext\"}\n";

  auto r = Tool({"client"}, session);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::size_t second = r.out.find("\"id\":2");
  ASSERT_NE(second, std::string::npos) << r.out;
  // Takes the text from the start of the line that holds id 2, so only the second reply is
  // examined.
  const std::string reply = r.out.substr(r.out.rfind('\n', second) + 1);
  EXPECT_NE(reply.find("Ключ не найден\""), std::string::npos) << reply;
  EXPECT_EQ(reply.find("\\u"), std::string::npos) << reply;

  r = Tool({"client", "--raw"}, session);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\\u041a\\u043b\\u044e\\u0447 \\u043d\\u0435"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Ключ"), std::string::npos) << r.out;
}

// Entries that cannot be read (a FIFO, a link to a device, JSON nested past any sense) are named
// by `list`, and neither registering nor the host is held up or stopped by them.
TEST_F(SignbridgeTool, BrokenRegistryEntriesAreNamedAndHarmNoOther) {
  // The service entry is registered first, so the broken files are checked to leave it listable
  // and loadable.
  ASSERT_EQ(Tool({"register", "service", SB_EMULATOR_LIBRARY}).exit_code, 0);
  const fs::path dir = fs::path(config_.path()) / "signbridge" / "components";
  ASSERT_EQ(mkfifo((dir / "A.Fifo.json").c_str(), 0600), 0);
  // A link to /dev/zero and a FIFO must both be refused, not read forever or waited on. 100000
  // nested brackets must be refused by the depth limit rather than recursed through.
  fs::create_symlink("/dev/zero", dir / "B.Zero.json");
  WriteFile("signbridge/components/C.Deep.json", std::string(100000, '[') + std::string(100000, ']'));

  auto r = Tool({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (line.find("\tsystem") == std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // The link is judged by its target: a link to a device also reads as "not a regular file".
  EXPECT_EQ(lines[0], "A.Fifo\t-\t-\tuser\tunreadable: " + (dir / "A.Fifo.json").string() + " is not a regular file");
  EXPECT_EQ(lines[1], "B.Zero\t-\t-\tuser\tunreadable: " + (dir / "B.Zero.json").string() + " is not a regular file");
  EXPECT_EQ(lines[2].rfind("C.Deep\t-\t-\tuser\tunreadable: " + (dir / "C.Deep.json").string() + " is not valid JSON", 0),
            0u) << lines[2];
  EXPECT_EQ(lines[3].rfind(std::string("TarvServiceLibrary.TarvService\t") + kEmulatorClsid, 0), 0u) << lines[3];

  // This register scans every entry for identifier conflicts, so it also shows that the unreadable
  // ones are skipped, not fatal.
  r = Tool({"register", "Test.Other", SB_EMULATOR_LIBRARY, "--clsid", "new"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = Tool({"client"}, "{\"id\":1,\"context\":\"c\",\"method\":\"CreateBinaryBase64CryptoContext\"}\n"
                       "{\"id\":2,\"context\":\"c\",\"method\":\"CloseCryptoContext\"}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"context\":\"c\",\"data\":{\"result\":0},\"id\":1}\n"
                   "{\"context\":\"c\",\"data\":{\"result\":0},\"id\":2}\n");
}

// The settings file is read as the registry reads its entries: a FIFO, a device, a huge file or
// JSON nested past sense is refused at once with the reason, never waited on nor crashed on; and
// what register writes is what the registry then reads.
TEST_F(SignbridgeTool, SettingsAreReadWithinTheRegistrysLimits) {
  // nested(depth) puts `depth` arrays inside an object member, so the file nests one level deeper
  // than `depth`. 2 << 20 is 2097152 bytes of filler, over the limit the message names.
  const fs::path fifo = fs::path(config_.path()) / "settings.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto nested = [](int depth) {
    return "{\"script\": {}, \"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const struct {
    std::string file;
    const char* message;
  } cases[] = {
      {fifo.string(), ": is not a regular file"},
      {"/dev/zero", "cannot read the settings file /dev/zero: is not a regular file"},
      {WriteFile("huge.json", "{\"a\": \"" + std::string(2 << 20, 'x') + "\"}"), ": is larger than 1024 KiB"},
      {WriteFile("deep.json", std::string(5000, '[') + std::string(5000, ']')), " is not valid JSON"},
      // Read, but one level more inside the entry than the registry reads.
      {WriteFile("deep-entry.json", nested(255)), "the settings nest too deep for the registry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto r = Tool({"register", "service", SB_EMULATOR_LIBRARY, "--settings", c.file});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Entry("TarvServiceLibrary.TarvService")));
  }
  // 254 arrays, one fewer than the refused case, is the deepest that still fits inside the entry.
  // The `list` check shows the registry then reads what register wrote.
  const auto r = Tool({"register", "service", SB_EMULATOR_LIBRARY, "--settings", WriteFile("deep-ok.json", nested(254))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto listed = Tool({"list"});
  EXPECT_NE(listed.out.find(std::string("TarvServiceLibrary.TarvService\t") + kEmulatorClsid), std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("unreadable"), std::string::npos) << listed.out;
}

// Under any umask the registry's folders and entries come out readable by all and writable by
// their owner only; `list` keeps a TAB or a line break in a library's path inside its field.
TEST_F(SignbridgeTool, WhatRegisterMakesHasItsOwnAccessAndListPrintsOneLineAnEntry) {
  // With umask 0 nothing is masked off, so these exact modes can only come from register itself:
  // 0644 for the entry and 0755 for the folders.
  const mode_t umask = ::umask(0);
  const auto r = Tool({"register", "service", SB_EMULATOR_LIBRARY});
  ::umask(umask);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::perms read_all = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const fs::perms folder = read_all | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  EXPECT_EQ(fs::status(Entry("TarvServiceLibrary.TarvService")).permissions(), read_all);
  EXPECT_EQ(fs::status(Entry("TarvServiceLibrary.TarvService").parent_path()).permissions(), folder);
  EXPECT_EQ(fs::status(fs::path(config_.path()) / "signbridge").permissions(), folder);

  // The JSON escapes become a real TAB and line break in the library path once parsed. `list` must
  // print them back as backslash escapes so that no line begins with "Forged.Line". This entry has
  // no settings member and is still listed.
  WriteFile("signbridge/components/Tab.Test.json",
            "{\"progId\": \"Tab.Test\", \"clsid\": \"{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}\", "
            "\"library\": \"/opt/x\\ty\\nForged.Line\\t{00000000-0000-0000-0000-000000000000}\\t/z.so\"}");
  const auto listed = Tool({"list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("Tab.Test\t{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}\t/opt/x\\ty\\nForged.Line\\t"
                            "{00000000-0000-0000-0000-000000000000}\\t/z.so\tuser\n"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("\nForged.Line"), std::string::npos) << listed.out;
}

#ifdef SB_OPENSSL_SERVICE_LIBRARY
// register refuses the settings that the default signing service would refuse, naming each
// mistake with what is allowed or meant, and stores relative paths as the absolute ones they
// stand for (relative to the settings file's folder).
TEST_F(SignbridgeTool, RegisterTakesOnlySettingsTheDefaultServiceTakes) {
  // Every expected text of a case must appear in stderr, together with the summary line. So two
  // mistakes in one file are both named.
  const struct {
    std::string settings;
    std::vector<const char*> says;
  } cases[] = {
      {R"({"consent": "alow"})", {"settings.json: setting consent is \"alow\"; allowed: ask, allow, deny"}},
      {R"({"digest": "sha265", "validateChain": "yes"})",
       {"setting digest is \"sha265\"; allowed: sha256, sha384, sha512", "setting validateChain is \"yes\"; allowed: true, false"}},
      {R"({"consnet": "allow"})", {"unknown setting consnet — did you mean consent?"}},
      {R"({"key": {"source": "pkcs12", "file": "a.p12", "passwrdFile": "pw"}})",
       {"unknown setting key.passwrdFile — did you mean key.passwordFile?"}},
      {R"({"consentTimeoutSeconds": 5})", {"setting consentTimeoutSeconds is 5; allowed: 10..3600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const auto r = Tool({"register", "service", SB_OPENSSL_SERVICE_LIBRARY, "--settings", WriteFile("settings.json", c.settings)});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    for (const char* text : c.says) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    EXPECT_NE(r.err.find("not registered: the signing service would refuse these settings"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Entry("TarvServiceLibrary.TarvService")));
  }
  // The paths resolve against sub/: "signer.p12" becomes <config>/sub/signer.p12 and
  // "../secrets/./pw.txt" becomes <config>/secrets/pw.txt, normalized. "pinentry-qt" is not a file
  // setting and is kept as is.
  fs::create_directories(fs::path(config_.path()) / "sub");
  const auto r = Tool({"register", "service", SB_OPENSSL_SERVICE_LIBRARY, "--settings",
                       WriteFile("sub/settings.json", R"({"consent": "allow", "pinentry": "pinentry-qt",
                           "key": {"source": "pkcs12", "file": "signer.p12", "passwordFile": "../secrets/./pw.txt"}})")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json::Value settings = ReadEntry("TarvServiceLibrary.TarvService")["settings"];
  EXPECT_EQ(settings["key"]["file"].asString(), (fs::path(config_.path()) / "sub" / "signer.p12").string());
  EXPECT_EQ(settings["key"]["passwordFile"].asString(), (fs::path(config_.path()) / "secrets" / "pw.txt").string());
  EXPECT_EQ(settings["pinentry"].asString(), "pinentry-qt");
  // Another component's settings are its own affair.
  EXPECT_EQ(Tool({"register", "Test.Own", SB_EMULATOR_LIBRARY, "--clsid", "new", "--settings",
                  WriteFile("own.json", R"({"consnet": 1})")}).exit_code,
            0);
}
#endif

}  // namespace
