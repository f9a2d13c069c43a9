// A trivial native messaging host for browser benchmarks: writes every frame it reads back
// unchanged (the request's "id" comes back with it), until its input ends.

#include <cstdio>
#include <vector>

int main() {
  unsigned char header[4];
  std::vector<char> text;
  while (std::fread(header, 1, 4, stdin) == 4) {
    const std::size_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (std::size_t{header[3]} << 24);
    text.resize(length);
    if (std::fread(text.data(), 1, length, stdin) != length) return 3;
    std::fwrite(header, 1, 4, stdout);
    std::fwrite(text.data(), 1, length, stdout);
    std::fflush(stdout);
  }
  return 0;
}
