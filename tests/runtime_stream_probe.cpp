// Writes a line through each of the runtime library's process-wide log streams and exits.
// Standard output must stay empty whatever it is connected to, unless it is a terminal.
#include "log/debug_stream.h"

int main() {
  DebuggerStream() << "debugger stream line\n";
  ErrorStream() << "error stream line " << 1 << '\n';
  ConsoleStream() << "console stream line\n";
  return 0;
}
