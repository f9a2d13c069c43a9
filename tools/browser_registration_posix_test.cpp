/*
 * Tests the browser-registration commands InstallBrowser, UninstallBrowser and Doctor, and the
 * helpers ManifestFile, CheckManifest, CurrentPlaces, ConfigHome and FindMediators, inside a
 * temporary folder tree. The fixture points the Places home and system root into that tree and
 * makes a small executable shell script to act as the host. Each test lays out files, runs a
 * command through Run, which empties the captured output and error streams first, and then
 * searches that text or the files left behind. Tests change places_ and environment variables as
 * they go, so each restores what later steps or tests rely on.
 */
#include "tools/browser_registration.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "testing/temp_dir.h"
#include "tools/confined_browsers.h"
#ifdef SB_OPENSSL_SERVICE_LIBRARY
#include "testing/openssl_fixture.h"
#include "testing/test_keys.h"
#endif

namespace sb::tools::browser {
namespace {

namespace fs = std::filesystem;

// Shared fixture: every test works on root_, a fresh temporary folder, through places_ and the
// captured streams out_ and err_.
class BrowserRegistrationTest : public ::testing::Test {
 protected:
  // home and system_root both lie below root_, so installs in either scope never reach the real
  // home folder or the real system folders.
  void SetUp() override {
    places_.home = root_ / "home";
    places_.system_root = root_ / "system";
    // Commands that take --host expect this absolute path to an existing executable file; the
    // refusal cases show that relative or absent paths are rejected.
    host_ = (root_ / "bin" / "signbridge-host").string();
    fs::create_directories(root_ / "bin");
    // A shell script made executable with 0755 gives CheckManifest a host path that exists and can
    // be run; a path that is not executable makes it report the manifest broken.
    std::ofstream(host_) << "#!/bin/sh\n";
    ::chmod(host_.c_str(), 0755);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  // Removes the variable SetUp set, so the next test starts from the same environment.
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // Runs one command with the fixture's current places_, so a test that changes places_
  // (config_home, data_home) affects only the runs that follow. Returns the command's exit code.
  int Run(int (*command)(const std::vector<std::string>&, const Places&, std::ostream&, std::ostream&),
          std::vector<std::string> args) {
    // Emptying both streams first means every later find() sees only this run's output, never text
    // left over from an earlier run.
    out_.str("");
    err_.str("");
    return command(args, places_, out_, err_);
  }

  // Parses a file the tool wrote into a JSON value so single fields can be compared.
  static Json::Value Read(const fs::path& file) {
    std::ifstream in(file);
    Json::Value v;
    in >> v;
    return v;
  }

  // Creates any missing parent folders first, then replaces the whole file with text.
  void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // temp_ is declared before root_, and members are initialised in declaration order, so root_ can
  // read temp_.folder() safely.
  sb::test::TempDir temp_{"sb-browser-test"};
  fs::path root_ = temp_.folder();
  // Only home and system_root are set in SetUp; config_home and data_home stay empty unless a test
  // sets them.
  Places places_;
  std::string host_;
  // Stand in for the standard output and error streams of the command under test.
  std::ostringstream out_, err_;
};

// Installs all four browser kinds in both scopes, once with the default configuration folder and
// once with a redirected one, and checks each manifest's path, contents and mode before removing
// it again.
TEST_F(BrowserRegistrationTest, InstallWritesEveryBrowsersManifestWhereItReadsThemAndUninstallRemovesThem) {
  struct Case {
    BrowserKind kind;
    const char* user_dir;  // below the browsers' configuration folder; Firefox's below the home folder
    const char* system_dir;
  };
  // Each row gives the expected user and system folder for one kind, relative to the configuration
  // folder (or home, for Firefox) and to the system root.
  const Case cases[] = {
      {BrowserKind::kChromium, "chromium/NativeMessagingHosts", "etc/chromium/native-messaging-hosts"},
      {BrowserKind::kChrome, "google-chrome/NativeMessagingHosts", "etc/opt/chrome/native-messaging-hosts"},
      {BrowserKind::kEdge, "microsoft-edge/NativeMessagingHosts", "etc/opt/edge/native-messaging-hosts"},
      {BrowserKind::kFirefox, ".mozilla/native-messaging-hosts", "usr/lib/mozilla/native-messaging-hosts"},
  };
  // The configuration folder is ~/.config, or $XDG_CONFIG_HOME when that is set.
  for (const fs::path& config_home : {fs::path(), root_ / "xdg-config"}) {
    // An empty config_home stands for "not set": the first pass expects root_/home/.config, the
    // second root_/xdg-config.
    places_.config_home = config_home;
    const fs::path config = config_home.empty() ? places_.home / ".config" : config_home;
    // false tests the user scope, true the --system scope, which writes below places_.system_root.
    for (bool system : {false, true}) {
      // Labels any failure with the folder and scope, since the same checks run four times.
      SCOPED_TRACE(config.string() + (system ? " system" : " user"));
      std::vector<std::string> args{"--host", host_};
      if (system) args.push_back("--system");
      // Without --browser, one install writes a manifest for every kind; the loop below checks all
      // four exist.
      ASSERT_EQ(Run(InstallBrowser, args), 0) << err_.str();
      for (const Case& c : cases) {
        SCOPED_TRACE(BrowserName(c.kind));
        const bool firefox = c.kind == BrowserKind::kFirefox;
        // Only the Chromium-family folders move with the configuration folder; Firefox's stays at
        // home/.mozilla/native-messaging-hosts in both passes.
        const fs::path user_dir = firefox ? places_.home / c.user_dir : config / c.user_dir;
        // Every kind and scope uses the same file name, org.signbridge.host.json; only the folder
        // differs.
        const fs::path file = (system ? places_.system_root / c.system_dir : user_dir) / "org.signbridge.host.json";
        ASSERT_TRUE(fs::exists(file));
        // ManifestFile must compute the exact path the install wrote, as later steps and doctor
        // look files up through it.
        EXPECT_EQ(ManifestFile(c.kind, system, places_), file);
        const Json::Value m = Read(file);
        EXPECT_EQ(m["name"].asString(), "org.signbridge.host");
        EXPECT_EQ(m["path"].asString(), host_);
        EXPECT_EQ(m["type"].asString(), "stdio");
        // Each family names the extension it admits its own way; exactly signbridge's.
        const Json::Value& admitted = m[firefox ? "allowed_extensions" : "allowed_origins"];
        // Exactly one admitted entry: a second, foreign one would open the host to another
        // extension.
        ASSERT_EQ(admitted.size(), 1u);
        EXPECT_EQ(admitted[0].asString(), firefox ? std::string("extension@signbridge.org")
                                                  : std::string("chrome-extension://") + kExtensionId + "/");
        // Each file carries only its own family's key; CheckManifest treats the other family's key
        // as admitting nothing.
        EXPECT_FALSE(m.isMember(firefox ? "allowed_origins" : "allowed_extensions"));
        EXPECT_EQ(CheckManifest(file, c.kind).state, ManifestCheck::State::kUsable);
        // Masking with perms::all drops the set-id and sticky bits, so the mode must be exactly
        // 0644: owner read and write, everyone else read only.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
      }
      // With a redirected configuration folder, nothing may also appear in home/.config for the
      // Chromium family, where the browsers would no longer read it.
      for (const Case& c : cases) {
        if (!config_home.empty() && c.kind != BrowserKind::kFirefox) {
          EXPECT_FALSE(fs::exists(places_.home / ".config" / c.user_dir / "org.signbridge.host.json"));
        }
      }
      // Removing the user registrations leaves the system ones alone and the other way round.
      ASSERT_EQ(Run(UninstallBrowser, system ? std::vector<std::string>{"--system"} : std::vector<std::string>{}), 0);
      for (const Case& c : cases) {
        // Uninstall in a scope must remove all four manifests of that scope, checked through
        // ManifestFile.
        EXPECT_FALSE(fs::exists(ManifestFile(c.kind, system, places_)));
      }
      // Run after the user scope's removal (or while only system files exist), so at least one
      // pass removes nothing and must still succeed.
      EXPECT_EQ(Run(UninstallBrowser, {}), 0) << "removing what is not there is not an error";
    }
  }
  // Back to the default home/.config for the single-browser checks below.
  places_.config_home.clear();
  // --browser edge writes only the Edge manifest; Chromium's must stay absent.
  ASSERT_EQ(Run(InstallBrowser, {"--host", host_, "--browser", "edge"}), 0);
  EXPECT_TRUE(fs::exists(ManifestFile(BrowserKind::kEdge, false, places_)));
  EXPECT_FALSE(fs::exists(ManifestFile(BrowserKind::kChromium, false, places_)));
  // --dir with exactly one --browser writes the manifest straight into the given folder instead of
  // the browser's own.
  ASSERT_EQ(Run(InstallBrowser, {"--host", host_, "--browser", "chromium", "--dir", (root_ / "profile").string()}), 0);
  EXPECT_TRUE(fs::exists(root_ / "profile" / "org.signbridge.host.json"));
}

// Each refused install returns 2 for a usage mistake or 1 for a host that does not exist, and
// names the reason on the error stream.
TEST_F(BrowserRegistrationTest, InstallRefusesWhatABrowserWouldIgnore) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"--host", "bin/signbridge-host"}, 2, "absolute"},
      {{"--host", "/nonexistent/signbridge-host"}, 1, "does not exist"},
      {{"--host", "HOST", "--browser", "safari"}, 2, "unknown browser"},
      {{"--host", "HOST", "--extension-id", "ABC"}, 2, "32 letters"},
      {{"--host", "HOST", "--dir", "/tmp/x"}, 2, "one --browser"},
      {{"--host", "HOST", "--bogus"}, 2, "unexpected argument"},
  };
  // Copies the row's arguments so the literal HOST can be swapped without touching the const
  // table.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      // HOST becomes the fixture's executable host, so in each row only the argument under test is
      // wrong.
      if (a == "HOST") a = host_;
    }
    // The expected phrase is streamed with a failed check so the row can be found.
    EXPECT_EQ(Run(InstallBrowser, args), c.code) << c.says;
    EXPECT_NE(err_.str().find(c.says), std::string::npos) << err_.str();
  }
  // None of the refused installs created the default configuration folder, so every refusal
  // happens before anything is written.
  EXPECT_FALSE(fs::exists(places_.home / ".config"));
}

