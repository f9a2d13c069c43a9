/*
 * Tests the minidump writer end to end. A SIGSEGV handler writes a dump of a deliberate fault into
 * a temporary file and jumps back, and the tests then parse the header, directory and thread list
 * from the file's bytes. They check that every expected stream is present and that each thread,
 * including threads held parked by the test helpers, has a context and stack of its own. When
 * lldb-16 is installed, they also check that the debugger opens the file and names the faulting
 * function and the parked threads' wait.
 */
#include "diag/minidump_writer_posix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag/minidump_format_posix.h"
#include "diag/test_functions.h"
#include "diag/thread_park_posix.h"

namespace {

namespace md = sb::diag::minidump;

// Returns the command's standard output, or an empty string when popen fails; callers add `2>&1`
// to capture errors too.
std::string RunCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
  }
  return output;
}

// The lldb checks run only when this exact debugger is on the path.
bool HaveLldb() { return system("command -v lldb-16 >/dev/null 2>&1") == 0; }

std::vector<unsigned char> ReadAll(const std::string& path) {
  std::vector<unsigned char> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    unsigned char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(f);
  }
  return bytes;
}

// A temporary dump file, removed at the end.
struct TDumpFile {
  TDumpFile() {
    // mkstemp replaces the X's in place, so `name` holds the real path afterwards.
    char name[] = "/tmp/signbridge-dump-XXXXXX";
    fd = mkstemp(name);
    path = name;
  }
  ~TDumpFile() {
    if (fd >= 0) close(fd);
    // Setting SB_KEEP_DUMP leaves the file behind for inspection.
    if (getenv("SB_KEEP_DUMP") == nullptr) unlink(path.c_str());
  }
  int fd = -1;
  std::string path;
};

// Shared between the test and OnFault, which cannot take arguments: the return point, the output
// file and the result.
sigjmp_buf g_return;
TDumpFile* g_file = nullptr;
bool g_written = false;

// Writes the dump from inside the signal handler with the kernel's context, as a real crash
// handler would, then returns to the test.
void OnFault(int signal, siginfo_t* info, void* context) {
  sb::diag::detail::TDumpException exception;
  exception.Code = static_cast<std::uint32_t>(signal);
  exception.Address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  exception.Context = static_cast<const ucontext_t*>(context);
  // The faulting thread is this one, so it must appear first in the thread list.
  g_written = sb::diag::detail::WriteMinidump(g_file->fd, &exception, sb::diag::detail::CurrentThreadId());
  // siglongjmp restores the mask saved by sigsetjmp(..., 1), unblocking SIGSEGV again.
  siglongjmp(g_return, 1);
}

class MinidumpWriterTest : public ::testing::Test {
 protected:
  // Writes a dump from the fault of WriteThroughPointer, with `extra` threads parked.
  void WriteFaultDump(TDumpFile& file) {
    struct sigaction action;
    struct sigaction previous;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    // Only this test's fault is handled; the previous handler is restored afterwards.
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);
    g_file = &file;
    g_written = false;
    // Writing to address 0x10 faults; the handler then returns here with value 1, skipping the
    // call.
    if (sigsetjmp(g_return, 1) == 0) sb::diag::test::WriteThroughPointer(reinterpret_cast<volatile int*>(0x10));
    sigaction(SIGSEGV, &previous, nullptr);
    g_file = nullptr;
    // Fails the test when the handler did not run or WriteMinidump reported a failed write.
    ASSERT_TRUE(g_written);
  }
};

