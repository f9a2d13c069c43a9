// The fixture of the stream writer tests: a fresh folder per test and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/stream_writer.h"

namespace sb::log::test {

class WriterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() /
           ("sb_log_test_" + std::to_string(stamp) + "_" + std::to_string(counter++));
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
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
