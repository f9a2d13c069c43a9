/*
 * Tests the Linux side of stack capture: walks from hand-built and signal-delivered ucontext_t
 * values, how FirstOwnFrame passes over system modules, and a snapshot that includes a thread
 * blocking every signal. The fault test captures inside a SIGSEGV handler and leaves it with
 * siglongjmp. TWatchdog guards the snapshot test, so a hang ends the process instead of stalling
 * the run.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "diag/debug_help.h"
#include "diag/stack.h"
#include "diag/test_functions.h"

namespace {

using sb::diag::CaptureStack;
using sb::diag::SymbolNameOf;
using sb::diag::TStackTrace;
using sb::diag::test::FunctionAddress;

// A context of two frames: the entry of NamedFunction, called from the entry of the long-named
// function (a return address one byte past it), whose own return address is 0, the end.
TEST_F(StackTest, SkipBeyondAShortStackGivesAnEmptyTrace) {
  alignas(16) std::uintptr_t stack[8] = {
      FunctionAddress(&sb::diag::test::LongNamedFunctionWhoseSymbolTextIsLongerThanEightyCharactersOnceTheModuleIsInFront) +
          1,
      0, 0, 0, 0, 0, 0, 0};
  // Zeroing leaves fpregs null rather than pointing at __fpregs_mem, so StartingRegisters does not
  // treat this as a call site and does not decrement RIP; that is why Addresses[0] equals
  // NamedFunction exactly below.
  ucontext_t context;
  std::memset(&context, 0, sizeof context);
  context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(FunctionAddress(&sb::diag::test::NamedFunction));
  context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(stack));
  const struct {
    std::size_t skip;
    std::uint32_t expected;
  } cases[] = {{0, 2}, {1, 1}, {2, 0}, {3, 0}};
  for (const auto& c : cases) {
    TStackTrace trace;
    CaptureStack(trace, &context, nullptr, c.skip, 64);
    EXPECT_EQ(trace.Count, c.expected) << "skip " << c.skip;
  }
  TStackTrace trace;
  CaptureStack(trace, &context, nullptr, 0, 64);
  ASSERT_EQ(trace.Count, 2u);
  EXPECT_EQ(trace.Addresses[0], FunctionAddress(&sb::diag::test::NamedFunction));
}

// --- a stack from the context of a fault ---

sigjmp_buf g_faultReturn;
// A global, because the handler has no way to receive arguments from the test.
TStackTrace g_faultTrace;

void OnFault(int, siginfo_t*, void* context) {
  CaptureStack(g_faultTrace, context, nullptr, 0, 64);
  // Jumps back to sigsetjmp with 1, so the faulting write is never retried; sigsetjmp's nonzero
  // second argument restores the signal mask, so SIGSEGV is unblocked again afterwards.
  siglongjmp(g_faultReturn, 1);
}

TEST_F(StackTest, ContextOfAFaultStartsAtTheFaultingInstruction) {
  struct sigaction action;
  struct sigaction previous;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO;
  ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);
  g_faultTrace = TStackTrace{};
  if (sigsetjmp(g_faultReturn, 1) == 0) {
    sb::diag::test::WriteThroughPointer(reinterpret_cast<volatile int*>(0x10));
  }
  // The previous handler is restored before any ASSERT, so a failing check cannot leave OnFault
  // installed.
  sigaction(SIGSEGV, &previous, nullptr);
  ASSERT_GE(g_faultTrace.Count, 2u);
  // A signal context holds the interrupted instruction itself, so the first frame is the faulting
  // function and the second is its caller.
  EXPECT_NE(SymbolNameOf(g_faultTrace.Addresses[0]).find("diag_test!sb::diag::test::WriteThroughPointer"),
            std::string::npos)
      << SymbolNameOf(g_faultTrace.Addresses[0]);
  EXPECT_NE(SymbolNameOf(g_faultTrace.Addresses[1]).find("TestBody"), std::string::npos)
      << SymbolNameOf(g_faultTrace.Addresses[1]);
}

TEST_F(StackTest, FirstOwnFramePassesOverSystemModules) {
  const std::uintptr_t libc = FunctionAddress(&std::abort);
  const std::uintptr_t libstdcxx = reinterpret_cast<std::uintptr_t>(sb::diag::test::LibStdCxxCode());
  const std::uintptr_t own = FunctionAddress(&sb::diag::test::NamedFunction);
  const std::uintptr_t onlySystem[] = {libc, libstdcxx};
  EXPECT_EQ(sb::diag::FirstOwnFrame(onlySystem, 2), 0u);
  const std::uintptr_t mixed[] = {libc, libstdcxx, own, libc};
  EXPECT_EQ(sb::diag::FirstOwnFrame(mixed, 4), own);
  // A count of 0 answers 0 even though the array holds addresses.
  EXPECT_EQ(sb::diag::FirstOwnFrame(mixed, 0), 0u);
}

// Ends the test program with a failure when the guarded scope is still running after `limit`: a
// wait that never ends fails the test instead of blocking the whole run.
class TWatchdog {
 public:
  TWatchdog(std::chrono::seconds limit, const char* what)
      : Thread_([this, limit, what] {
          std::unique_lock lock(Mutex_);
          // wait_for with a predicate returns false only when the limit passes without Done_
          // having been set.
          if (!Changed_.wait_for(lock, limit, [this] { return Done_; })) {
            std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", what,
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            // _exit ends the process at once, without destructors or joins that could block on the
            // hung scope.
            _exit(1);
          }
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard lock(Mutex_);
      // Set under the mutex before notifying, so the waiting thread cannot miss the change between
      // its check and its wait.
      Done_ = true;
    }
    Changed_.notify_all();
    Thread_.join();
  }

 private:
  std::mutex Mutex_;
  std::condition_variable Changed_;
  bool Done_ = false;
  // Declared last so that the mutex, the condition variable and Done_ are constructed before the
  // thread's lambda uses them.
  std::thread Thread_;
};

TEST(SnapshotTest, AThreadThatDoesNotAnswerIsListedAsSuchAndNotWaitedFor) {
  // The snapshot waits 1 s for the deaf thread; far longer means it waited for the answer.
  TWatchdog watchdog(std::chrono::seconds(15), "a snapshot with a thread that never answers");
  sb::diag::test::TParking parking;
  std::atomic<long> deafId{0};
  std::thread deaf([&] {
    sigset_t all;
    sigfillset(&all);
    // With every signal blocked, the snapshot's stop signal never reaches a handler, so this
    // thread cannot answer.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    deafId = syscall(SYS_gettid);
    sb::diag::test::ParkThread(parking);
  });
  // Waiting until it is parked ensures the thread exists and has its signals blocked before the
  // snapshot lists threads.
  sb::diag::test::WaitForParked(parking, 1);
  const std::string text = sb::diag::SnapshotAllThreads();
  sb::diag::test::ReleaseParked(parking);
  deaf.join();
  EXPECT_NE(text.find("Thread " + std::to_string(deafId.load()) + ": " + std::string(55, '-') +
                      "\n(no answer within 1000 ms)\n\n"),
            std::string::npos)
      << text;
}

}  // namespace
