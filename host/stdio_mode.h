// Binary mode for the standard streams: no newline translation, and a 0x1A byte is data.
#pragma once

namespace sb::host {

// Switches standard input, then standard output, to binary mode. On POSIX systems there is no
// text mode; a pipe on standard input is widened so that large requests arrive in fewer pieces.
void SetBinaryStdio();

}  // namespace sb::host
