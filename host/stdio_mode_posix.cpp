#include "host/stdio_mode.h"

#include <fcntl.h>
#include <unistd.h>

namespace sb::host {

namespace {

// The pipe size asked for: the usual ceiling for an unprivileged process (/proc/sys/fs/pipe-max-size).
constexpr int kInputPipeSize = 1 << 20;

}  // namespace

void SetBinaryStdio() {
  // No newline translation to switch off here. When standard input is a pipe, widen it from the
  // default 64 KiB: Firefox writes a request into the pipe one pipe-full at a time at a high cost per
  // piece, so a 16 MiB request took 23 s to arrive through 64 KiB and 2.4 s through 1 MiB. A
  // system that refuses (a lower ceiling, not a pipe) keeps what it has; nothing else changes.
#ifdef F_SETPIPE_SZ
  if (::fcntl(STDIN_FILENO, F_GETPIPE_SZ) > 0 && ::fcntl(STDIN_FILENO, F_GETPIPE_SZ) < kInputPipeSize) {
    (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kInputPipeSize);
  }
#endif
}

}  // namespace sb::host
