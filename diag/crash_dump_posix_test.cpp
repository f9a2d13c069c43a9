#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "diag/crash_dump.h"
#include "testing/temp_dir.h"

namespace {

// Runs the test in a fresh current folder, so that "Dumps" lands there.
class CrashDumpPosixTest : public ::testing::Test {
 protected:
  sb::test::TempCurrentDir folder_{"signbridge-dumps"};
};

TEST_F(CrashDumpPosixTest, DumpsAreReadableByTheirOwnerOnly) {
  const std::string path = sb::diag::WriteCrashDump(nullptr, 0, static_cast<std::uint32_t>(gettid()));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The "Dumps" folder the first dump creates is private to this user, whatever the umask lets
// through: a dump holds the process's memory.
TEST_F(CrashDumpPosixTest, CreatedDumpsFolderIsPrivateToThisUser) {
  const mode_t previous = umask(0);
  const std::string path = sb::diag::WriteCrashDump(nullptr, 0, static_cast<std::uint32_t>(gettid()));
  umask(previous);
  ASSERT_EQ(path.rfind("Dumps/", 0), 0u) << path;
  struct stat info;
  ASSERT_EQ(lstat("Dumps", &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_gid, getegid());
}

std::string Contents(const std::string& path) { return sb::test::ReadFileStart(path, 4096); }

std::uint32_t ThisThread() { return static_cast<std::uint32_t>(gettid()); }

// A dump is a new file: a link that already has its name (to a file or to nothing) is left as it
// was and nothing is written through it.
TEST_F(CrashDumpPosixTest, NamesTakenByLinksAreNeverWrittenThrough) {
  namespace fs = std::filesystem;
  ASSERT_EQ(mkdir("Dumps", 0700), 0);
  std::ofstream("precious") << "keep";
  fs::create_symlink("../precious", "Dumps/link.dmp");
  fs::create_symlink("../created-through-link", "Dumps/dangling.dmp");
  for (const char* path : {"Dumps/link.dmp", "Dumps/dangling.dmp"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(sb::diag::WriteMiniDumpFile(path, nullptr, 0, ThisThread()));
  }
  EXPECT_EQ(Contents("precious"), "keep");
  EXPECT_FALSE(fs::exists("created-through-link"));
}

// A "Dumps" folder that someone else made, or that others can write to, receives no dump.
TEST_F(CrashDumpPosixTest, DumpsFolderOfAnotherUserOrWritableByOthersIsRefused) {
  namespace fs = std::filesystem;
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    mode_t mode;
    bool foreign;  // owned by another user (made so only when this test runs as root)
    bool written;
  } cases[] = {
      {"own, private", 0700, false, true},      {"own, readable by all", 0755, false, true},
      {"writable by all", 0777, false, false},  {"writable by the group", 0770, false, false},
      {"sticky, writable by all", 01777, false, false}, {"another user's", 0700, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && !root) continue;
    fs::remove_all("Dumps");
    ASSERT_EQ(mkdir("Dumps", 0700), 0);
    ASSERT_EQ(chmod("Dumps", c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(chown("Dumps", 65534, 65534), 0);
    }
    const std::string path = sb::diag::WriteCrashDump(nullptr, 0, ThisThread());
    EXPECT_EQ(!path.empty(), c.written) << path;
    EXPECT_EQ(fs::is_empty("Dumps"), !c.written);
  }
  // A link named "Dumps" counts as the folder it leads to.
  fs::remove_all("Dumps");
  ASSERT_EQ(mkdir("shared", 0777), 0);
  ASSERT_EQ(chmod("shared", 0777), 0);
  fs::create_directory_symlink("shared", "Dumps");
  EXPECT_EQ(sb::diag::WriteCrashDump(nullptr, 0, ThisThread()), "");
  EXPECT_TRUE(fs::is_empty("shared"));
}

// A fault whose context lies in a library of the program (not a system one): the dump is named
// after that library.
TEST_F(CrashDumpPosixTest, DumpIsNamedAfterTheModuleOfTheFirstOwnFrame) {
  void* jsoncpp = dlsym(RTLD_DEFAULT, "_ZNK4Json5Value6isNullEv");
  if (jsoncpp == nullptr) GTEST_SKIP() << "JsonCpp is not loaded in this program";
  alignas(16) std::uintptr_t stack[8] = {};
  ucontext_t context;
  std::memset(&context, 0, sizeof context);
  context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(jsoncpp));
  context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(stack));
  sb::ExceptionRecord record;
  record.ExceptionCode = 0xC0000005u;
  record.ExceptionAddress = jsoncpp;
  record.NumberParameters = 2;
  record.ExceptionInformation[0] = 1;
  record.ExceptionInformation[1] = 0x10;
  sb::ExceptionPointers pointers{&record, &context};
  const std::string path = sb::diag::WriteCrashDump(&pointers, 0, static_cast<std::uint32_t>(gettid()));
  EXPECT_EQ(path.rfind("Dumps/libjsoncpp_C0000005_", 0), 0u) << path;
  EXPECT_EQ(sb::test::ReadFileStart(path, 4), "MDMP");
}

}  // namespace
