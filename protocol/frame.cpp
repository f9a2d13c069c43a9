/*
 * Builds and reads native messaging frames. AppendFrame and MakeFrame write the length prefix and
 * then the text. BeginFrame and EndFrame reserve the prefix first and fill it in once the text is
 * in place. NextFrame reads frames off a received buffer as views, without copying them.
 */
#include "protocol/frame.h"

namespace sb::protocol {

void AppendFrame(std::string& out, std::string_view text) {
  const Prefix prefix = EncodeLength(static_cast<std::uint32_t>(text.size()));
  out.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  out.append(text);
}

std::string MakeFrame(std::string_view text) {
  std::string frame;
  frame.reserve(kPrefixSize + text.size());
  AppendFrame(frame, text);
  return frame;
}

std::size_t BeginFrame(std::string& out) {
  const std::size_t start = out.size();
  // Four zero bytes hold the place of the length until EndFrame overwrites them. Everything
  // appended between the two calls counts as text.
  out.append(kPrefixSize, '\0');
  return start;
}

bool EndFrame(std::string& out, std::size_t start) {
  const std::size_t length = out.size() - start - kPrefixSize;
  if (length > kMaxFrameText) {
    out.resize(start);
    return false;
  }
  const Prefix prefix = EncodeLength(static_cast<std::uint32_t>(length));
  for (std::size_t i = 0; i < kPrefixSize; ++i) out[start + i] = static_cast<char>(prefix[i]);
  return true;
}

FrameCut NextFrame(std::string_view& bytes, std::string_view& text) {
  if (bytes.empty()) return FrameCut::kEmpty;
  if (bytes.size() < kPrefixSize) return FrameCut::kPartial;
  const std::size_t length = DecodeLength(bytes.data());
  // The size check above keeps this subtraction from wrapping. For example, a length of 5 with 8
  // bytes buffered leaves 4 < 5, so the result is kPartial and neither view changes.
  if (bytes.size() - kPrefixSize < length) return FrameCut::kPartial;
  text = bytes.substr(kPrefixSize, length);
  bytes.remove_prefix(kPrefixSize + length);
  return FrameCut::kFrame;
}

}  // namespace sb::protocol
