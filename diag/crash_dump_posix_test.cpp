#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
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
