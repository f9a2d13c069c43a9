/*
 * Builds the stream that reply frames are written to. It is an ostream over a stream buffer with
 * no buffer of its own, so each insertion goes straight to the platform's WriteAll on the channel
 * descriptor. TakeFrameChannel separates that descriptor from standard output and hands the stream
 * to its owner.
 */
#include "host/frame_channel.h"

#include <cstdio>
#include <streambuf>

namespace sb::host {
namespace {

// An unbuffered stream buffer over a descriptor: every insertion is written at once.
class ChannelBuffer final : public std::streambuf {
 public:
  explicit ChannelBuffer(int descriptor) : descriptor_(descriptor) {}

 protected:
  int_type overflow(int_type c) override {
    // Called with eof only to ask for a flush; nothing is held here, so that succeeds.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return detail::WriteAll(descriptor_, &byte, 1) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (size <= 0) return 0;
    // Returning 0 on a failed write makes the ostream set badbit.
    return detail::WriteAll(descriptor_, data, static_cast<std::size_t>(size)) ? size : 0;
  }

 private:
  int descriptor_;
};

class ChannelStream final : public std::ostream {
 public:
  explicit ChannelStream(int descriptor) : std::ostream(nullptr), buffer_(descriptor) { rdbuf(&buffer_); }

 private:
  ChannelBuffer buffer_;
};

}  // namespace

std::unique_ptr<std::ostream> TakeFrameChannel() {
  const char* error = nullptr;
  int descriptor = detail::SeparateStandardOutput(error);
  if (descriptor < 0) {
    std::fprintf(stderr, "signbridge-host: replies share standard output with everything else: %s\n",
                 error != nullptr ? error : "unknown reason");
    // Replies still go out, mixed with whatever else is written to standard output.
    descriptor = detail::StandardOutputDescriptor();
  }
  auto stream = std::make_unique<ChannelStream>(descriptor);
  stream->setf(std::ios::unitbuf);
  return stream;
}

}  // namespace sb::host
