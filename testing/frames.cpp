#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>

#include "testing/frames.h"

namespace sb::test {

std::string Frame(const std::string& text) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + text;
}

std::vector<Json::Value> ParseFrames(const std::string& out) {
  std::vector<Json::Value> frames;
  std::size_t pos = 0;
  while (pos < out.size()) {
    if (out.size() - pos < 4) {
      ADD_FAILURE() << "stray bytes after the last frame: " << out.substr(pos);
      break;
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(out[pos + i])) << (8 * i);
    pos += 4;
    if (out.size() - pos < n) {
      ADD_FAILURE() << "frame of " << n << " bytes is cut short";
      break;
    }
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = out.data() + pos;
    if (!reader->parse(begin, begin + n, &value, &errors)) ADD_FAILURE() << "frame is not JSON: " << errors;
    frames.push_back(value);
    pos += n;
  }
  return frames;
}

}  // namespace sb::test
