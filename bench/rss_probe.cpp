// Runs a program and reports its peak resident set, for benchmarks driven from a large parent
// process: Linux counts in a child's peak the resident set of the process it was started from
// (the parent's, up to the child's exec), so the parent cannot learn it from wait4. This launcher
// is small, so what it reports is the program's own peak.
//
//   rss_probe REPORT_FILE PROGRAM [ARGS...]
//
// The program inherits standard input, output and error. REPORT_FILE gets "<peak KiB> <exit code>".
// The launcher's exit code is the program's (128 + signal when it was killed).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rss_probe REPORT_FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
    std::perror(argv[2]);
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 2;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) return 2;
  std::fprintf(report, "%ld %d\n", usage.ru_maxrss, code);
  std::fclose(report);
  return code;
}
