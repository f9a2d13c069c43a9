// Frames as the host reads and writes them, for tests that talk to it.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace sb::test {

// A frame: four little-endian length bytes and the text (protocol/frame.h).
std::string Frame(const std::string& text);

// Splits standard output into frames and parses each; fails the current test on stray bytes.
std::vector<Json::Value> ParseFrames(const std::string& out);

}  // namespace sb::test
