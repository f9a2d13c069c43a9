// Binary mode for the standard streams: no newline translation, and a 0x1A byte is data.
#pragma once

namespace sb::host {

// Switches standard input, then standard output, to binary mode. Nothing to do on POSIX systems.
void SetBinaryStdio();

}  // namespace sb::host
