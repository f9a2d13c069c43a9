/*
 * Sends one framed request to the host and reads one framed reply. It reads the length prefix
 * first, then exactly that many bytes, and returns which step stopped it.
 */
#include "tools/host_exchange.h"

#include <new>

#include "protocol/frame.h"

namespace sb::tools {

Exchange ExchangeFrames(process::ChildProcess& host, std::string_view request, std::string& reply,
                        std::size_t max_reply, std::uint32_t& announced) {
  // announced is set to 0 so it stays 0 when no prefix is read.
  announced = 0;
  const std::string frame = protocol::MakeFrame(request);
  if (!host.Write(frame.data(), frame.size())) return Exchange::kNotSent;
  unsigned char prefix[protocol::kPrefixSize];
  if (host.Read(prefix, sizeof prefix) != sizeof prefix) return Exchange::kNoReply;
  announced = protocol::DecodeLength(prefix);
  // The length is checked before any allocation, so a huge announced length never reaches resize.
  if (announced > max_reply) return Exchange::kTooLong;
  try {
    reply.resize(announced);
  } catch (const std::bad_alloc&) {
    return Exchange::kTooLong;
  } catch (const std::length_error&) {
    return Exchange::kTooLong;
  }
  if (host.Read(reply.data(), reply.size()) != reply.size()) return Exchange::kCutShort;
  return Exchange::kAnswered;
}

}  // namespace sb::tools
