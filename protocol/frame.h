// Native messaging frames on byte buffers: the one codec of the host, the tools, the benchmark
// hosts and the tests.
//
// A frame is the length of its text in four bytes, least significant first (the native byte order
// of every system the host is built for, as the browsers' protocol asks), followed by the text:
// UTF-8 JSON, in either direction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sb::protocol {

inline constexpr std::size_t kPrefixSize = 4;
// The longest text a frame can announce.
inline constexpr std::size_t kMaxFrameText = 0xFFFFFFFFu;
// The longest message a browser takes from a host (Chromium's limit; Firefox takes more).
inline constexpr std::size_t kMaxHostMessage = std::size_t{1} << 20;

using Prefix = std::array<unsigned char, kPrefixSize>;

// The four length bytes of a text of `length` bytes.
constexpr Prefix EncodeLength(std::uint32_t length) {
  return {static_cast<unsigned char>(length & 0xFF), static_cast<unsigned char>((length >> 8) & 0xFF),
          static_cast<unsigned char>((length >> 16) & 0xFF), static_cast<unsigned char>((length >> 24) & 0xFF)};
}

// The length that four length bytes announce.
constexpr std::uint32_t DecodeLength(const unsigned char* prefix) {
  return std::uint32_t{prefix[0]} | (std::uint32_t{prefix[1]} << 8) | (std::uint32_t{prefix[2]} << 16) |
         (std::uint32_t{prefix[3]} << 24);
}
inline std::uint32_t DecodeLength(const char* prefix) {
  return DecodeLength(reinterpret_cast<const unsigned char*>(prefix));
}

// Appends the frame of `text` (at most kMaxFrameText bytes) to `out`.
void AppendFrame(std::string& out, std::string_view text);
// The frame of `text`.
[[nodiscard]] std::string MakeFrame(std::string_view text);

// A frame made in place, so that it goes out whole in one write without its text being copied:
// BeginFrame appends room for the length and returns where the frame starts; the caller appends
// the text; EndFrame writes the length of everything after the room. False when the text is too
// long for a frame: the frame is taken off `out` then.
[[nodiscard]] std::size_t BeginFrame(std::string& out);
[[nodiscard]] bool EndFrame(std::string& out, std::size_t start);

// Takes the next frame off the front of `bytes`.
enum class FrameCut {
  kFrame,    // `text` is the frame's text; `bytes` starts after the frame
  kPartial,  // `bytes` holds less than the frame it starts: a length cut short, or a text
  kEmpty,    // `bytes` is empty
};
[[nodiscard]] FrameCut NextFrame(std::string_view& bytes, std::string_view& text);

}  // namespace sb::protocol