// CurrentPlaces takes XDG_CONFIG_HOME and XDG_DATA_HOME only when absolute: unset, empty and
// relative values all leave the folder empty.
TEST_F(BrowserRegistrationTest, CurrentPlacesFollowAnAbsoluteXdgConfigHomeAndDataHome) {
  const struct {
    // nullptr rows unset the variable; the others set it, including to the empty string.
    const char* value;  // nullptr: unset
    const char* folder;
  } cases[] = {
      {nullptr, ""}, {"", ""}, {"/srv/folder", "/srv/folder"}, {"relative/folder", ""},
  };
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    for (const auto& c : cases) {
      if (c.value) {
        ::setenv(variable, c.value, 1);
      } else {
        ::unsetenv(variable);
      }
      // CurrentPlaces reads the process environment, not the fixture's places_.
      const Places places = CurrentPlaces();
      // Index 4 is the first letter after "XDG_": 'C' in XDG_CONFIG_HOME, 'D' in XDG_DATA_HOME.
      const bool config = variable[4] == 'C';
      // Compares only the field the current variable feeds, so each row checks one mapping.
      EXPECT_EQ(config ? places.config_home : places.data_home, fs::path(c.folder))
          << variable << "=" << (c.value ? c.value : "(unset)");
      if (config) {
        // An empty folder means ConfigHome falls back to home/.config; "/srv/folder" is returned
        // as is.
        EXPECT_EQ(ConfigHome(places), c.folder[0] ? fs::path(c.folder) : places.home / ".config");
      }
    }
    ::unsetenv(variable);
  }
  ::unsetenv("XDG_DATA_HOME");
}

