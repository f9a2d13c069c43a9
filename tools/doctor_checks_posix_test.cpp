/*
 * Runs CheckKeySettings over every member a key setting can name, each in six file states, and
 * checks the single report line. A secret in a bad state must give one problem whose text begins
 * with the expected tail; every other case must give the ok line and no fault. States that need a
 * file given to another user run only as root.
 */
#include "tools/doctor_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace sb::tools {
namespace {

namespace fs = std::filesystem;

// Every file a key setting names, in each state doctor judges: a secret (a password or PIN file,
// a key without a password file) must be a regular file of this user's, private, and named
// directly; the other files only need to be readable.
TEST(DoctorKeyFilesTest, SecretsMustBeOwnPrivateAndNamedDirectly) {
  sb::test::TempDir temp{"sb-doctor-keys"};
  const fs::path root = temp.folder();
  // Only root can chown a file to another owner, so without root the foreign states are skipped.
  const bool root_user = ::geteuid() == 0;
  const auto file = [&](const std::string& name, mode_t mode, bool foreign) {
    const fs::path path = root / name;
    // The file is removed first, because one name is reused across the whole loop and reopening it
    // would keep the owner a foreign state gave it.
    fs::remove(path);
    std::ofstream(path) << "secret\n";
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    if (foreign) {
      EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    return path;
  };
  // This password file is private, so members named together with a password file get a valid one.
  const fs::path password = file("password.txt", 0600, false);
  enum class State { kPrivate, kGroupReadable, kWorldReadable, kForeign, kLink, kLinkToForeign };
  constexpr char kShared[] = ", which other users can read";
  constexpr char kForeign[] = ", which belongs to another user";
  constexpr char kLink[] = ", a symbolic link";
  const struct {
    const char* member;
    bool with_password;  // a password file is named too: the key file is encrypted
    bool secret;
  } members[] = {
      {"passwordFile", false, true},   {"pinFile", false, true},     {"keyFile", false, true},
      {"file", false, true},           {"keyFile", true, false},     {"file", true, false},
      {"certificateFile", false, false}, {"chainFile", false, false}, {"module", false, false},
  };
  const struct {
    State state;
    const char* secret_problem;  // empty: none
  } states[] = {
      {State::kPrivate, ""},         {State::kGroupReadable, kShared}, {State::kWorldReadable, kShared},
      {State::kForeign, kForeign},   {State::kLink, kLink},            {State::kLinkToForeign, kLink},
  };
  for (const auto& m : members) {
    for (const auto& s : states) {
      const bool foreign = s.state == State::kForeign || s.state == State::kLinkToForeign;
      if (foreign && !root_user) continue;  // only root can give a file away
      SCOPED_TRACE(std::string(m.member) + (m.with_password ? " (with a password file)" : "") + ", state " +
                   std::to_string(static_cast<int>(s.state)));
      // A group-readable target gets 0640 and a world-readable one 0644; every other state uses a
      // private 0600 target.
      const mode_t mode = s.state == State::kGroupReadable ? 0640 : s.state == State::kWorldReadable ? 0644 : 0600;
      const fs::path target = file("target", mode, foreign);
      fs::path named = target;
      // Both link states name a link to the target. The link test comes before ownership, so
      // kLinkToForeign expects the link problem.
      if (s.state == State::kLink || s.state == State::kLinkToForeign) {
        named = root / "link";
        fs::remove(named);
        fs::create_symlink(target, named);
      }
      Json::Value settings;
      // The key uses pkcs11 with a token, so when the named file is fine the whole key passes, as
      // the ok branch expects.
      settings["key"]["source"] = "pkcs11";
      settings["key"]["token"] = "t";
      settings["key"][m.member] = named.string();
      if (m.with_password) settings["key"]["passwordFile"] = password.string();
      std::ostringstream out;
      DoctorReport report(out);
      CheckKeySettings(settings, root, {"the settings", "the settings"}, report);
      // Non-secret members, including a key or file with a password file, must give no problem in
      // any state.
      const std::string expected = m.secret ? s.secret_problem : "";
      if (expected.empty()) {
        EXPECT_EQ(report.faults(), 0) << out.str();
        EXPECT_NE(out.str().find("ok       signing key settings (pkcs11)"), std::string::npos) << out.str();
      } else {
        EXPECT_EQ(report.faults(), 1) << out.str();
        // The expected texts are only prefixes: kShared stops before the advice that follows it,
        // so find checks only the start of the line.
        EXPECT_NE(out.str().find("PROBLEM  the key setting \"" + std::string(m.member) + "\" names " + named.string() +
                                 expected),
                  std::string::npos)
            << out.str();
      }
    }
  }
}

}  // namespace
}  // namespace sb::tools
