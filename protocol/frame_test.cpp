/*
 * Checks the frame codec: the byte order of the prefix at its extremes, that frames built whole,
 * appended or made in place match byte for byte, and that NextFrame splits a stream in order and
 * leaves a partial rest untouched.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sb::protocol {
namespace {

// Builds bytes from integers, so tests can state zero bytes and bytes above 0x7F directly.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(FrameCodec, LengthIsFourBytesLeastSignificantFirst) {
  const struct {
    std::uint32_t length;
    std::string prefix;
  } cases[] = {
      {0, Bytes({0, 0, 0, 0})},
      {1, Bytes({1, 0, 0, 0})},
      {0x12345678, Bytes({0x78, 0x56, 0x34, 0x12})},
      {0x80000000, Bytes({0, 0, 0, 0x80})},  // the top byte is a byte, not a sign
      {0xFFFFFFFF, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    const Prefix prefix = EncodeLength(c.length);
    EXPECT_EQ(std::string(prefix.begin(), prefix.end()), c.prefix) << c.length;
    EXPECT_EQ(DecodeLength(c.prefix.data()), c.length);
    EXPECT_EQ(DecodeLength(prefix.data()), c.length);
  }
}

TEST(FrameCodec, FramesMadeWholeOrInPlaceAreTheSame) {
  const std::string text = "{\"id\":1,\"context\":\"Договор\"}";
  EXPECT_EQ(MakeFrame(""), Bytes({0, 0, 0, 0}));
  // The text is under 256 bytes, so its whole length sits in the first prefix byte and the other
  // three bytes are zero.
  EXPECT_EQ(MakeFrame(text), Bytes({static_cast<int>(text.size()), 0, 0, 0}) + text);

  std::string out = "before";
  const std::size_t start = BeginFrame(out);
  EXPECT_EQ(start, 6u);
  out += text;
  ASSERT_TRUE(EndFrame(out, start));
  EXPECT_EQ(out, "before" + MakeFrame(text));
  std::string appended = "before";
  AppendFrame(appended, text);
  EXPECT_EQ(appended, out);
}

TEST(FrameCodec, FramesAreTakenOffTheFrontUntilThePartialRest) {
  // 70000 is above 0xFFFF, so its length fills three prefix bytes. The text with an inner zero
  // byte shows that texts are cut by length, not at a terminator.
  const std::string texts[] = {"{}", "", std::string(70000, 'x'), std::string("a\0b", 3)};
  std::string stream;
  for (const auto& t : texts) stream += MakeFrame(t);
  std::string_view bytes = stream;
  std::string_view text;
  for (const auto& t : texts) {
    ASSERT_EQ(NextFrame(bytes, text), FrameCut::kFrame);
    EXPECT_EQ(text, t);
  }
  EXPECT_EQ(NextFrame(bytes, text), FrameCut::kEmpty);

  // One rest has only two length bytes. The other has a full length of 5 but only four text bytes.
  for (const std::string& rest : {Bytes({5, 0}), Bytes({5, 0, 0, 0}) + "abcd"}) {
    std::string_view partial = rest;
    EXPECT_EQ(NextFrame(partial, text), FrameCut::kPartial) << rest.size();
    EXPECT_EQ(partial.size(), rest.size()) << "nothing is taken";
  }
}

}  // namespace
}  // namespace sb::protocol