// Manifests from earlier versions admitted an add-on ID no shipped add-on owns; doctor must flag
// them, and install must replace or remove them, scope by scope.
TEST_F(BrowserRegistrationTest, FirefoxAdmitsTheOwnedAddOnAndAnEarlierUnownedRegistrationGoes) {
  // What earlier versions wrote for Firefox: a manifest admitting an ID no shipped add-on owns.
  const auto manifest_for = [&](const char* add_on) {
    // Builds a manifest in the earlier layout, differing only in the one add-on ID it admits.
    return "{\"name\":\"org.signbridge.host\",\"type\":\"stdio\",\"path\":\"" + host_ +
           "\",\"allowed_extensions\":[\"" + add_on + "\"]}";
  };
  // user and system are the two paths the Firefox kind reads, used below to plant and check
  // manifests.
  const fs::path user = ManifestFile(BrowserKind::kFirefox, false, places_);
  const fs::path system = ManifestFile(BrowserKind::kFirefox, true, places_);
  EXPECT_EQ(user, places_.home / ".mozilla/native-messaging-hosts/org.signbridge.host.json");
  EXPECT_EQ(system, places_.system_root / "usr/lib/mozilla/native-messaging-hosts/org.signbridge.host.json");
  // The ID is the one the Firefox build carries (extension/build.py).
  EXPECT_STREQ(kFirefoxExtensionId, "extension@signbridge.org");

  // doctor names the earlier registrations as faults and says how to mend them.
  ASSERT_EQ(Run(InstallBrowser, {"--host", host_, "--browser", "chromium"}), 0);
  // Both scopes hold the unowned ID, so doctor must report each and give the system one its own
  // root command.
  Write(user, manifest_for(kUnownedFirefoxExtensionId));
  Write(system, manifest_for(kUnownedFirefoxExtensionId));
  // Doctor returns 1 here because of the PROBLEM lines it prints.
  EXPECT_EQ(Run(Doctor, {}), 1);
  EXPECT_NE(out_.str().find("PROBLEM  firefox: the host manifest " + user.string() +
                            " admits the add-on ID signbridge@signbridge.org, which no shipped extension owns"),
            std::string::npos) << out_.str();
  // The advice for the system manifest adds --system and says to run it as root.
  EXPECT_NE(out_.str().find("signbridge install-browser --browser firefox --system\" as root"), std::string::npos)
      << out_.str();

  // Registering Firefox replaces the one of its own scope; the other scope's stays.
  ASSERT_EQ(Run(InstallBrowser, {"--host", host_, "--browser", "firefox"}), 0) << err_.str();
  // Installing Firefox in the user scope names the file it replaced and why.
  EXPECT_NE(out_.str().find("firefox: " + user.string() + " (replaces one that admitted the add-on ID " +
                            "signbridge@signbridge.org, which no shipped extension owns)"),
            std::string::npos) << out_.str();
  Json::Value only_ours(Json::arrayValue);
  only_ours.append("extension@signbridge.org");
  EXPECT_EQ(Read(user)["allowed_extensions"], only_ours);
  // The replaced user manifest is usable, while the system one, in the other scope, is still the
  // broken earlier one.
  EXPECT_EQ(CheckManifest(user, BrowserKind::kFirefox).state, ManifestCheck::State::kUsable);
  EXPECT_EQ(CheckManifest(system, BrowserKind::kFirefox).state, ManifestCheck::State::kBroken);
  // Registering only other browsers still takes the earlier one away.
  ASSERT_EQ(Run(InstallBrowser, {"--host", host_, "--browser", "chrome", "--system"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("firefox: removed " + system.string()), std::string::npos) << out_.str();
  EXPECT_FALSE(fs::exists(system));

  // A manifest of our name that admits some other add-on only: not ours to leave so.
  Write(user, manifest_for("their-add-on@example.org"));
  EXPECT_EQ(Run(Doctor, {}), 1);
  EXPECT_NE(out_.str().find("PROBLEM  firefox: the host manifest " + user.string() +
                            " does not list extension@signbridge.org in \"allowed_extensions\""),
            std::string::npos) << out_.str();
  // A plain install, all browsers in the user scope, overwrites that manifest with ours.
  ASSERT_EQ(Run(InstallBrowser, {"--host", host_}), 0) << err_.str();
  EXPECT_EQ(CheckManifest(user, BrowserKind::kFirefox).state, ManifestCheck::State::kUsable);
  // The exit code is not checked; only the printed lines matter here.
  Run(Doctor, {});
  EXPECT_NE(out_.str().find("ok       firefox: registered (" + user.string() + ")"), std::string::npos) << out_.str();
  // No PROBLEM line about Firefox may remain once its manifest is ours.
  EXPECT_EQ(out_.str().find("PROBLEM  firefox"), std::string::npos) << out_.str();
  // --browser firefox removes just that manifest.
  ASSERT_EQ(Run(UninstallBrowser, {"--browser", "firefox"}), 0);
  EXPECT_FALSE(fs::exists(user));
}

// Feeds CheckManifest one manifest text per row and checks both the state and a phrase of its
// detail.
TEST_F(BrowserRegistrationTest, CheckManifestSaysWhatABrowserWouldRefuse) {
  const fs::path file = root_ / "org.signbridge.host.json";
  // The one Chromium-family origin the tool writes, as a JSON array.
  const std::string origin = std::string("[\"chrome-extension://") + kExtensionId + "/\"]";
  const struct {
    std::string text;
    ManifestCheck::State state;
    const char* says;
    // Rows that name no kind check as Chromium; the later rows switch to Firefox.
    BrowserKind kind = BrowserKind::kChromium;
  } cases[] = {
      {"{\"name\":\"org.signbridge.host\",\"type\":\"stdio\",\"path\":\"HOST\",\"allowed_origins\":" + origin + "}",
       ManifestCheck::State::kUsable, ""},
      {"{not json", ManifestCheck::State::kBroken, "not valid JSON"},
      {"{\"name\":\"Org.Signbridge.Host\",\"type\":\"stdio\",\"path\":\"HOST\",\"allowed_origins\":" + origin + "}",
       ManifestCheck::State::kBroken, "valid \"name\""},
      {"{\"name\":\"org.other\",\"type\":\"stdio\",\"path\":\"HOST\",\"allowed_origins\":" + origin + "}",
       ManifestCheck::State::kBroken, "file name"},
      {"{\"name\":\"org.signbridge.host\",\"type\":\"stdio\",\"path\":\"bin/h\",\"allowed_origins\":" + origin + "}",
       ManifestCheck::State::kBroken, "absolute"},
      {"{\"name\":\"org.signbridge.host\",\"type\":\"stdio\",\"path\":\"/no/such/host\",\"allowed_origins\":" + origin +
           "}",
       ManifestCheck::State::kBroken, "not executable"},
      {"{\"name\":\"org.signbridge.host\",\"type\":\"stdio\",\"path\":\"HOST\",\"allowed_origins\":"
       "[\"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/\"]}",
       ManifestCheck::State::kBroken, "does not list"},
      {"{\"name\":\"org.signbridge.host\",\"type\":\"stdio\",\"path\":\"HOST\",\"allowed_extensions\":[]}",
       ManifestCheck::State::kBroken, "which Firefox refuses", BrowserKind::kFirefox},
      {"{\"name\":\"org.signbridge.host\",\"type\":\"stdio\",\"path\":\"HOST\",\"allowed_extensions\":"
       "[\"a@example.org\",\"signbridge@signbridge.org\"]}",
       ManifestCheck::State::kBroken, "no shipped extension owns", BrowserKind::kFirefox},
      {"{\"name\":\"org.signbridge.host\",\"type\":\"stdio\",\"path\":\"HOST\",\"allowed_extensions\":"
       "[\"a@example.org\"]}",
       ManifestCheck::State::kBroken, "does not list extension@signbridge.org", BrowserKind::kFirefox},
      {"{\"name\":\"org.signbridge.host\",\"type\":\"stdio\",\"path\":\"HOST\",\"allowed_extensions\":"
       "[\"extension@signbridge.org\"]}",
       ManifestCheck::State::kUsable, "", BrowserKind::kFirefox},
      // A Chromium-family list does not open the door in Firefox, nor the other way round.
      {"{\"name\":\"org.signbridge.host\",\"type\":\"stdio\",\"path\":\"HOST\",\"allowed_origins\":" + origin + "}",
       ManifestCheck::State::kBroken, "admits no add-on", BrowserKind::kFirefox},
      {"{\"name\":\"org.signbridge.host\",\"type\":\"stdio\",\"path\":\"HOST\",\"allowed_extensions\":"
       "[\"extension@signbridge.org\"]}",
       ManifestCheck::State::kBroken, "does not list"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // Only the first HOST is replaced, as each row names the host once, in "path".
    if (auto at = text.find("HOST"); at != std::string::npos) text.replace(at, 4, host_);
    Write(file, text);
    const ManifestCheck check = CheckManifest(file, c.kind);
    EXPECT_EQ(check.state, c.state) << text;
    // Rows with an empty phrase always pass this check, since find("") returns 0; for them only
    // the state is tested.
    EXPECT_NE(check.detail.find(c.says), std::string::npos) << check.detail;
  }
  fs::remove(file);
  // Once the file is gone the state is kMissing, distinct from kBroken.
  EXPECT_EQ(CheckManifest(file, BrowserKind::kChromium).state, ManifestCheck::State::kMissing);
}

// Runs doctor over a series of service entries and manifests and checks that each missing or
// unusable part is named.
TEST_F(BrowserRegistrationTest, DoctorNamesWhatIsMissing) {
  // The entry lies below root_/config, the XDG_CONFIG_HOME SetUp set.
  const fs::path entry = root_ / "config" / "signbridge" / "components" / "TarvServiceLibrary.TarvService.json";
  const std::string library = (root_ / "bin" / "libservice.so").string();
  // A one-byte file that exists but is no loadable library.
  std::ofstream(library) << "x";
  // Writes the service entry; settings with a "script" part use the built emulator library, all
  // others the one-byte file above.
  auto entry_with = [&](const std::string& settings) {
    const bool emulator = settings.find("script") != std::string::npos;
    Write(entry, "{\"progId\":\"TarvServiceLibrary.TarvService\",\"clsid\":\"{5B1D6C1E-7A0B-4F0E-9E1A-3C7E51A0E002}\","
                 "\"library\":\"" + (emulator ? std::string(SB_EMULATOR_LIBRARY) : library) +
                 "\",\"settings\":" + settings + "}");
  };
  // A FIFO and a password file group members can read, to provoke the "not a regular file" and
  // "other users can read" reports.
  const std::string fifo = (root_ / "key.fifo").string();
  const std::string loose = (root_ / "loose.txt").string();
  fs::remove(fifo);
  // Removing first keeps mkfifo from failing with an existing name.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(loose) << "password\n";
  // Mode 0640: group read without others read, which doctor still reports as readable by other
  // users.
  fs::permissions(loose, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const struct {
    std::string settings;  // empty: no registration
    bool manifest;
    std::vector<const char*> says;
  } cases[] = {
      {"", false, {"no browser knows the host", "no signing service is registered"}},
      // The built host, found beside this test's folder, cannot load a library that is no library.
      {"{}", true,
       {"chromium: registered", "no signing key is set",
        "the host cannot use the signing service; it answers: Не удалось подключиться к библиотеке"}},
      {"{\"key\":{\"source\":\"pem\",\"keyFile\":\"missing.key\",\"certificateFile\":\"/nonexistent.crt\"}}", true,
       {"missing.key, which this user cannot read", "/nonexistent.crt, which this user cannot read"}},
      {"{\"key\":{\"source\":\"pem\",\"keyFile\":\"" + fifo + "\",\"certificateFile\":\"" + library +
           "\",\"passwordFile\":\"" + loose + "\"}}",
       true,
       {"key.fifo, which is not a regular file", "loose.txt, which other users can read"}},
      {"{\"script\":{}}", true, {"test emulator", "the host starts and opens a context"}},
      // How the user is asked before signing.
      {"{\"consent\":\"ask\",\"pinentry\":\"/nonexistent/pinentry-x\",\"key\":{\"source\":\"pem\",\"keyFile\":\"" + library +
           "\",\"certificateFile\":\"" + library + "\"}}",
       true,
       {"PROBLEM  consent is \"ask\", but the pinentry program \"/nonexistent/pinentry-x\" is not found"}},
      {"{\"consent\":\"allow\",\"key\":{\"source\":\"pkcs11\",\"token\":\"t\"}}", true,
       {"note     consent is \"allow\": the service signs without asking", "the token's certificates cannot be listed"}},
  };
  // A registration for every user (an installed package) would be found where none is expected.
  const bool system_service = fs::exists("/etc/signbridge/components/TarvServiceLibrary.TarvService.json");
  // The row without an entry is skipped when a system-wide entry exists, since doctor would then
  // find a service.
  for (const auto& c : cases) {
    if (c.settings.empty() && system_service) continue;
    // Each row starts without an entry; empty settings leave it that way.
    fs::remove(entry);
    if (!c.settings.empty()) entry_with(c.settings);
    // Removes every user manifest so that only the row's manifest flag decides whether a browser
    // knows the host.
    Run(UninstallBrowser, {});
    if (c.manifest) {
      ASSERT_EQ(Run(InstallBrowser, {"--host", host_, "--browser", "chromium"}), 0);
    }
    // The exit code is not checked; the rows test printed text only.
    Run(Doctor, {});
    for (const char* text : c.says) EXPECT_NE(out_.str().find(text), std::string::npos) << text << "\n" << out_.str();
  }
  // The manifests doctor reads are those the browsers read: with XDG_CONFIG_HOME set, one left in
  // ~/.config does not count (and is pointed out), one in the XDG folder does.
  entry_with("{\"script\":{}}");
  // From here an emulator entry makes the service side usable, so only the manifest location
  // decides the result.
  Run(UninstallBrowser, {});
  ASSERT_EQ(Run(InstallBrowser, {"--host", host_, "--browser", "chromium"}), 0);
  // Records the home/.config path now, before config_home moves, so the note below can name it.
  const fs::path unread = ManifestFile(BrowserKind::kChromium, false, places_);
  // Redirecting the configuration folder leaves the manifest just written where the browsers no
  // longer read it.
  places_.config_home = root_ / "xdg-config";
  // Doctor fails, finds no browser, and points out the manifest left behind.
  EXPECT_EQ(Run(Doctor, {}), 1);
  EXPECT_NE(out_.str().find("no browser knows the host"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("note     chromium: " + unread.string() + " is not read: XDG_CONFIG_HOME moves"),
            std::string::npos) << out_.str();
  ASSERT_EQ(Run(InstallBrowser, {"--host", host_, "--browser", "chromium"}), 0);
  // With the manifest in the redirected folder and a usable service, doctor returns 0.
  EXPECT_EQ(Run(Doctor, {}), 0) << out_.str();
  EXPECT_NE(out_.str().find("ok       chromium: registered (" + (root_ / "xdg-config").string()), std::string::npos)
      << out_.str();
  // Back to the default folder for the last check.
  places_.config_home.clear();

  // A broken user-level manifest hides a good system one, so it is reported.
  Write(ManifestFile(BrowserKind::kChrome, false, places_), "{}");
  // An empty JSON object at Chrome's user path is reported as a problem even though no system
  // manifest was installed.
  EXPECT_EQ(Run(Doctor, {}), 1);
  EXPECT_NE(out_.str().find("PROBLEM  chrome: the host manifest"), std::string::npos) << out_.str();
}

// A service library, its entry or a folder of theirs that others can change: the host does not
// load the service, and doctor names each path with the command that mends it.
TEST_F(BrowserRegistrationTest, DoctorNamesComponentPathsOthersCanChange) {
  // The components folder is the one below XDG_CONFIG_HOME from SetUp.
  const fs::path components = root_ / "config" / "signbridge" / "components";
  const fs::path entry = components / "TarvServiceLibrary.TarvService.json";
  const fs::path lib_dir = root_ / "lib";
  const fs::path library = lib_dir / "libservice.so";
  fs::create_directories(lib_dir);
  // A copy of the emulator library lets the test change its mode without touching the built file.
  fs::copy_file(SB_EMULATOR_LIBRARY, library);
  Write(entry, "{\"progId\":\"TarvServiceLibrary.TarvService\",\"clsid\":\"{5B1D6C1E-7A0B-4F0E-9E1A-3C7E51A0E002}\","
               "\"library\":\"" + library.string() + "\",\"settings\":{\"script\":{}}}");
  const auto problem = [&](const fs::path& path, const std::string& writable) {
    return "PROBLEM  " + path.string() + " is writable by " + writable +
           ": the host does not load a component that others can change; chmod go-w " + path.string() + "\n";
  };
  // Modes others cannot write: 0755 for the library and folders, 0644 for the entry.
  const std::pair<fs::path, mode_t> proper[] = {{library, 0755}, {lib_dir, 0755}, {entry, 0644}, {components, 0755}};
  for (const auto& [path, mode] : proper) ::chmod(path.c_str(), mode);
  // With those modes doctor raises no complaint and the host opens a context.
  Run(Doctor, {});
  EXPECT_EQ(out_.str().find("the host does not load a component"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("ok       the host starts and opens a context in the signing service"), std::string::npos)
      << out_.str();

  ::chmod(library.c_str(), 0777);
  ::chmod(lib_dir.c_str(), 0777);
  ::chmod(entry.c_str(), 0664);
  ::chmod(components.c_str(), 0757);
  // Now each of the four paths is writable by someone else, so doctor returns 1.
  EXPECT_EQ(Run(Doctor, {}), 1);
  // Expected wording follows the mode: 0777 gives "group and others", 0664 "group", 0757 "others".
  for (const std::string& line : {problem(library, "group and others"), problem(lib_dir, "group and others"),
                                  problem(entry, "group"), problem(components, "others")}) {
    EXPECT_NE(out_.str().find(line), std::string::npos) << line << out_.str();
  }
  // The host refuses the service as it refuses one that does not load.
  EXPECT_NE(out_.str().find("the host cannot use the signing service; it answers: Не удалось подключиться к библиотеке"),
            std::string::npos) << out_.str();
  ::chmod(components.c_str(), 0755);
}

// doctor judges the settings by the rules the service applies (settings_check.h): every mistake
// that would fail each signing is a problem, named with what is allowed or meant.
TEST_F(BrowserRegistrationTest, DoctorChecksTheSettingsAsTheServiceDoes) {
  // Each call rewrites the entry with a missing library; only the settings reports are checked.
  const fs::path entry = root_ / "config" / "signbridge" / "components" / "TarvServiceLibrary.TarvService.json";
  // Returns doctor's exit code after writing the entry.
  const auto doctor_with = [&](const std::string& settings) {
    Write(entry, "{\"progId\":\"TarvServiceLibrary.TarvService\",\"clsid\":\"{5B1D6C1E-7A0B-4F0E-9E1A-3C7E51A0E002}\","
                 "\"library\":\"/nonexistent/libservice.so\",\"settings\":" + settings + "}");
    return Run(Doctor, {});
  };
  // A registered browser keeps the browser checks from adding their own problems.
  ASSERT_EQ(Run(InstallBrowser, {"--host", host_, "--browser", "chromium"}), 0);
  // One settings object with six mistakes: misspelled values and keys and an out-of-range number,
  // each expected as its own line.
  EXPECT_EQ(doctor_with(R"({"consent": "alow", "digest": "sha265", "validateChain": "yes", "consnet": "allow",
                            "xmlMaxDepth": 1000, "key": {"source": "pkcs12", "file": "/k.p12", "passwrdFile": "/pw"}})"),
            1);
  // Misspelled keys get the nearest known name, "consnet" giving consent, and wrong values list
  // what is allowed, e.g. 1000 against 1..256.
  for (const char* text : {
           "PROBLEM  setting consent is \"alow\"; allowed: ask, allow, deny (in ",
           "PROBLEM  setting digest is \"sha265\"; allowed: sha256, sha384, sha512",
           "PROBLEM  setting validateChain is \"yes\"; allowed: true, false",
           "PROBLEM  unknown setting consnet — did you mean consent?",
           "PROBLEM  setting xmlMaxDepth is 1000; allowed: 1..256",
           "PROBLEM  unknown setting key.passwrdFile — did you mean key.passwordFile?",
       }) {
    EXPECT_NE(out_.str().find(text), std::string::npos) << text << "\n" << out_.str();
  }
  // Settings that each look right alone but clash: validateChain without trustAnchorsFile,
  // key.file under the pem source, and no certificateFile.
  doctor_with(R"({"consent": "allow", "validateChain": true, "key": {"source": "pem", "keyFile": "k.pem", "file": "x"}})");
  for (const char* text : {"PROBLEM  setting validateChain is true, which needs trustAnchorsFile",
                           "PROBLEM  setting key.file is not read with key.source \"pem\"",
                           "PROBLEM  setting key.certificateFile is missing"}) {
    EXPECT_NE(out_.str().find(text), std::string::npos) << text << "\n" << out_.str();
  }
  // Known settings with allowed values produce the single ok line.
  doctor_with(R"({"consent": "allow", "digest": "sha384"})");
  EXPECT_NE(out_.str().find("ok       the signing service's settings are all known and within their allowed values"),
            std::string::npos) << out_.str();
}

// A file planted where the tool writes or reads its own (by someone who may write into the folder,
// or into a shared --dir) changes nothing but the tool's answer; and what it makes has the access
// it means whatever the umask.
TEST_F(BrowserRegistrationTest, PlantedFilesAndTheUmaskChangeNothing) {
  // The test plants a symbolic link where the tool could write a temporary file, then checks the
  // link's target is untouched and the created files have their intended modes.
  const fs::path file = ManifestFile(BrowserKind::kChromium, false, places_);
  // The link's target; its content and 0600 mode must survive both installs.
  const fs::path victim = root_ / "victim.txt";
  std::ofstream(victim) << "precious";
  ::chmod(victim.c_str(), 0600);
  fs::create_directories(file.parent_path());
  // The link's name is the manifest's path plus ".tmp-" and this process's id.
  fs::create_symlink(victim, file.string() + ".tmp-" + std::to_string(::getpid()));
  // Umask 0 would let created files take whatever mode the tool requests; the modes are expected
  // to be 0644 and 0755 anyway.
  const mode_t umask = ::umask(0);
  const int installed = Run(InstallBrowser, {"--host", host_, "--browser", "chromium"});
  const int installed_firefox = Run(InstallBrowser, {"--host", host_, "--browser", "firefox"});
  ::umask(umask);
  ASSERT_EQ(installed, 0) << err_.str();
  ASSERT_EQ(installed_firefox, 0) << err_.str();
  std::ifstream in(victim);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "precious");
  // The target's mode is still exactly 0600: no chmod went through the link.
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(CheckManifest(file, BrowserKind::kChromium).state, ManifestCheck::State::kUsable);
  // 0644 for files and 0755 for folders.
  const fs::perms file_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const fs::perms folder_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
  const fs::path firefox = ManifestFile(BrowserKind::kFirefox, false, places_);
  EXPECT_EQ(fs::status(firefox).permissions(), file_mode);
  // Walks from the manifest's folder up to, but not including, home: native-messaging-hosts and
  // then .mozilla.
  for (fs::path folder = firefox.parent_path(); folder != places_.home; folder = folder.parent_path()) {
    EXPECT_EQ(fs::status(folder).permissions(), folder_mode) << folder;
  }

  // A FIFO or a device under a manifest's name is not waited on nor read without end.
  fs::remove(file);
  // A FIFO under the Chromium manifest name; opening it for reading would block.
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  fs::remove(firefox);
  // A link to /dev/zero under the Firefox manifest name; reading it would never end.
  fs::create_symlink("/dev/zero", firefox);
  for (BrowserKind kind : {BrowserKind::kChromium, BrowserKind::kFirefox}) {
    const ManifestCheck check = CheckManifest(ManifestFile(kind, false, places_), kind);
    EXPECT_EQ(check.state, ManifestCheck::State::kBroken);
    // Both give the same exact detail, without waiting for the FIFO or reading the device.
    EXPECT_EQ(check.detail, "cannot be read: is not a regular file");
  }
  // 5000 opening and 5000 closing brackets: JSON nested far deeper than any manifest, expected to
  // be reported as not valid JSON.
  Write(ManifestFile(BrowserKind::kEdge, false, places_), std::string(5000, '[') + std::string(5000, ']'));
  EXPECT_NE(CheckManifest(ManifestFile(BrowserKind::kEdge, false, places_), BrowserKind::kEdge).detail.find("not valid JSON"),
            std::string::npos);
  // The unreadable Firefox manifest makes doctor return 1 and name its path.
  EXPECT_EQ(Run(Doctor, {}), 1);
  EXPECT_NE(out_.str().find("PROBLEM  firefox: the host manifest " + firefox.string() +
                            " cannot be read: is not a regular file"),
            std::string::npos) << out_.str();
}

// What doctor prints of paths it did not choose stays on its line.
TEST_F(BrowserRegistrationTest, DoctorPrintsForeignPathsOnTheirOwnLine) {
  // The JSON escapes \n and \t become a real newline and tab in the parsed library path, which
  // then holds text that would look like an ok line.
  Write(root_ / "config" / "signbridge" / "components" / "TarvServiceLibrary.TarvService.json",
        "{\"progId\":\"TarvServiceLibrary.TarvService\",\"clsid\":\"{5B1D6C1E-7A0B-4F0E-9E1A-3C7E51A0E002}\","
        "\"library\":\"/nonexistent/lib\\nok       all is well\\tx.so\",\"settings\":{}}");
  Run(Doctor, {});
  // Doctor prints the path with those characters escaped, as a backslash and a letter, so it stays
  // on its PROBLEM line.
  EXPECT_NE(out_.str().find("PROBLEM  the signing service library /nonexistent/lib\\nok       all is well\\tx.so does not"),
            std::string::npos) << out_.str();
  // No line begins with the planted ok text.
  EXPECT_EQ(out_.str().find("\nok       all is well"), std::string::npos) << out_.str();
}

// Builds Snap and Flatpak layouts below the system root and home, runs doctor, and checks which
// notes, ok lines and problems it prints for each confined browser.
TEST_F(BrowserRegistrationTest, DoctorSaysWhatSnapAndFlatpakBrowsersNeed) {
  // Fake layouts: the snap mount folder and Flatpak installations below the system root, the
  // user's Flatpak installation in the home folder, a desktop portal program that names the
  // WebExtensions interface (or only others), the proxy's D-Bus service file.
  const fs::path root = places_.system_root;
  // Creating a folder is all doctor sees of an installed package.
  const auto make_dir = [](const fs::path& dir) { fs::create_directories(dir); };
  // The portal program's contents decide whether doctor counts it.
  const auto portal = [&](const char* interfaces) { Write(root / "usr/libexec/xdg-desktop-portal", interfaces); };
  const auto proxy = [&] {
    Write(root / "usr/share/dbus-1/services/org.freedesktop.NativeMessagingProxy.service",
          "[D-BUS Service]\nName=org.freedesktop.NativeMessagingProxy\n");
  };
  // 3 << 20 is 3145728 bytes of 'x', so the interface name starts exactly on a 1 MiB boundary,
  // followed by NUL bytes as in a program.
  const std::string binary_with_interface =
      std::string(3 << 20, 'x') + "org.freedesktop.portal.Web" + "Extensions" + std::string(100, '\0');
  const struct {
    const char* name;
    std::function<void()> layout;
    std::vector<std::string> says;
    std::vector<std::string> never;
    bool problem;  // whether a PROBLEM line about a confined browser is expected
  } cases[] = {
      {"no confined browser", [] {}, {}, {"Snap", "Flatpak"}, false},
      {"Firefox Snap, nothing to start the host, not registered",
       [&] { make_dir(root / "snap/firefox/current"); },
       {"note     Firefox (Snap) is installed (" + (root / "snap/firefox").string() + ")",
        "PROBLEM  Firefox (Snap): cannot start the host from inside its sandbox and nothing here can do it for it",
        "PROBLEM  Firefox (Snap): the host is not registered for Firefox: run \"signbridge install-browser --browser "
        "firefox\""},
       {"desktop portal can"}, true},
      {"Firefox Snap, the portal, registered for this user only",
       [&] {
         // Only the snap/firefox folder, without "current", still counts as installed.
         make_dir(root / "snap/firefox");
         portal(binary_with_interface.c_str());
         // An ASSERT inside this void lambda ends only the lambda; the loop then runs doctor
         // regardless.
         ASSERT_EQ(Run(InstallBrowser, {"--host", host_, "--browser", "firefox"}), 0);
       },
       {"ok       Firefox (Snap): the desktop portal can start the host for it",
        "widget.use-xdg-desktop-portal.native-messaging is 1",
        "If that was refused, allow it with: flatpak permission-set webextensions org.signbridge.host snap.firefox yes",
        "SetPermission webextensions true org.signbridge.host snap.firefox \"['yes']\"",
        "note     Firefox (Snap): the host is registered for Firefox only in", "reads only " +
            (root / "usr/lib/mozilla/native-messaging-hosts").string(),
        // The host lies outside the home folder here.
       },
       {"PROBLEM  Firefox", "lies in your home folder"}, false},
      {"a portal without the WebExtensions part counts for nothing",
       [&] {
         // The other snap mount folder, var/lib/snapd/snap, is checked as well.
         make_dir(root / "var/lib/snapd/snap/firefox");
         // Names of other portal interfaces only; the expected problem shows they do not count.
         portal("org.freedesktop.portal.FileChooser org.freedesktop.portal.OpenURI");
       },
       {"Firefox (Snap) is installed (" + (root / "var/lib/snapd/snap/firefox").string() + ")",
        "PROBLEM  Firefox (Snap): cannot start the host from inside its sandbox"},
       {}, true},
      {"Firefox Flatpak for the user, the proxy, registered for every user, the host in the home folder",
       [&] {
         // The user's Flatpak installation lies in the XDG data folder.
         places_.data_home = places_.home / "data";
         // Below data_home, set just above, so the user's Flatpak installation is found through
         // the XDG data folder.
         make_dir(places_.home / "data/flatpak/app/org.mozilla.firefox/current");
         proxy();
         // A host inside the home folder, registered for every user, to provoke the home-folder
         // note.
         const std::string home_host = (places_.home / "apps/signbridge-host").string();
         Write(home_host, "#!/bin/sh\n");
         ::chmod(home_host.c_str(), 0755);
         ASSERT_EQ(Run(InstallBrowser, {"--host", home_host, "--browser", "firefox", "--system"}), 0);
       },
       {"ok       Firefox (Flatpak): xdg-native-messaging-proxy can start the host for it",
        "flatpak override --user --talk-name=org.freedesktop.NativeMessagingProxy org.mozilla.firefox",
        "note     Firefox (Flatpak): the host " + (places_.home / "apps/signbridge-host").string() +
            " lies in your home folder"},
       {"PROBLEM  Firefox", "registered for Firefox only in", "permission-set"}, false},
      {"Chromium Snap: no native messaging at all",
       [&] { make_dir(root / "snap/chromium"); },
       {"note     Chromium (Snap): Chromium installed as a Snap has no native messaging",
        "Sign in a browser from a Debian package", "as a Flatpak with the native messaging proxy"},
       {"PROBLEM  Chromium"}, false},
      {"Chromium-family Flatpaks",
       [&] {
         // Two Chromium-family Flatpaks in the system installation; each gets a note and no
         // problem.
         make_dir(root / "var/lib/flatpak/app/com.microsoft.Edge");
         make_dir(root / "var/lib/flatpak/app/com.google.Chrome");
       },
       {"note     Microsoft Edge (Flatpak): a Flatpak browser of the Chromium family starts native messaging hosts "
        "only inside its sandbox",
        "--talk-name=org.freedesktop.NativeMessagingProxy com.microsoft.Edge", "not Edge's",
        "note     Google Chrome (Flatpak)"},
       {"PROBLEM  Microsoft", "PROBLEM  Google"}, false},
  };
  // Every row starts from an empty system root and home and no data folder, so nothing from an
  // earlier row's layout or install remains.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(places_.home);
    places_.data_home.clear();
    // Builds the row's layout, which may also install manifests.
    c.layout();
    Run(Doctor, {});
    const std::string report = out_.str();
    for (const std::string& text : c.says) EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
    for (const std::string& text : c.never) EXPECT_EQ(report.find(text), std::string::npos) << text << "\n" << report;
    // Set when any of the four confined-browser PROBLEM labels appears, and compared with the
    // row's flag.
    bool problem = false;
    for (const char* label : {"PROBLEM  Firefox (", "PROBLEM  Chromium (", "PROBLEM  Google Chrome (",
                              "PROBLEM  Microsoft Edge ("}) {
      problem = problem || report.find(label) != std::string::npos;
    }
    EXPECT_EQ(problem, c.problem) << report;
  }
}

#ifdef SB_OPENSSL_SERVICE_LIBRARY
// doctor lists the signing certificates of a token through the default service, so that the
// administrator can choose one when the settings choose none.
TEST_F(BrowserRegistrationTest, DoctorListsTheCertificatesOfAToken) {
  // Runs a shell command with root_ as the working folder and returns its exit status.
  const auto shell = [&](const std::string& command) { return sb::test::Shell(root_, command); };
  // Needs the SoftHSM2 tools, pkcs11-tool and the SoftHSM2 module; without them the test is
  // skipped, not failed.
  if (shell("command -v softhsm2-util && command -v pkcs11-tool && test -e /usr/lib/softhsm/libsofthsm2.so") != 0) {
    GTEST_SKIP() << "SoftHSM2 or OpenSC tools are not installed";
  }
  fs::create_directories(root_ / "tokens");
  // Keeps the token's files in root_/tokens through a configuration file named by SOFTHSM2_CONF.
  Write(root_ / "softhsm2.conf", "directories.tokendir = " + (root_ / "tokens").string() + "\nobjectstore.backend = file\n");
  ::setenv("SOFTHSM2_CONF", (root_ / "softhsm2.conf").c_str(), 1);
  // Shared pkcs11-tool prefix that logs into the token "doctor" with PIN 1234.
  const std::string tool = "pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label doctor --login --pin 1234 ";
  // Creates the token in a free slot with user PIN 1234 and security officer PIN 5678.
  ASSERT_EQ(shell("softhsm2-util --init-token --free --label doctor --pin 1234 --so-pin 5678"), 0);
  // Signing certificates: not CA certificates, as openssl req -x509 makes by default.
  Write(root_ / "req.cnf", "[req]\ndistinguished_name = dn\nx509_extensions = leaf\n[dn]\n[leaf]\nbasicConstraints = CA:FALSE\n"
                           "keyUsage = digitalSignature\n");
  // Makes two P-256 key pairs, alpha with id 01 and beta with id 02, and stores a self-signed
  // certificate under each key's id and label.
  for (const std::string name : {"alpha", "beta"}) {
    const std::string id = name == "alpha" ? "01" : "02";
    ASSERT_EQ(shell(tool + "--keypairgen --key-type ec:prime256v1 --id " + id + " --label " + name), 0);
    // openssl signs through the pkcs11 engine with the key on the token; req.cnf makes the
    // certificate a signing leaf rather than a CA.
    ASSERT_EQ(shell("openssl req -config req.cnf -x509 -new -engine pkcs11 -keyform engine -key 'pkcs11:token=doctor;object=" + name +
                    ";type=private;pin-value=1234' -subj /CN=" + name + " -days 30 -outform DER -out " + name + ".der"),
              0);
    ASSERT_EQ(shell(tool + "--write-object " + name + ".der --type cert --id " + id + " --label " + name), 0);
  }
  // The key settings name the token but no object, so doctor lists both certificates and reports
  // that none is chosen.
  Write(root_ / "config" / "signbridge" / "components" / "TarvServiceLibrary.TarvService.json",
        "{\"progId\":\"TarvServiceLibrary.TarvService\",\"clsid\":\"{6D1F4C52-8E0B-4A57-B3C9-2F7E91A04D86}\",\"library\":\"" +
            std::string(SB_OPENSSL_SERVICE_LIBRARY) +
            "\",\"settings\":{\"consent\":\"allow\",\"key\":{\"source\":\"pkcs11\",\"token\":\"doctor\",\"pin\":\"ask\"}}}");
  Run(Doctor, {});
  const std::string report = out_.str();
  for (const char* text : {"note     token certificate \"alpha\": CN=alpha, valid until ",
                           "note     token certificate \"beta\": CN=beta, valid until ",
                           "PROBLEM  the token holds 2 signing certificates and the key settings choose none"}) {
    EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
  }

  // doctor proves that the module, the token and the certificate are there, and says the PIN is
  // asked later; a token that is not there is a problem.
  const struct {
    // A fragment of the key settings, spliced into the entry below.
    std::string key;
    std::vector<std::string> says;
  } tokens[] = {
      {R"("token": "doctor", "object": "alpha", "pin": "ask")",
       {"ok       the token, its module and its certificate (CN=alpha) are there; the PIN will be asked at the first "
        "signing (key.pin is \"ask\")"}},
      {R"("token": "doctor", "object": "beta", "pinFile": "pin.txt")",
       {"ok       the signing key opens and belongs to its certificate (CN=beta)"}},
      {R"("token": "doctor", "object": "beta", "pinFile": "wrong-pin.txt")",
       {"PROBLEM  the signing key cannot be used: Неверный PIN-код токена «doctor»"}},
      {R"("token": "absent", "pin": "ask")", {"PROBLEM  the signing key cannot be used: Токен «absent» не найден"}},
      {R"("token": "doctor", "object": "alpha", "module": "/nonexistent/module.so", "pin": "ask")",
       {"PROBLEM  the signing key cannot be used: "}},
  };
  // Beside the entry, where the relative pinFile names are looked up; 0000 is not the token's PIN.
  sb::test::WriteFile(root_ / "config" / "signbridge" / "components" / "pin.txt", "1234\n");
  sb::test::WriteFile(root_ / "config" / "signbridge" / "components" / "wrong-pin.txt", "0000\n");
  // Each row rewrites the entry with its own key settings and checks doctor's lines.
  for (const auto& c : tokens) {
    SCOPED_TRACE(c.key);
    Write(root_ / "config" / "signbridge" / "components" / "TarvServiceLibrary.TarvService.json",
          "{\"progId\":\"TarvServiceLibrary.TarvService\",\"clsid\":\"{6D1F4C52-8E0B-4A57-B3C9-2F7E91A04D86}\",\"library\":\"" +
              std::string(SB_OPENSSL_SERVICE_LIBRARY) + "\",\"settings\":{\"consent\":\"allow\",\"key\":{\"source\":\"pkcs11\"," +
              c.key + "}}}");
    Run(Doctor, {});
    for (const std::string& text : c.says) EXPECT_NE(out_.str().find(text), std::string::npos) << text << "\n" << out_.str();
  }
  ::unsetenv("SOFTHSM2_CONF");
}

// doctor proves a file key, not only its files: it opens it with its password, matches it with its
// certificate, looks at the certificate's dates and, with validateChain, its chain; relative
// names count from the entry's folder, as for the service.
TEST_F(BrowserRegistrationTest, DoctorProvesTheKey) {
  std::string error;
  // Copies the test key files (ec.key, signer.p12, pw.txt, other.pem, ca.pem and the rest used
  // below) into root_.
  ASSERT_TRUE(sb::test::CopyTestKeys(root_, error)) << error;
  const auto shell = [&](const std::string& command) { return sb::test::Shell(root_, command); };
  // A password file that does not open signer.p12.
  sb::test::WriteFile(root_ / "wrong.txt", "nope\n");
  // A certificate that ended in 2020 and one valid for 400 days, for the EC key.
  Write(root_ / "ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                          "policy = p\ndefault_md = sha256\n[p]\ncommonName = supplied\n");
  // An empty database and serial 01, which openssl ca needs before it issues.
  Write(root_ / "index.txt", "");
  Write(root_ / "serial", "01\n");
  // expired.pem is self-signed with fixed dates ending 2020-02-01; long.pem lasts 400 days, beyond
  // the 30-day window the first row expects a note for.
  ASSERT_EQ(shell("openssl req -new -key ec.key -subj /CN=old -out old.csr && "
                  "openssl ca -config ca.cnf -batch -notext -in old.csr -keyfile ec.key -selfsign "
                  "-startdate 20200101000000Z -enddate 20200201000000Z -out expired.pem && "
                  "openssl req -x509 -new -key ec.key -subj /CN=long -days 400 -out long.pem"),
            0);
  // Absolute path of a file in root_.
  const auto in = [&](const char* name) { return (root_ / name).string(); };
  // pem key settings naming a key file and a certificate file in root_.
  const auto pem = [&](const char* key, const char* certificate) {
    return std::string(R"("key": {"source": "pem", "keyFile": ")") + in(key) + R"(", "certificateFile": ")" +
           in(certificate) + "\"}";
  };
  // The password path is used as given, so a row can pass a relative one: "../../../pw.txt" from
  // root_/config/signbridge/components reaches root_/pw.txt.
  const auto p12 = [&](const std::string& password) {
    return R"("key": {"source": "pkcs12", "file": ")" + in("signer.p12") + R"(", "passwordFile": ")" + password + "\"}";
  };
  const struct {
    const char* what;
    std::string settings;
    std::vector<std::string> says;
    std::vector<std::string> never;
  } cases[] = {
      {"a sound PKCS#12 key, its certificate ending within 30 days (the test keys live 30)",
       p12(in("pw.txt")),
       {"ok       the signing key opens and belongs to its certificate (CN=signer, O=",
        "note     the signer's certificate expires on "},
       {"PROBLEM  the sign", "PROBLEM  the key"}},
      {"relative names count from the entry's folder", p12("../../../pw.txt"),
       {"ok       the signing key opens and belongs to its certificate"}, {"PROBLEM  the sign"}},
      {"a wrong PKCS#12 password", p12(in("wrong.txt")),
       {"PROBLEM  the signing key cannot be used: Неверный пароль файла PKCS#12 (параметры key.file и key.passwordFile)"},
       {"ok       the signing key"}},
      {"the key of another certificate", pem("signer.key", "other.pem"),
       {"PROBLEM  the signing key cannot be used: Закрытый ключ не соответствует сертификату подписанта"}, {}},
      {"an expired certificate", pem("ec.key", "expired.pem"),
       {"ok       the signing key opens and belongs to its certificate (CN=old)",
        "PROBLEM  the signer's certificate expired on 2020-02-01"},
       {}},
      {"a certificate far from its end", pem("ec.key", "long.pem"),
       {"ok       the signer's certificate is valid until "}, {"expires on", "PROBLEM  the sign"}},
      {"a chain to the anchors", p12(in("pw.txt")) + R"(, "validateChain": true, "trustAnchorsFile": ")" + in("ca.pem") + "\"",
       {"ok       the signer's certificate chains to the trust anchors"}, {"PROBLEM  the sign"}},
      {"no chain to the anchors",
       p12(in("pw.txt")) + R"(, "validateChain": true, "trustAnchorsFile": ")" + in("other.pem") + "\"",
       {"PROBLEM  the signer's certificate does not chain to the trust anchors in trustAnchorsFile ("}, {}},
  };
  // Each row rewrites the entry with consent "allow" plus its own settings, and checks lines that
  // must and must not appear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(root_ / "config" / "signbridge" / "components" / "TarvServiceLibrary.TarvService.json",
          "{\"progId\":\"TarvServiceLibrary.TarvService\",\"clsid\":\"{6D1F4C52-8E0B-4A57-B3C9-2F7E91A04D86}\",\"library\":\"" +
              std::string(SB_OPENSSL_SERVICE_LIBRARY) + "\",\"settings\":{\"consent\":\"allow\"," + c.settings + "}}");
    Run(Doctor, {});
    for (const std::string& text : c.says) EXPECT_NE(out_.str().find(text), std::string::npos) << text << "\n" << out_.str();
    for (const std::string& text : c.never) EXPECT_EQ(out_.str().find(text), std::string::npos) << text << "\n" << out_.str();
  }
}
#endif


