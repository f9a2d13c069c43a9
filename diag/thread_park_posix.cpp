/*
 * Parks one other thread at a time through a signal: WithParkedThread publishes the target and a
 * request in shared atomics, sends the signal with tgkill and waits on the state word as a futex.
 * The handler, running in the target, stores its context, moves the state from requested to parked
 * and waits until released or until its own 30 s limit. A requester that times out cancels by
 * compare-exchange, so a late handler finds no request and does not park.
 */
#include "diag/thread_park_posix.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace sb::diag::detail {
namespace {

// The request of the one parking in progress.
enum : int { kIdle = 0, kRequested = 1, kParked = 2, kReleased = 3, kCancelled = 4 };

constexpr unsigned kParkedMaxMs = 30000;

std::atomic<pid_t> g_target{0};
std::atomic<int> g_state{kIdle};
std::atomic<const ucontext_t*> g_context{nullptr};
std::atomic<bool> g_installed{false};

std::int64_t NowMs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The futex calls work on the int storage inside the atomic.
int* FutexWord(std::atomic<int>& word) noexcept { return reinterpret_cast<int*>(&word); }

void Wake(std::atomic<int>& word) noexcept {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

// Waits while `word` holds `value`, at most until `deadline` (monotonic ms); answers whether the
// value changed.
bool WaitWhile(std::atomic<int>& word, int value, std::int64_t deadline) noexcept {
  while (word.load() == value) {
    const std::int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    // Example: 2500 ms left becomes 2 s and 500000000 ns; the loop rechecks the word after every
    // wakeup or timeout.
    timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, value, &wait, nullptr, 0);
  }
  return true;
}

void OnParkSignal(int, siginfo_t*, void* context) {
  // The calls below may change errno for the interrupted code.
  const int savedErrno = errno;
  if (g_target.load() == CurrentThreadId() && g_state.load() == kRequested) {
    g_context.store(static_cast<const ucontext_t*>(context));
    int expected = kRequested;
    // This fails only if the requester cancelled after the check above; the thread then returns
    // without parking.
    if (g_state.compare_exchange_strong(expected, kParked)) {
      Wake(g_state);
      WaitWhile(g_state, kParked, NowMs() + kParkedMaxMs);
    }
  }
  errno = savedErrno;
}

bool Install() noexcept {
  if (g_installed.load()) return true;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnParkSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(ParkSignal(), &action, nullptr) != 0) return false;
  g_installed.store(true);
  return true;
}

}  // namespace

int ParkSignal() noexcept { return SIGRTMAX - 3; }

pid_t CurrentThreadId() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::size_t ListThreads(pid_t* ids, std::size_t max) noexcept {
  const int directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 0;
  std::size_t count = 0;
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
    if (got <= 0) break;
    // Entries vary in length and reclen steps to the next; only all-digit names count, so "." and
    // ".." are skipped, and ids beyond max are dropped.
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      pid_t id = 0;
      bool number = name[0] != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        id = id * 10 + (*c - '0');
      }
      if (number && count < max) ids[count++] = id;
      at += length;
    }
  }
  close(directory);
  return count;
}

bool WithParkedThread(pid_t tid, unsigned timeoutMs, void (*use)(const ucontext_t& context, void* argument),
                      void* argument) noexcept {
  // The caller cannot be its own target: the handler would run in it and wait for a release only
  // it could give.
  if (tid == CurrentThreadId() || !Install()) return false;
  g_context.store(nullptr);
  g_target.store(tid);
  g_state.store(kRequested);
  if (syscall(SYS_tgkill, getpid(), tid, ParkSignal()) != 0) {
    g_state.store(kIdle);
    g_target.store(0);
    return false;
  }
  if (!WaitWhile(g_state, kRequested, NowMs() + timeoutMs)) {
    int expected = kRequested;
    // If the state already left kRequested, the handler has parked, so the code falls through,
    // uses the context and releases it.
    if (g_state.compare_exchange_strong(expected, kCancelled)) {
      g_target.store(0);
      return false;
    }
  }
  bool parked = g_state.load() == kParked;
  if (parked) use(*g_context.load(), argument);
  g_state.store(kReleased);
  Wake(g_state);
  g_target.store(0);
  return parked;
}

}  // namespace sb::diag::detail
