#include "services/openssl/text_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace sb::openssl_service {
namespace {

// The decoder's result for `text` as UTF-16 units (as documents arrive) and as narrow text, which
// must agree; `ok` is false when the text was refused.
Bytes Decode(const std::string& text, bool& ok) {
  const std::u16string units(text.begin(), text.end());
  Bytes streamed;
  ok = true;
  try {
    DecodeBase64Stream(units.data(), units.size(), "doc",
                       [&](const unsigned char* p, std::size_t n) { streamed.insert(streamed.end(), p, p + n); });
  } catch (...) {
    ok = false;
  }
  bool narrow_ok = true;
  Bytes narrow;
  try {
    narrow = DecodeBase64(text, "doc");
  } catch (...) {
    narrow_ok = false;
  }
  EXPECT_EQ(ok, narrow_ok) << text.substr(0, 80);
  if (ok && narrow_ok) {
    EXPECT_EQ(streamed, narrow);
  }
  return streamed;
}

TEST(TextCodec, Base64RoundTripsWithBlanksAnywhereAndRefusesAnyStrayCharacter) {
  // Lengths around the decoder's 48 KiB output chunks and every padding; blanks between any two
  // characters; one character out of place anywhere refuses the whole text.
  std::mt19937 random(16);
  for (const std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 47u, 3u * 16384 - 1, 3u * 16384, 3u * 16384 + 2, 200000u}) {
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    const std::string clean = EncodeBase64(bytes);
    bool ok = false;
    EXPECT_EQ(Decode(clean, ok), bytes) << size;
    EXPECT_TRUE(ok);
    std::string blanks;
    for (const char c : clean) {
      if (random() % 7 == 0) blanks += " \t\r\n"[random() % 4];
      blanks += c;
    }
    EXPECT_EQ(Decode(blanks + "\n", ok), bytes) << size;
    EXPECT_TRUE(ok);
    if (clean.size() <= 4) continue;
    for (const char stray : {'$', '-', '_', '.', '=', '\x7f', '\x01', '\0'}) {
      // Anywhere before the last group of four, where padding may stand.
      std::string bad = clean;
      const std::size_t at = random() % (clean.size() - 4);
      bad[at] = stray;
      Decode(bad, ok);
      EXPECT_FALSE(ok) << "'" << stray << "' at " << at << " of " << clean.size();
    }
    // A unit outside ASCII (a Cyrillic letter) in the middle of a group of four.
    std::u16string units(clean.begin(), clean.end());
    units[units.size() / 2] = u'\u0410';
    EXPECT_ANY_THROW(DecodeBase64Stream(units.data(), units.size(), "doc", [](const unsigned char*, std::size_t) {}));
  }
}

}  // namespace
}  // namespace sb::openssl_service