TEST_F(MinidumpWriterTest, FileHasTheHeaderAndEveryStream) {
  TDumpFile file;
  sb::diag::test::TParking parking;
  // The extra thread waits in ParkThread, so the dump must have at least one other live thread.
  std::thread parked([&parking] { sb::diag::test::ParkThread(parking); });
  sb::diag::test::WaitForParked(parking, 1);
  WriteFaultDump(file);
  sb::diag::test::ReleaseParked(parking);
  parked.join();

  const std::vector<unsigned char> bytes = ReadAll(file.path);
  ASSERT_GE(bytes.size(), sizeof(md::Header));
  md::Header header;
  std::memcpy(&header, bytes.data(), sizeof header);
  EXPECT_EQ(header.Signature, md::kSignature);
  // Only the low 16 bits are compared with the version constant.
  EXPECT_EQ(header.Version & 0xFFFF, md::kVersion);
  std::vector<std::uint32_t> types;
  for (std::uint32_t i = 0; i < header.NumberOfStreams; ++i) {
    md::Directory entry;
    // Each directory entry is read at StreamDirectoryRva plus its index times the entry size.
    std::memcpy(&entry, bytes.data() + header.StreamDirectoryRva + i * sizeof entry, sizeof entry);
    EXPECT_LE(std::size_t{entry.Location.Rva} + entry.Location.DataSize, bytes.size());
    types.push_back(entry.StreamType);
    if (entry.StreamType == md::kThreadListStream) {
      std::uint32_t count = 0;
      std::memcpy(&count, bytes.data() + entry.Location.Rva, 4);
      EXPECT_GE(count, 2u);  // this thread and the parked one
      md::Thread first;
      std::memcpy(&first, bytes.data() + entry.Location.Rva + 4, sizeof first);
      EXPECT_EQ(first.ThreadId, static_cast<std::uint32_t>(sb::diag::detail::CurrentThreadId()));
      EXPECT_GT(first.Stack.Memory.DataSize, 0u);
      EXPECT_EQ(first.ThreadContext.DataSize, sizeof(md::ContextAmd64));
    }
  }
  // /etc/lsb-release is not required, since the file may be absent.
  for (std::uint32_t wanted : {md::kThreadListStream, md::kModuleListStream, md::kMemoryListStream,
                               md::kExceptionStream, md::kSystemInfoStream, md::kMiscInfoStream, md::kLinuxCpuInfo,
                               md::kLinuxProcStatus, md::kLinuxMaps, md::kLinuxAuxv, md::kLinuxCmdLine})
    EXPECT_NE(std::find(types.begin(), types.end(), wanted), types.end()) << std::hex << wanted;
}

