#include "host/framing.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

namespace sb::host {
namespace {

// The request grammar is the classic lenient reader's and replies use the compact writer; both
// are marked deprecated by JsonCpp in favour of builders with different defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void Parse(const char* begin, const char* end, Json::Value& root) {
  Json::Reader reader;
  reader.parse(begin, end, root, false);
}
std::string Write(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}
#pragma GCC diagnostic pop

}  // namespace

Json::Value ParseRequestText(const char* begin, const char* end) {
  Json::Value root;
  try {
    Parse(begin, end, root);
  } catch (const std::exception&) {
    // The reader gives up on nesting deeper than its limit by throwing; what it had filled in
    // stays in `root`, as for any other parse error.
  }
  return root;
}

ReadStatus ReadFrame(std::FILE* in, Json::Value& request) {
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    const int byte = std::getc(in);
    if (byte == EOF) return ReadStatus::kInputEnded;
    length |= static_cast<std::uint32_t>(byte) << (8 * i);
  }
  std::string text;
  try {
    std::size_t have = 0;
    while (have < length) {
      const std::size_t want = std::min<std::size_t>(kReadChunk, length - have);
      // Grow geometrically as data arrives: never more than twice what has been received.
      if (text.capacity() < have + want) {
        text.reserve(std::min<std::size_t>(length, std::max(text.capacity() * 2, have + want)));
      }
      text.resize(have + want);
      const std::size_t got = std::fread(text.data() + have, 1, want, in);
      have += got;
      if (got < want) return ReadStatus::kInputEnded;
    }
  } catch (const std::bad_alloc&) {
    return ReadStatus::kInputEnded;
  } catch (const std::length_error&) {
    return ReadStatus::kInputEnded;
  }
  Json::Value root = ParseRequestText(text.data(), text.data() + text.size());
  text = std::string();  // release before dispatch
  if (!root.isObject()) return ReadStatus::kNoId;
  if (!root.isMember("id")) return ReadStatus::kNoId;
  if (!root.isMember("context")) return ReadStatus::kNoContext;
  request = std::move(root);
  return ReadStatus::kOk;
}

std::string SerializeReply(const Json::Value& reply) {
  std::string text = Write(reply);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void WriteFrame(std::ostream& out, const Json::Value& reply) {
  const std::string text = SerializeReply(reply);
  const auto length = static_cast<std::uint32_t>(text.size());
  out << static_cast<char>(length & 0xFF);
  out << static_cast<char>((length >> 8) & 0xFF);
  out << static_cast<char>((length >> 16) & 0xFF);
  out << static_cast<char>((length >> 24) & 0xFF);
  out << text;
}

Json::Value ReadMessage() {
  Json::Value request;
  const ReadStatus status = ReadFrame(stdin, request);
  if (status != ReadStatus::kOk) std::exit(static_cast<int>(status));
  return request;
}

void WriteMessage(std::ostream& channel, const Json::Value& reply) {
  WriteFrame(channel, reply);
  if (!channel) std::exit(static_cast<int>(ReadStatus::kInputEnded));
}

}  // namespace sb::host
