// The fixture of the stream writer tests: a fresh folder per test and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "log/stream_writer.h"

namespace sb::log::test {

class WriterFileTest : public ::testing::Test {
 protected:
  // A folder that this test made itself: a name that another process took meanwhile is passed over.
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() /
                             ("sb_log_test_" + std::to_string(random()) + "_" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        dir_ = candidate;
        return;
      }
    }
    FAIL() << "no folder of its own below " << std::filesystem::temp_directory_path();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  static void Put(TStreamWriter& writer, const std::string& text) {
    writer.Write(text.data(), static_cast<std::int32_t>(text.size()));
  }

  std::filesystem::path dir_;
};

}  // namespace sb::log::test