// The portal is found by the interface name inside its program, read in chunks of 1 MiB: a name
// that spans two chunks counts as much as one inside a chunk; a name cut off by the file's end or
// broken in the middle does not.
TEST_F(BrowserRegistrationTest, PortalInterfaceIsFoundWhereverItLiesInTheProgram) {
  // 1 MiB, 1048576 bytes, the chunk size the portal search is expected to read in.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  // 36 bytes long, which sets the offsets in the rows below.
  const std::string name = "org.freedesktop.portal.WebExtensions";
  const fs::path program = places_.system_root / "usr/libexec/xdg-desktop-portal";
  // The name starts at the given offset: at(kChunk - 1) puts 1 byte in the first chunk and 35 in
  // the second; kChunk - 36 ends it exactly on the boundary.
  const auto at = [&](std::size_t offset) { return std::string(offset, 'x') + name + std::string(64, '\0'); };
  const struct {
    const char* layout;
    std::string contents;
    bool found;
  } cases[] = {
      {"in the first chunk", at(100), true},
      {"across the first boundary, one byte before", at(kChunk - 1), true},
      {"across the first boundary, mid-name", at(kChunk - name.size() / 2), true},
      {"across the first boundary, all but the last byte before", at(kChunk - name.size() + 1), true},
      {"ending exactly at the first boundary", at(kChunk - name.size()), true},
      {"starting exactly at a boundary", at(2 * kChunk), true},
      {"across the third boundary", at(3 * kChunk - 7), true},
      {"cut off by the end of the file", std::string(kChunk - 5, 'x') + name.substr(0, name.size() - 1), false},
      {"broken across the boundary", std::string(kChunk - 5, 'x') + name.substr(0, 5) + "_" + name.substr(5), false},
  };
  // Each row replaces the program file whole and checks whether FindMediators names it as the
  // portal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    fs::create_directories(program.parent_path());
    // Binary mode with truncation writes exactly the row's bytes, NUL bytes included.
    std::ofstream(program, std::ios::binary | std::ios::trunc) << c.contents;
    // Confirms the file holds the whole row before the search runs.
    ASSERT_EQ(fs::file_size(program), c.contents.size());
    // The portal path equals the program only when the full name was found.
    EXPECT_EQ(FindMediators(places_).portal == program, c.found);
  }
}

}  // namespace
}  // namespace sb::tools::browser
