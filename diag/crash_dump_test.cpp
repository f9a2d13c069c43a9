#include "diag/crash_dump.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/debug_help.h"
#include "diag/test_functions.h"

namespace {

using sb::diag::detail::CleanDumpKind;
using sb::diag::detail::DumpKind;
using sb::diag::detail::FormatDumpPath;

std::string ReadStart(const std::string& path, std::size_t size) {
  std::string bytes(size, '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  bytes.resize(std::fread(bytes.data(), 1, size, f));
  std::fclose(f);
  return bytes;
}

// Runs the test in a fresh current folder, so that "Dumps" lands there.
class CrashDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    char folder[] = "/tmp/signbridge-dumps-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    ASSERT_EQ(chdir(folder), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(previous_), 0);
    ASSERT_EQ(std::system(("rm -rf '" + folder_ + "'").c_str()), 0);
  }

  char previous_[PATH_MAX] = {};
  std::string folder_;
};

TEST(DumpNameTest, AccessViolationAtAFixedTime) {
  SYSTEMTIME time{};
  time.wYear = 2018;
  time.wMonth = 2;
  time.wDay = 15;
  time.wHour = 13;
  time.wMinute = 7;
  time.wSecond = 42;
  time.wMilliseconds = 15;
  sb::ExceptionRecord record;
  record.ExceptionCode = 0xC0000005u;
  sb::ExceptionPointers pointers{&record, nullptr};
  EXPECT_EQ(FormatDumpPath(sb::diag::DumpNameFormat, sb::diag::detail::ModuleNameFromPath("/opt/app.exe"),
                           CleanDumpKind(DumpKind(&pointers)), time),
            "Dumps/app_C0000005_2018_02_15_13_07_42_015.dmp");
  // A path that does not fit is not cut.
  EXPECT_EQ(FormatDumpPath(sb::diag::DumpNameFormat, std::string(250, 'm'), "Dump", time), "");
}

TEST(DumpNameTest, KindsWithoutRecordThrownTypesAndCodes) {
  EXPECT_EQ(DumpKind(nullptr), "Dump");
  sb::ExceptionPointers noRecord{nullptr, nullptr};
  EXPECT_EQ(DumpKind(&noRecord), "Dump");
  sb::ExceptionRecord record;
  sb::ExceptionPointers pointers{&record, nullptr};
  record.ExceptionCode = 0x80000003u;
  EXPECT_EQ(DumpKind(&pointers), "80000003");
  record.ExceptionCode = 0xC00000FDu;
  EXPECT_EQ(DumpKind(&pointers), "C00000FD");
  // Template and namespace punctuation goes; "::" entirely.
  EXPECT_EQ(CleanDumpKind("ns::Holder<ns::Item>"), "nsHoldernsItem");
  EXPECT_EQ(CleanDumpKind("bad_alloc"), "bad_alloc");
}

TEST(DumpNameTest, ProgramNameIsTheExecutableWithoutFolder) {
  EXPECT_EQ(sb::diag::detail::ExecutableModuleName(), "diag_test");
}

TEST_F(CrashDumpTest, DumpWithoutExceptionIsNamedAfterTheProgram) {
  const std::string path = sb::diag::WriteCrashDump(nullptr, 0, static_cast<std::uint32_t>(gettid()));
  ASSERT_EQ(path.rfind("Dumps/diag_test_Dump_", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".dmp");
  EXPECT_EQ(ReadStart(path, 4), "MDMP");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A fault whose context lies in a library of the program (not a system one): the dump is named
// after that library.
TEST_F(CrashDumpTest, DumpIsNamedAfterTheModuleOfTheFirstOwnFrame) {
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
  EXPECT_EQ(ReadStart(path, 4), "MDMP");
}

TEST_F(CrashDumpTest, FolderThatCannotBeMadeMeansNoDump) {
  // A file where the folder should be.
  FILE* blocker = std::fopen("Dumps", "w");
  ASSERT_NE(blocker, nullptr);
  std::fclose(blocker);
  EXPECT_EQ(sb::diag::WriteCrashDump(nullptr, 0, static_cast<std::uint32_t>(gettid())), "");
}

}  // namespace
