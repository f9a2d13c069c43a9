// The fixture of the stream writer tests: a fresh folder per test and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/stream_writer.h"
#include "testing/temp_dir.h"

namespace sb::log::test {

class WriterFileTest : public ::testing::Test {
 protected:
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

  // A folder that this test made itself, removed after it.
  sb::test::TempDir temp_{"sb_log_test"};
  std::filesystem::path dir_ = temp_.folder();
};

}  // namespace sb::log::test
