// One request to a host started on pipes (process/child_process.h) and its reply, as frames
// (protocol/frame.h): what `signbridge client` and `signbridge doctor` do with the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "process/child_process.h"

namespace sb::tools {

enum class Exchange {
  kAnswered,  // `reply` holds the reply's text
  kNotSent,   // the host no longer reads its input
  kNoReply,   // the host's output ended before a reply's length
  kTooLong,   // the reply announces more than the caller takes, or than this process can hold
  kCutShort,  // the host's output ended inside the reply
};

// Sends `request` as one frame and reads one reply frame into `reply`. A reply longer than
// `max_reply` bytes is not read; `announced` is the length the reply announced.
[[nodiscard]] Exchange ExchangeFrames(process::ChildProcess& host, std::string_view request, std::string& reply,
                                      std::size_t max_reply, std::uint32_t& announced);

}  // namespace sb::tools
