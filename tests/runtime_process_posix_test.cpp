// The runtime library's error stream seen from outside the process, on a fresh account: nothing
// of its folder exists before the first line is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

unsigned ModeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777u;
}

// The debugger writers' lines, as the probe's stand-in system log puts them on standard error.
// One message per write; 15 is a debug message of a user program.
constexpr const char* kSystemLog =
    "syslog 15: debugger stream line\n\n"
    "syslog 15: error stream line \nsyslog 15: 1\nsyslog 15: \n\n";

TEST(RuntimeProcessTest, ErrorStreamMakesItsFolderOnTheFirstWrite) {
  sb::test::TempDir temp;
  const fs::path root = temp.path();
  struct Case {
    const char* label;
    fs::path home;                // created before the run, as an account's home folder is
    std::string state;            // XDG_STATE_HOME as given; empty: unset
    fs::path log;                 // where the line must land
    std::vector<fs::path> made;   // folders the writer must have made, each 0700
  };
  const fs::path cyrillic = root / "Журнал" / "state";
  const fs::path outside_1251 = root / "用户Ω";  // no Windows-1251 form: must not become "?"
  const fs::path not_utf8 = root / "h\xff\xfe";   // names are bytes, not text
  const Case cases[] = {
      {"state folder", root / "home1", cyrillic.string(), cyrillic / "signbridge" / "error.log",
       {root / "Журнал", cyrillic, cyrillic / "signbridge"}},
      {"home outside 1251", outside_1251, "", outside_1251 / ".local/state/signbridge/error.log",
       {outside_1251 / ".local", outside_1251 / ".local/state", outside_1251 / ".local/state/signbridge"}},
      {"home not UTF-8", not_utf8, "", not_utf8 / ".local/state/signbridge/error.log",
       {not_utf8 / ".local", not_utf8 / ".local/state/signbridge"}},
      {"relative state folder", root / "home2", "relative/state", root / "home2/.local/state/signbridge/error.log",
       {root / "home2/.local/state/signbridge"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(c.home);
    const auto result = sb::test::RunProcess({SB_PROBE_PATH}, "",
                                             {{"HOME", c.home.string()}, {"XDG_STATE_HOME", c.state}},
                                             sb::test::RunOptions::In(root.string()));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kSystemLog);
    EXPECT_EQ(Contents(c.log), "error stream line 1\r\n");
    for (const fs::path& folder : c.made) EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  }
  EXPECT_FALSE(fs::exists(root / "relative")) << "a relative state folder is not used";
}

TEST(RuntimeProcessTest, ErrorStreamWritesNoFileWithoutAnAbsoluteFolder) {
  sb::test::TempDir temp;
  const fs::path work = fs::path(temp.path()) / "work";
  fs::create_directories(work);
  const std::map<std::string, std::string> environments[] = {
      {{"HOME", ""}, {"XDG_STATE_HOME", ""}},
      {{"HOME", ""}, {"XDG_STATE_HOME", "state"}},
      {{"HOME", "home"}, {"XDG_STATE_HOME", ""}},
  };
  for (const auto& env : environments) {
    const auto result = sb::test::RunProcess({SB_PROBE_PATH}, "", env, sb::test::RunOptions::In(work.string()));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, kSystemLog) << "the other writers still write";
  }
  EXPECT_TRUE(fs::is_empty(work)) << "nothing lands in the current folder";
}

TEST(RuntimeProcessTest, BuildingTheLogStreamsTouchesNoFile) {
  sb::test::TempDir temp;
  const fs::path state = fs::path(temp.path()) / "state";
  const auto result = sb::test::RunProcess({SB_PROBE_PATH, "--build-only"}, "",
                                           {{"XDG_STATE_HOME", state.string()}}, sb::test::RunOptions::In(temp.path()));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
