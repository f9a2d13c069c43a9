// Native messaging frames on the standard streams.
//
// A frame is a 4-byte little-endian length followed by that many bytes of UTF-8 JSON text
// (protocol/frame.h). The host reads one request frame, answers with one reply frame, and reads
// the next only after the reply is out.
//
// Requests are parsed with JsonCpp's classic lenient reader (comments allowed). A long string
// without escapes (a base64 document, most often) is not copied out of a large frame: the parsed
// request refers to it where it was read, and the frame's memory stays with the request until the
// request has been answered (see TRequest). The values are the same as the reader's in every case.
//
// A text is whole when the reader finds no fault in it and nothing but blanks and comments follows
// its value. The reader keeps what it filled in before a fault; of a text that is not whole, only
// "id" and "context" are used (to decide the exit code, and to answer it with a failure: see
// TRequestProcessor), never anything else.
//
// A reply goes out as one write of its four length bytes and its text, complete and in order,
// before the next request is read.
#pragma once

#include <json/value.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "host/frame_buffer.h"

namespace sb::host {

// How reading a request ended; the non-zero values are the process exit codes.
enum class ReadStatus : int {
  kOk = 0,
  kNoId = -1,         // no "id" member (also: empty text, a top-level value that is not an object)
  kNoContext = -2,    // "id" but no "context"
  kInputEnded = -3,   // input ended inside the frame, or the text could not be stored
};

// The text is read in chunks of this size as it arrives, so that a large declared length with
// little data behind it costs little memory. A frame up to this size is read into a block that is
// kept from request to request; a longer one gets memory of its own (TFrameBuffer).
inline constexpr std::size_t kReadChunk = 1 << 20;

// Strings at least this long are long texts (see above).
inline constexpr std::size_t kLongText = 64 << 10;

// A request as read from one frame: its parsed value and, when long texts of the value lie in the
// frame's memory, that memory.
class TRequest {
 public:
  TRequest() = default;
  TRequest(TRequest&&) noexcept = default;
  TRequest& operator=(TRequest&&) noexcept = default;

  const Json::Value& value() const noexcept { return value_; }
  // Whether the text parsed whole (see above). The value of a text that did not holds whatever the
  // reader filled in before the fault.
  bool whole() const noexcept { return whole_; }
  // The frame's memory when the value refers into it; empty otherwise.
  TFrameBuffer& storage() noexcept { return storage_; }

  // Drops the value and gives the frame's memory back.
  void Clear();

 private:
  friend class TFrameReader;
  TFrameBuffer storage_;  // declared first: it outlives the value that refers into it
  Json::Value value_;
  bool whole_ = false;
};

// Reads request frames from one input, reusing its buffers and its parser from frame to frame.
class TFrameReader {
 public:
  explicit TFrameReader(std::FILE* in);
  ~TFrameReader();
  TFrameReader(const TFrameReader&) = delete;
  TFrameReader& operator=(const TFrameReader&) = delete;

  // Reads one frame into `request` and parses it. On kOk, the request holds an object with "id"
  // and "context", and says whether its text was whole. With `in_place` false, the value never
  // refers into the frame's memory.
  ReadStatus Read(TRequest& request, bool in_place = true);

 private:
  bool ReadText(std::size_t length, TFrameBuffer& large, char*& text);

  struct Parser;
  std::FILE* in_;
  std::unique_ptr<char[]> block_;  // frames up to kReadChunk
  std::size_t block_size_ = 0;
  std::unique_ptr<Parser> parser_;
};

// Reads one frame from `in` into a request whose value never refers into the frame (see
// TFrameReader::Read).
ReadStatus ReadFrame(std::FILE* in, TRequest& request);

// Parses a frame's text as the host does; `whole`, when given, tells whether the text was whole.
// Never throws.
Json::Value ParseRequestText(const char* begin, const char* end, bool* whole = nullptr);

// Parses a frame's text to the same value (and wholeness) as ParseRequestText, but the long texts
// (at least `long_text` bytes, no escapes, no zero bytes) of the request's "data" are not copied:
// the value refers to them in the text, each ended by a zero byte written over its closing quote,
// so the text must outlive the value. Never throws.
Json::Value ParseRequestTextInPlace(char* begin, char* end, std::size_t long_text = kLongText,
                                    bool* whole = nullptr);

// The reply text: the compact serialisation without the writer's trailing line feed.
std::string SerializeReply(const Json::Value& reply);

// Writes reply frames to one stream, reusing its buffers from reply to reply.
class TFrameWriter {
 public:
  explicit TFrameWriter(std::ostream& out);
  ~TFrameWriter();
  TFrameWriter(const TFrameWriter&) = delete;
  TFrameWriter& operator=(const TFrameWriter&) = delete;

  // Writes one frame: four length bytes, least significant first, then the text, in one write.
  // False when the stream failed, or when the text is too long for a frame.
  bool Write(const Json::Value& reply);

 private:
  struct Serializer;
  std::ostream& out_;
  std::unique_ptr<Serializer> serializer_;
};

// Writes one frame to `out` (see TFrameWriter::Write).
void WriteFrame(std::ostream& out, const Json::Value& reply);

// Reads a request from `reader`, or ends the process with the status as exit code and no reply.
void ReadMessage(TFrameReader& reader, TRequest& request);

// Writes a reply frame to the frame channel (see frame_channel.h). When the write fails, the
// reader is gone: the process ends as when the input ends, with kInputEnded as exit code.
void WriteMessage(TFrameWriter& channel, const Json::Value& reply);

}  // namespace sb::host
