// The least a native messaging host can do: read one frame, write a fixed reply frame, exit.
// Benchmarks of the real host measure against this program on the same machine.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main() {
  unsigned char header[4];
  if (std::fread(header, 1, 4, stdin) != 4) return 3;
  const std::size_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (std::size_t{header[3]} << 24);
  std::vector<char> text(length);
  if (std::fread(text.data(), 1, length, stdin) != length) return 3;
  static const char reply[] = R"({"context":"c","data":{"result":0},"id":1})";
  const auto n = static_cast<unsigned>(std::strlen(reply));
  const unsigned char out[4] = {static_cast<unsigned char>(n & 0xFF), static_cast<unsigned char>((n >> 8) & 0xFF),
                                static_cast<unsigned char>((n >> 16) & 0xFF), static_cast<unsigned char>(n >> 24)};
  std::fwrite(out, 1, 4, stdout);
  std::fwrite(reply, 1, n, stdout);
  std::fflush(stdout);
  // Keep serving frames until the input ends, so that stream benchmarks can use it too.
  while (std::fread(header, 1, 4, stdin) == 4) {
    const std::size_t len = header[0] | (header[1] << 8) | (header[2] << 16) | (std::size_t{header[3]} << 24);
    text.resize(len);
    if (std::fread(text.data(), 1, len, stdin) != len) return 3;
    std::fwrite(out, 1, 4, stdout);
    std::fwrite(reply, 1, n, stdout);
    std::fflush(stdout);
  }
  return 0;
}
