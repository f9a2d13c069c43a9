// A trivial native messaging host for browser benchmarks: writes every frame it reads back
// unchanged (the request's "id" comes back with it), until its input ends.

#include <cstdio>
#include <vector>

#include "protocol/frame.h"

int main() {
  unsigned char header[sb::protocol::kPrefixSize];
  std::vector<char> text;
  while (std::fread(header, 1, sizeof header, stdin) == sizeof header) {
    const std::size_t length = sb::protocol::DecodeLength(header);
    text.resize(length);
    if (std::fread(text.data(), 1, length, stdin) != length) return 3;
    std::fwrite(header, 1, sizeof header, stdout);
    std::fwrite(text.data(), 1, length, stdout);
    std::fflush(stdout);
  }
  return 0;
}
