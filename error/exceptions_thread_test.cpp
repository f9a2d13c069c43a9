// Run by the ThreadSanitizer step as well as with the other tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "error/exceptions.h"

namespace {

// Checks that the text of one exception stays intact and at the same address while other threads
// build and format their own exceptions.
TEST(ExceptionTextTest, TextStaysValidWhileOtherExceptionsFormatInOtherThreads) {
  const EGeneric mine(EGeneric::Property("Text", "mine"), EGeneric::Property("Code", 1));
  const char* text = mine.what();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const EGeneric other(EGeneric::Property("Text", "other"), EGeneric::Property("Code", t * 1000 + i));
        const std::string copy = other.what();
        // Expected format "Text: ...\nCode: N (0x...)" with lowercase hex; for example t=2 and i=5
        // give 2005, so "Code: 2005 (0x7d5)".
        ASSERT_EQ(copy, "Text: other\nCode: " + std::to_string(t * 1000 + i) + " (0x" +
                            [&] {
                              char hex[16];
                              std::snprintf(hex, sizeof hex, "%x", t * 1000 + i);
                              return std::string(hex);
                            }() + ")");
      }
    });
  }
  for (auto& th : threads) th.join();
  // what() must keep handing back the pointer taken before the threads ran.
  EXPECT_EQ(mine.what(), text);  // same buffer, same text
  EXPECT_STREQ(text, "Text: mine\nCode: 1 (0x1)");
}

}  // namespace
