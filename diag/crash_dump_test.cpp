#include "diag/crash_dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "diag/debug_help.h"
#include "diag/debug_help.h"
#include "diag/lock_guards.h"
#include "platform/current_thread.h"
#include "testing/temp_dir.h"

namespace {

using sb::diag::detail::CleanDumpKind;
using sb::diag::detail::DumpKind;
using sb::diag::detail::FormatDumpPath;

// Runs the test in a fresh current folder, so that "Dumps" lands there.
class CrashDumpTest : public ::testing::Test {
 protected:
  sb::test::TempCurrentDir folder_{"signbridge-dumps"};
};

// The folder separator of dump paths.
const std::string kSeparator = std::string(sb::diag::DumpNameFormat).substr(5, 1);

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
            "Dumps" + kSeparator + "app_C0000005_2018_02_15_13_07_42_015.dmp");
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
  const std::string path = sb::diag::WriteCrashDump(nullptr, 0, sb::platform::CurrentThreadId());
  ASSERT_EQ(path.rfind("Dumps" + kSeparator + "diag_test_Dump_", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".dmp");
  EXPECT_EQ(sb::test::ReadFileStart(path, 4), "MDMP");
}

// A dump is a new file: a file that already has the name keeps what it holds, and no dump is written.
TEST_F(CrashDumpTest, FileAlreadyAtTheNameIsKept) {
  std::filesystem::create_directory("Dumps");
  std::filesystem::permissions("Dumps", std::filesystem::perms::owner_all);
  const std::string path = "Dumps" + kSeparator + "taken.dmp";
  std::ofstream(path) << "keep";
  EXPECT_FALSE(sb::diag::WriteMiniDumpFile(path, nullptr, 0, sb::platform::CurrentThreadId()));
  EXPECT_EQ(sb::test::ReadFileStart(path, 16), "keep");
  const std::string fresh = "Dumps" + kSeparator + "fresh.dmp";
  EXPECT_TRUE(sb::diag::WriteMiniDumpFile(fresh, nullptr, 0, sb::platform::CurrentThreadId()));
  EXPECT_EQ(sb::test::ReadFileStart(fresh, 4), "MDMP");
}

TEST_F(CrashDumpTest, FolderThatCannotBeMadeMeansNoDump) {
  // A file where the folder should be.
  FILE* blocker = std::fopen("Dumps", "w");
  ASSERT_NE(blocker, nullptr);
  std::fclose(blocker);
  EXPECT_EQ(sb::diag::WriteCrashDump(nullptr, 0, sb::platform::CurrentThreadId()), "");
}

// A dump must not wait for a loader that another thread holds: it gives up at once, and the file
// it had created stays behind, empty.
TEST_F(CrashDumpTest, LoaderHeldByAnotherThreadMeansNoDump) {
  const sb::diag::TLockEntryPoints& system = sb::diag::SystemLockEntryPoints();
  ASSERT_NE(system.LdrLockLoaderLock, nullptr);
  // As in a program with the diagnostics on: the library is registered and the program's name
  // known before anything goes wrong (both need the loader the first time on Windows).
  ASSERT_TRUE(sb::diag::LoadDebugHelp());
  sb::diag::detail::ExecutableModuleName();
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool done = false;
  std::thread holder([&] {
    std::uint32_t disposition = 0;
    std::uintptr_t cookie = 0;
    system.LdrLockLoaderLock(0, &disposition, &cookie);
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
    system.LdrUnlockLoaderLock(0, cookie);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  const std::string path = sb::diag::WriteCrashDump(nullptr, 0, sb::platform::CurrentThreadId());
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  holder.join();
  sb::diag::ReleaseDebugHelp();
  EXPECT_EQ(path, "");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator("Dumps")) {
    ++files;
    EXPECT_EQ(entry.file_size(), 0u);
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
