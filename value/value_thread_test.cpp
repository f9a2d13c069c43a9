// Run by the ThreadSanitizer step as well as with the other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "value/value.h"

namespace {

struct Counted : SmartPtrObj {
  explicit Counted(std::atomic<int>* deaths) : deaths_(deaths) {}
  ~Counted() override { ++*deaths_; }
  std::atomic<int>* deaths_;
};

// Handles sharing one payload are copied and dropped from several threads; run under the
// sanitizer presets this shows neither a leak nor a double free.
TEST(ValueThreadTest, SharedPayloadsSurviveConcurrentCopiesAndDrops) {
  std::atomic<int> deaths = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  for (int round = 0; round < 20; ++round) {
    auto* shared = new _value_t(SmartPtr<SmartPtrObj>(new Counted(&deaths)));
    shared->append(SmartPtr<SmartPtrObj>());
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    std::vector<_value_t> seeds(kThreads, *shared);
    delete shared;  // the seeds now own the only references
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < kThreads) {
        }
        _value_t mine = std::move(seeds[static_cast<std::size_t>(t)]);
        for (int i = 0; i < kRounds; ++i) {
          _value_t a = mine;
          _value_t b;
          b = a;
          a = _value_t();
          EXPECT_EQ(b.size(), 2u);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(deaths, round + 1);
  }
}

}  // namespace
