/*
 * Puts standard input, then standard output, into binary mode through the C runtime's _setmode.
 */
#include "host/stdio_mode.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace sb::host {

void SetBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace sb::host
