// Replays seed folders through a fuzz target once, without the fuzzing engine: every build that
// has no libFuzzer runs the seeds as a test, so an input that once crashed a target stays fixed.
// Each argument is a folder (every regular file in it, in name order) or a file. The program
// fails when an input crashes or a check of the target aborts (the target's own checks call
// std::abort), and when an argument holds no input at all.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const fs::path& argument, std::error_code& ec) {
  std::vector<fs::path> inputs;
  if (!fs::is_directory(argument, ec)) {
    if (fs::is_regular_file(argument, ec)) inputs.push_back(argument);
    return inputs;
  }
  for (fs::directory_iterator it(argument, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) inputs.push_back(it->path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER|FILE...\n", argv[0]);
    return 2;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    const std::vector<fs::path> inputs = Inputs(argv[i], ec);
    if (ec || inputs.empty()) {
      std::fprintf(stderr, "%s: no inputs to replay%s%s\n", argv[i], ec ? ": " : "", ec ? ec.message().c_str() : "");
      return 1;
    }
    for (const fs::path& input : inputs) {
      // Exactly the file's bytes in memory of their own, as the engine hands an input over.
      const auto size = static_cast<std::size_t>(fs::file_size(input, ec));
      std::vector<std::uint8_t> data(size);
      std::ifstream in(input, std::ios::binary);
      if (ec || !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size))) {
        std::fprintf(stderr, "%s: cannot be read\n", input.c_str());
        return 1;
      }
      std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.c_str(), size);
      LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("%s: %zu inputs replayed\n", argv[i], inputs.size());
  }
  return 0;
}
