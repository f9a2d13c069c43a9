// Writes a line through each of the runtime library's process-wide log streams and exits.
// Standard output must stay empty whatever it is connected to, unless it is a terminal.
//
// Arguments: none — write the three lines; "--build-only" — write nothing (the streams exist from
// start-up all the same); "--hang" — never end (for the process runner's time-out).
#include <chrono>
#include <string>
#include <thread>

#include "log/debug_stream.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "--build-only") return 0;
  DebuggerStream() << "debugger stream line\n";
  ErrorStream() << "error stream line " << 1 << '\n';
  ConsoleStream() << "console stream line\n";
  return 0;
}
