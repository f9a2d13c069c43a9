// Native messaging frames on the standard streams.
//
// A frame is a 4-byte little-endian length followed by that many bytes of UTF-8 JSON text. The
// host reads one request frame, answers with one reply frame, and reads the next only after the
// reply is out.
#pragma once

#include <json/value.h>

#include <cstdio>
#include <ostream>

namespace sb::host {

// How reading a request ended; the non-zero values are the process exit codes.
enum class ReadStatus : int {
  kOk = 0,
  kNoId = -1,         // no "id" member (also: empty text, a top-level value that is not an object)
  kNoContext = -2,    // "id" but no "context"
  kInputEnded = -3,   // input ended inside the frame, or the text could not be stored
};

// The text is read in chunks of this size as it arrives, so that a large declared length with
// little data behind it costs little memory.
inline constexpr std::size_t kReadChunk = 1 << 20;

// Reads one frame from `in` and parses it leniently (comments allowed; whatever the parser filled
// in before an error is kept). On kOk, `request` holds an object with "id" and "context".
ReadStatus ReadFrame(std::FILE* in, Json::Value& request);

// Parses a frame's text as the host does; never throws.
Json::Value ParseRequestText(const char* begin, const char* end);

// The reply text: the compact serialisation without the writer's trailing line feed.
std::string SerializeReply(const Json::Value& reply);

// Writes one frame to `out`: four length bytes, least significant first, then the text.
void WriteFrame(std::ostream& out, const Json::Value& reply);

// Reads a request from standard input, or ends the process with the status as exit code and no
// reply.
Json::Value ReadMessage();

// Writes a reply frame to the frame channel (see frame_channel.h). When the write fails, the
// reader is gone: the process ends as when the input ends, with kInputEnded as exit code.
void WriteMessage(std::ostream& channel, const Json::Value& reply);

}  // namespace sb::host
