/*
 * Checks the COM-string helpers from both sides: AllocComString's block layout must be readable
 * and releasable by the COM layer's own length and free calls; COM apartment initialization must
 * refuse a second apartment kind on one thread; and the `_bstr_t` string family must tokenize,
 * quote, trim, escape and case-map like the wide overloads.
 */
#include "util/process_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "util/bstr_strings.h"

namespace {

// Reads the 4-byte byte count stored just before the first character, where AllocComString writes
// it.
std::uint32_t StoredByteCount(const OLECHAR* chars) {
  std::uint32_t count = 0;
  std::memcpy(&count, reinterpret_cast<const unsigned char*>(chars) - 4, sizeof count);
  return count;
}

TEST(AllocComStringTest, LaysOutAComStringTheComLayerReleases) {
  // Odd 5 puts the terminator at offset 4 (5 & ~1), and SysStringLen reports whole characters: 5 /
  // 2 = 2.
  for (std::uint32_t bytes : {0u, 5u, 6u}) {
    OLECHAR* chars = AllocComString(bytes);
    ASSERT_NE(chars, nullptr);
    EXPECT_EQ(StoredByteCount(chars), bytes);
    std::uint16_t terminator = 0xFFFF;
    std::memcpy(&terminator, reinterpret_cast<unsigned char*>(chars) + (bytes & ~1u), 2);
    EXPECT_EQ(terminator, 0u) << bytes;
    EXPECT_EQ(SysStringLen(chars), bytes / 2);
    SysFreeString(chars);  // must be the COM layer's own release
  }
}

TEST(ComInitTest, JoiningAnotherApartmentKindThrowsChangedMode) {
  // A fresh thread keeps the apartment state from leaking into the test runner's thread.
  std::thread([] {
    TComInitMT mta;
    TComInitMT again;  // S_FALSE counts as success
    try {
      // The test expects this to throw RPC_E_CHANGED_MODE, since the thread already joined the
      // multithreaded apartment.
      TComInit sta;
      ADD_FAILURE() << "joined the single-threaded apartment from the multithreaded one";
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), RPC_E_CHANGED_MODE);
    }
  }).join();
}

TEST(ComStringFamilyTest, BehavesLikeTheWideFamily) {
  std::vector<_bstr_t> tokens;
  Split(_bstr_t(L"  a \"b c\"  "), tokens, L" ");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], _bstr_t(L"a"));
  EXPECT_EQ(tokens[1], _bstr_t(L"b c"));
  _bstr_t joined;
  Join(tokens, joined, L" ");
  EXPECT_EQ(joined, _bstr_t(L"a \"b c\""));
  EXPECT_EQ(Trim(_bstr_t(L"--x--"), L"-"), _bstr_t(L"x"));
  EXPECT_EQ(Escape(_bstr_t(L"a;b"), L";", L'\\'), _bstr_t(L"a\\;b"));

  const _bstr_t upper = ToUpper(_bstr_t(L"ab\x0431"));
  EXPECT_EQ(upper, _bstr_t(L"AB\x0411"));
  // The stored count is in bytes: three characters take 3 * sizeof(OLECHAR).
  EXPECT_EQ(StoredByteCount(static_cast<const OLECHAR*>(upper)), 3 * sizeof(OLECHAR));
  const _bstr_t empty(L"");
  const _bstr_t lowered = ToLower(empty);
  // Lowering an empty string is expected to return the very same buffer, not a new one.
  EXPECT_EQ(static_cast<const OLECHAR*>(lowered), static_cast<const OLECHAR*>(empty)) << "shared";
}

}  // namespace
