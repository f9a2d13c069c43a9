// The least a native messaging host can do: read one frame, write a fixed reply frame, exit.
// Benchmarks of the real host measure against this program on the same machine.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/frame.h"

namespace {

// Reads one frame's text into `text`; false when the input ends before a whole frame.
bool ReadFrame(std::vector<char>& text, bool& cut) {
  unsigned char header[sb::protocol::kPrefixSize];
  cut = false;
  if (std::fread(header, 1, sizeof header, stdin) != sizeof header) return false;
  const std::size_t length = sb::protocol::DecodeLength(header);
  text.resize(length);
  cut = std::fread(text.data(), 1, length, stdin) != length;
  return !cut;
}

}  // namespace

int main() {
  std::vector<char> text;
  bool cut = false;
  if (!ReadFrame(text, cut)) return 3;
  static const char reply[] = R"({"context":"c","data":{"result":0},"id":1})";
  const auto n = static_cast<std::uint32_t>(std::strlen(reply));
  const sb::protocol::Prefix out = sb::protocol::EncodeLength(n);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(reply, 1, n, stdout);
  std::fflush(stdout);
  // Keep serving frames until the input ends, so that stream benchmarks can use it too.
  while (ReadFrame(text, cut)) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(reply, 1, n, stdout);
    std::fflush(stdout);
  }
  return cut ? 3 : 0;
}
