/*
 * Test helpers for the framed protocol output. Frame wraps a text in one frame. ParseFrames cuts a
 * byte stream into frames with protocol::NextFrame and parses each body as JSON, adding a test
 * failure for leftover bytes, for a frame cut short, or for a body that is not JSON.
 */
#include "testing/frames.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>

#include "protocol/frame.h"

namespace sb::test {

std::string Frame(const std::string& text) { return protocol::MakeFrame(text); }

std::vector<Json::Value> ParseFrames(const std::string& out) {
  std::vector<Json::Value> frames;
  std::string_view bytes = out;
  std::string_view text;
  for (;;) {
    // NextFrame consumes the frame it returns from bytes and points text at that frame's body.
    const protocol::FrameCut cut = protocol::NextFrame(bytes, text);
    if (cut == protocol::FrameCut::kEmpty) break;
    if (cut == protocol::FrameCut::kPartial) {
      // Fewer bytes than a length prefix cannot name a length; otherwise the prefix can be read,
      // and the length it announces is reported.
      if (bytes.size() < protocol::kPrefixSize) {
        ADD_FAILURE() << "stray bytes after the last frame: " << bytes;
      } else {
        ADD_FAILURE() << "frame of " << protocol::DecodeLength(bytes.data()) << " bytes is cut short";
      }
      break;
    }
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
      ADD_FAILURE() << "frame is not JSON: " << errors;
    }
    // A frame that failed to parse is still kept, so each frame keeps its position in the stream.
    frames.push_back(value);
  }
  return frames;
}

}  // namespace sb::test
