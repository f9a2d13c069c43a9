// The program that the child-process tests start: what it does is its first argument.
//   echo            copies standard input to standard output
//   echo-both TEXT  copies standard input to standard output, then writes TEXT to standard error
//   exit N          ends with exit code N
//   env NAME        prints the value of NAME, or "(unset)"
//   folder          prints its current folder (UTF-8)
//   args ...        prints each further argument on a line of its own
//   ready-then-hang prints "ready\n", then waits for ever
//   hang            waits for ever
//   write-out       writes to standard output until a write fails; ends with 3 then
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

void CopyInput() {
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    if (std::fwrite(buffer, 1, n, stdout) != n) std::exit(4);
  }
  std::fflush(stdout);
}

[[noreturn]] void Hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") {
    CopyInput();
  } else if (mode == "echo-both" && argc > 2) {
    CopyInput();
    std::fputs(argv[2], stderr);
  } else if (mode == "exit" && argc > 2) {
    return std::atoi(argv[2]);
  } else if (mode == "env" && argc > 2) {
    const char* value = std::getenv(argv[2]);
    std::fputs(value != nullptr ? value : "(unset)", stdout);
  } else if (mode == "folder") {
    const std::u8string folder = std::filesystem::current_path().u8string();
    std::fwrite(folder.data(), 1, folder.size(), stdout);
  } else if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
  } else if (mode == "ready-then-hang") {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    Hang();
  } else if (mode == "hang") {
    Hang();
  } else if (mode == "write-out") {
    for (;;) {
      if (std::fputs("x", stdout) < 0 || std::fflush(stdout) != 0) return 3;
    }
  } else {
    std::fprintf(stderr, "test_child: unknown mode \"%s\"\n", mode.c_str());
    return 2;
  }
  return 0;
}