// Every thread listed carries a context of its own: flags set, an instruction address in code of
// this process, and a stack pointer inside the stack memory saved for that thread.
TEST_F(MinidumpWriterTest, EveryThreadHasItsOwnContextAndStack) {
  constexpr int kParked = 2;
  TDumpFile file;
  sb::diag::test::TParking parking;
  // Atomics because the parked threads store their ids while the test thread reads them after
  // WaitForParked.
  std::atomic<std::uint32_t> parkedIds[kParked] = {};
  std::vector<std::thread> parked;
  for (int i = 0; i < kParked; ++i)
    parked.emplace_back([&parking, &parkedIds, i] {
      parkedIds[i] = static_cast<std::uint32_t>(sb::diag::detail::CurrentThreadId());
      sb::diag::test::ParkThread(parking);
    });
  sb::diag::test::WaitForParked(parking, kParked);
  WriteFaultDump(file);
  sb::diag::test::ReleaseParked(parking);
  for (auto& t : parked) t.join();

  const std::vector<unsigned char> bytes = ReadAll(file.path);
  ASSERT_GE(bytes.size(), sizeof(md::Header));
  md::Header header;
  std::memcpy(&header, bytes.data(), sizeof header);
  const unsigned char* list = nullptr;
  for (std::uint32_t i = 0; i < header.NumberOfStreams; ++i) {
    md::Directory entry;
    std::memcpy(&entry, bytes.data() + header.StreamDirectoryRva + i * sizeof entry, sizeof entry);
    if (entry.StreamType == md::kThreadListStream) list = bytes.data() + entry.Location.Rva;
  }
  ASSERT_NE(list, nullptr);
  std::uint32_t count = 0;
  std::memcpy(&count, list, 4);
  // At least the faulting thread plus every parked one.
  ASSERT_GE(count, 1u + kParked);
  std::vector<std::uint32_t> ids;
  std::vector<std::uint64_t> rips;
  for (std::uint32_t i = 0; i < count; ++i) {
    md::Thread thread;
    std::memcpy(&thread, list + 4 + i * sizeof thread, sizeof thread);
    SCOPED_TRACE("thread " + std::to_string(i) + " (id " + std::to_string(thread.ThreadId) + ")");
    ids.push_back(thread.ThreadId);
    ASSERT_EQ(thread.ThreadContext.DataSize, sizeof(md::ContextAmd64));
    ASSERT_LE(std::size_t{thread.ThreadContext.Rva} + sizeof(md::ContextAmd64), bytes.size());
    md::ContextAmd64 context;
    std::memcpy(&context, bytes.data() + thread.ThreadContext.Rva, sizeof context);
    EXPECT_EQ(context.ContextFlags & md::kContextControl, md::kContextControl);
    EXPECT_EQ(context.ContextFlags & md::kContextInteger, md::kContextInteger);
    EXPECT_NE(context.SegCs, 0u);
    Dl_info where;
    // dladdr succeeds only for addresses inside a loaded image, so an instruction pointer in
    // unmapped or stack memory fails here.
    EXPECT_NE(dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(context.Rip)), &where), 0)
        << std::hex << context.Rip;
    rips.push_back(context.Rip);
    EXPECT_GT(thread.Stack.Memory.DataSize, 0u);
    EXPECT_LE(std::size_t{thread.Stack.Memory.Rva} + thread.Stack.Memory.DataSize, bytes.size());
    // The stack pointer must fall inside the saved range; the red zone below it makes the start
    // lower.
    EXPECT_GE(context.Rsp, thread.Stack.StartOfMemoryRange);
    EXPECT_LT(context.Rsp, thread.Stack.StartOfMemoryRange + thread.Stack.Memory.DataSize);
  }
  EXPECT_EQ(ids[0], static_cast<std::uint32_t>(sb::diag::detail::CurrentThreadId()));
  // The first context is the fault's: its instruction lies in the faulting function (a small one,
  // though longer in the sanitizer build).
  const std::uintptr_t function = sb::diag::test::FunctionAddress(&sb::diag::test::WriteThroughPointer);
  EXPECT_GE(rips[0], function);
  // 512 bytes bounds the faulting function's size in every build.
  EXPECT_LT(rips[0], function + 512);
  for (const auto& id : parkedIds) {
    const auto at = std::find(ids.begin(), ids.end(), id.load());
    ASSERT_NE(at, ids.end()) << "parked thread " << id.load() << " missing";
    // A parked thread with the same instruction pointer as the fault would mean it got the
    // faulting context instead of its own.
    EXPECT_NE(rips[static_cast<std::size_t>(at - ids.begin())], rips[0]);
  }
  // A debugger unwinds each parked thread from its own context through to where it waits.
  if (!HaveLldb()) return;
  const std::string output = RunCommand("lldb-16 --batch --core '" + file.path + "' -o 'bt all' 2>&1");
  // Counted by thread: a thread's stack may name the function in more than one frame.
  int waiting = 0;
  // Splits the output at each "thread #" so a thread whose backtrace names ParkThread in several
  // frames counts once.
  for (std::size_t at = output.find("thread #"); at != std::string::npos;) {
    const std::size_t next = output.find("thread #", at + 1);
    if (output.substr(at, next == std::string::npos ? std::string::npos : next - at)
            .find("sb::diag::test::ParkThread(") != std::string::npos) {
      ++waiting;
    }
    at = next;
  }
  EXPECT_EQ(waiting, kParked) << output;
}

TEST_F(MinidumpWriterTest, DebuggerOpensTheDumpAndNamesTheFaultingFunction) {
  // This test needs the debugger, so it is skipped rather than passed without it.
  if (!HaveLldb()) GTEST_SKIP() << "lldb-16 is not installed";
  TDumpFile file;
  WriteFaultDump(file);
  const std::string output =
      RunCommand("lldb-16 --batch --core '" + file.path + "' -o 'thread list' -o 'bt' -o 'image list' 2>&1");
  EXPECT_NE(output.find("sb::diag::test::WriteThroughPointer"), std::string::npos) << output;
  EXPECT_NE(output.find("SIGSEGV"), std::string::npos) << output;
  // The test binary's name must appear in the image list, showing the module list and paths were
  // read.
  EXPECT_NE(output.find("diag_test"), std::string::npos) << output;
}

}  // namespace
