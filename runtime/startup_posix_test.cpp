// The start-up order seen from outside the runtime library: this program's own versions of the
// system calls that the process-wide objects make while they are built record each call, then
// hand it on to the C library. On this system the counter frequency is a constant and the heap
// settings change nothing, so those two steps leave no trace to observe.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

// What was seen, one letter per call, in a fixed buffer (the calls happen before main):
//   L  a lock was made (every TMutex makes its mutex robust)
//   C  the console was looked at (every console writer asks whether standard output is a terminal)
//   S  the error log's location was looked up (XDG_STATE_HOME)
//   U  a locale other than "C" was made (the user locale)
char g_seen[64];
std::atomic<unsigned> g_count{0};

void See(char what) {
  const unsigned i = g_count.fetch_add(1);
  if (i < sizeof g_seen - 1) g_seen[i] = what;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int pthread_mutexattr_setrobust(pthread_mutexattr_t* attr, int robust) {
  See('L');
  static const auto next = Next<int (*)(pthread_mutexattr_t*, int)>("pthread_mutexattr_setrobust");
  return next(attr, robust);
}

namespace {
// The program's own path, which only a program that writes dumps reads at start-up.
std::atomic<unsigned> g_executable_reads{0};
}  // namespace

extern "C" ssize_t readlink(const char* path, char* buffer, size_t size) {
  if (std::strcmp(path, "/proc/self/exe") == 0) ++g_executable_reads;
  static const auto next = Next<ssize_t (*)(const char*, char*, size_t)>("readlink");
  return next(path, buffer, size);
}

extern "C" int isatty(int fd) {
  if (fd == STDOUT_FILENO) See('C');
  static const auto next = Next<int (*)(int)>("isatty");
  return next(fd);
}

extern "C" char* getenv(const char* name) {
  if (std::strcmp(name, "XDG_STATE_HOME") == 0) See('S');
  static const auto next = Next<char* (*)(const char*)>("getenv");
  return next(name);
}

namespace {
locale_t MakeLocale(const char* next_name, int mask, const char* name, locale_t base) {
  if (name != nullptr && std::strcmp(name, "C") != 0 && std::strcmp(name, "POSIX") != 0) See('U');
  const auto next = Next<locale_t (*)(int, const char*, locale_t)>(next_name);
  return next(mask, name, base);
}
}  // namespace

extern "C" locale_t newlocale(int mask, const char* name, locale_t base) {
  return MakeLocale("newlocale", mask, name, base);
}
extern "C" locale_t __newlocale(int mask, const char* name, locale_t base) {
  return MakeLocale("__newlocale", mask, name, base);
}

namespace {

TEST(StartUpTest, ProcessObjectsAreBuiltInTheirOrderAsTheSystemSeesIt) {
  // Runs of one letter count once: a locale may be made category by category.
  std::string seen;
  for (unsigned i = 0; i < g_count && i < sizeof g_seen - 1; ++i) {
    if (seen.empty() || g_seen[i] != 'U' || seen.back() != 'U') seen.push_back(g_seen[i]);
  }
  // The debug-help lock; the debugger stream's lock; the error stream's console writer and file
  // location (in either order) and its lock; the console stream's console writer and lock; the
  // user locale.
  const std::string first_order = "LLCSLCLU";
  const std::string other_order = "LLSCLCLU";
  EXPECT_TRUE(seen.starts_with(first_order) || seen.starts_with(other_order)) << seen;
  // With the diagnostic switches off, the crash diagnostics' step prepares nothing for dumps.
  EXPECT_EQ(g_executable_reads.load(), 0u);
}

}  // namespace
