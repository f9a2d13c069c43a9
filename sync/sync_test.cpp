/*
 * Tests of the synchronisation primitives: TMutex ownership, re-entry and abandonment, the
 * critical section's refusal of timed acquisition, TScopedLock's release rules, THandle closing,
 * and TTimedLock's forwarding and time booking. Both locks are owned per thread and re-enter for
 * their owner, so ownership is checked from a second thread through OnOtherThread. TTimedLock's
 * bookkeeping is driven by a counter that the tests set by hand, so the expected totals are exact
 * tick counts. Two further tests use the real counter with contending threads.
 */
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "error/exceptions.h"

namespace {

using namespace std::chrono_literals;

// The system error code travels as the exception's Code property.
std::uint32_t CodeOf(const ESystemException& e) {
  return static_cast<std::uint32_t>(e.GetProperty("Code").as_int());
}

// Runs `body` on a new thread and returns its result.
template <typename F>
auto OnOtherThread(F body) {
  // std::launch::async forces a new thread, which matters because the owner of a re-entrant lock
  // would simply acquire it again. get() waits for the result and rethrows whatever the body
  // threw.
  return std::async(std::launch::async, body).get();
}

TEST(MutexTest, TimedLockFromAnotherThreadFailsWhileHeldAndSucceedsWhenFree) {
  TMutex mutex;
  EXPECT_TRUE(OnOtherThread([&] {
    const bool got = mutex.Lock(0);
    if (got) mutex.Unlock();
    return got;
  }));

  mutex.Lock();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(OnOtherThread([&] { return mutex.Lock(0); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // Lock(0) never waits
  const auto waited_from = std::chrono::steady_clock::now();
  // With a 60 ms timeout the wait must run out; the check below accepts a wait that ends up to 5
  // ms short of the 60 ms.
  EXPECT_FALSE(OnOtherThread([&] { return mutex.Lock(60); }));
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, 55ms);
  mutex.Unlock();
}

// Whether another thread can take `lock` at once (it lets go again when it could). A critical
// section offers no timed acquisition: its record, which lies directly behind the ILock part, is
// tried with the system's own call.
bool FreeForOthers(TMutex& mutex) {
  return OnOtherThread([&] {
    const bool got = mutex.Lock(0);
    if (got) mutex.Unlock();
    return got;
  });
}

bool FreeForOthers(TCriticalSection& section) {
  auto* record = reinterpret_cast<sb::CriticalSectionRecord*>(
      reinterpret_cast<unsigned char*>(static_cast<ILock*>(&section)) + sizeof(ILock));
  return OnOtherThread([record] {
#ifdef _WIN32
    // The try form returns at once, so a held section gives false instead of blocking the helper
    // thread.
    const bool got = TryEnterCriticalSection(record) != FALSE;
    if (got) LeaveCriticalSection(record);
#else
    const bool got = pthread_mutex_trylock(&record->mutex) == 0;
    if (got) pthread_mutex_unlock(&record->mutex);
#endif
    return got;
  });
}

// Both re-entrant locks: the owner may acquire twice and the lock is free for others only after
// the second release.
template <typename L>
class ReentrantLockTest : public ::testing::Test {};
using ReentrantLocks = ::testing::Types<TMutex, TCriticalSection>;
TYPED_TEST_SUITE(ReentrantLockTest, ReentrantLocks);

TYPED_TEST(ReentrantLockTest, OwnerMayReacquireAndReleasesAsOften) {
  TypeParam lock;
  // This makes sure the later false results come from this thread's own holds, not from a lock
  // that was already taken.
  ASSERT_TRUE(FreeForOthers(lock));
  lock.Lock();
  lock.Lock();  // must not block
  EXPECT_FALSE(FreeForOthers(lock));
  lock.Unlock();
  EXPECT_FALSE(FreeForOthers(lock)) << "freed after the first of two releases";
  lock.Unlock();
  EXPECT_TRUE(FreeForOthers(lock));

  // A thread already waiting gets the lock after the second release.
  lock.Lock();
  // The promise lets the main thread release only after the helper thread has started and is about
  // to call Lock.
  std::promise<void> waiting;
  std::thread other([&] {
    waiting.set_value();
    lock.Lock();
    lock.Unlock();
  });
  waiting.get_future().wait();
  lock.Unlock();
  // join returns only after the helper has acquired and released, which it can do only after the
  // main thread's last release.
  other.join();
  EXPECT_TRUE(FreeForOthers(lock));
}

TEST(MutexTest, AbandonedMutexIsAcquiredByTheNextCaller) {
  TMutex mutex;
  std::thread([&] {
    mutex.Lock();
    mutex.Lock();  // ends while holding two acquisitions
  }).join();

  // This wait returns WAIT_ABANDONED, which TMutex::Lock counts as acquired; the timeout only
  // bounds a failing run.
  ASSERT_TRUE(mutex.Lock(1000));
  mutex.Unlock();  // one release frees it: the dead owner's acquisitions are gone
  EXPECT_TRUE(OnOtherThread([&] {
    const bool got = mutex.Lock(0);
    if (got) mutex.Unlock();
    return got;
  }));
}

// 288 is the code the test name calls not owner. release_code returns 0 when Unlock does not
// throw, and that would fail both checks.
TEST(MutexTest, ReleaseByAThreadThatDoesNotOwnItThrowsNotOwner) {
  TMutex mutex;
  const auto release_code = [&] {
    try {
      mutex.Unlock();
    } catch (const ESystemException& e) {
      return CodeOf(e);
    }
    return 0u;
  };
  EXPECT_EQ(release_code(), 288u) << "free mutex";

  mutex.Lock();
  EXPECT_EQ(OnOtherThread(release_code), 288u) << "held by another thread";
  EXPECT_FALSE(OnOtherThread([&] { return mutex.Lock(0); })) << "still held by its owner";
  mutex.Unlock();
}

TEST(CriticalSectionTest, TimedLockIsNotImplementedAndLeavesTheSectionFree) {
  TCriticalSection section;
  for (std::uint32_t timeout : {0u, 100u, sb::kInfinite}) {
    // Every timeout, kInfinite included, is refused in the same way.
    EXPECT_THROW(static_cast<void>(section.Lock(timeout)), ENotImplemented) << timeout;
  }
  try {
    static_cast<void>(section.Lock(5));
    FAIL() << "no exception";
  } catch (const ENotImplemented& e) {
    EXPECT_EQ(e.GetProperty("Text").as_string(), "Not implemented");
    EXPECT_EQ(e.GetProperty("SourceFile").as_string(), "source\\CriticalSection");
    EXPECT_EQ(e.GetProperty("SourceLine").as_int(), 18);
    EXPECT_EQ(e.GetProperty("Function").as_string(), "TCriticalSection::Lock");
  }
  // Free: another thread gets it without waiting for anything.
  auto other = std::async(std::launch::async, [&] {
    section.Lock();
    section.Unlock();
  });
  // Had a refused Lock entered the section, this thread would block, and the future would not be
  // ready within 5 seconds.
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
}

// Records the calls made on it; Lock(timeout) succeeds when `grant` is set.
class SpyLock final : public IMultiLockEx {
 public:
  // grant is the result of every timed call; throw_on_call makes each call throw after it has been
  // recorded.
  bool grant = true;
  bool throw_on_call = false;
  std::vector<std::string> calls;

  bool Lock(std::uint32_t) override { return Record("Lock(t)"); }
  void Lock() override { Record("Lock"); }
  void Unlock() override { Record("Unlock"); }
  bool Lock2(std::uint32_t) override { return Record("Lock2(t)"); }
  void Lock2() override { Record("Lock2"); }
  bool Lock3(std::uint32_t) override { return Record("Lock3(t)"); }
  void Lock3() override { Record("Lock3"); }
  bool Lock4(std::uint32_t) override { return Record("Lock4(t)"); }
  void Lock4() override { Record("Lock4"); }
  bool Lock5(std::uint32_t) override { return Record("Lock5(t)"); }
  void Lock5() override { Record("Lock5"); }
  void Unlock2() override { Record("Unlock2"); }

 private:
  // The name is recorded before the optional throw, so a throwing call still shows up in calls;
  // the void overloads ignore the returned grant.
  bool Record(const char* name) {
    calls.emplace_back(name);
    if (throw_on_call) throw std::runtime_error(name);
    return grant;
  }
};

TEST(ScopedLockTest, ReleasesExactlyOnceAndNothingAfterATimeOut) {
  SpyLock spy;
  {
    TScopedLock scoped(spy);
    scoped.Unlock();
    // The second Unlock and the destructor both find lock_ cleared and call nothing more.
    scoped.Unlock();
  }
  EXPECT_EQ(spy.calls, (std::vector<std::string>{"Lock", "Unlock"}));

  spy.calls.clear();
  spy.grant = false;
  try {
    // With grant false, Lock(t) fails, and the constructor throws before the scope ends.
    TScopedLock scoped(spy, 10);
    FAIL() << "no exception";
  } catch (const ESystemException& e) {
    EXPECT_EQ(CodeOf(e), 258u);
  }
  EXPECT_EQ(spy.calls, (std::vector<std::string>{"Lock(t)"})) << "released a lock it never held";
}

TEST(ScopedLockTest, TimedScopeOnAMutexHeldElsewhereThrowsWaitTimeout) {
  TMutex mutex;
  mutex.Lock();
  const std::uint32_t code = OnOtherThread([&]() -> std::uint32_t {
    try {
      // The main thread owns the mutex, so this 30 ms attempt from another thread runs out.
      TScopedLock scoped(mutex, 30);
    } catch (const ESystemException& e) {
      return CodeOf(e);
    }
    return 0;
  });
  EXPECT_EQ(code, 258u);
  mutex.Unlock();  // still ours: the failed scope released nothing
}

// Close on an empty handle, on one made from nullptr, and on one already closed must each return
// without throwing.
TEST(HandleTest, ClosingAnEmptyOrClosedHandleDoesNothing) {
  THandle empty;
  empty.Close();
  EXPECT_TRUE(empty.IsEmpty());
  THandle null(nullptr);
  null.Close();

  TMutex mutex;  // a THandle owning a real object
  // Closing the mutex leaves it empty, so the second Close exercises the already-closed case.
  mutex.Close();
  EXPECT_TRUE(mutex.IsEmpty());
  mutex.Close();
}

// Manually driven counter for the timed lock.
std::atomic<std::int64_t> g_now{0};
// The counter source is a plain noexcept function pointer, so its value lives in a global; being
// atomic, it can be read from any thread.
std::int64_t FakeCounter() noexcept { return g_now.load(); }

class TimedLockTest : public ::testing::Test {
 protected:
  // Each test starts at tick 1000, and the wrapper records that as its construction time.
  void SetUp() override { g_now = 1000; }
  SpyLock spy;
};

TEST_F(TimedLockTest, ForwardsEverySlotToTheMatchingWrappedOperation) {
  TTimedLock timed(spy, &FakeCounter);
  struct Case {
    void (*call)(TTimedLock&);
    const char* expected;
  };
  // The spy grants every timed call, so every acquiring slot succeeds. Each case expects exactly
  // one recorded call: the wrapped operation of the same name.
  const Case cases[] = {
      {[](TTimedLock& t) { static_cast<void>(t.Lock(1)); }, "Lock(t)"},
      {[](TTimedLock& t) { t.Lock(); }, "Lock"},
      {[](TTimedLock& t) { t.Unlock(); }, "Unlock"},
      {[](TTimedLock& t) { static_cast<void>(t.Lock2(1)); }, "Lock2(t)"},
      {[](TTimedLock& t) { t.Lock2(); }, "Lock2"},
      {[](TTimedLock& t) { static_cast<void>(t.Lock3(1)); }, "Lock3(t)"},
      {[](TTimedLock& t) { t.Lock3(); }, "Lock3"},
      {[](TTimedLock& t) { static_cast<void>(t.Lock4(1)); }, "Lock4(t)"},
      {[](TTimedLock& t) { t.Lock4(); }, "Lock4"},
      {[](TTimedLock& t) { static_cast<void>(t.Lock5(1)); }, "Lock5(t)"},
      {[](TTimedLock& t) { t.Lock5(); }, "Lock5"},
      {[](TTimedLock& t) { t.Unlock2(); }, "Unlock2"},
  };
  for (const Case& c : cases) {
    spy.calls.clear();
    c.call(timed);
    EXPECT_EQ(spy.calls, std::vector<std::string>{c.expected});
  }
}

TEST_F(TimedLockTest, NestedAcquisitionsBookOneFreeAndOneHeldPeriod) {
  TTimedLock timed(spy, &FakeCounter);
  EXPECT_FALSE(timed.IsLocked());

  // Trace: the wrapper is built at 1000. Lock at 1100 takes the count from 0 to 1 and books 100
  // free ticks. Lock2 and Unlock move the count between 2 and 1 and book nothing, and the open
  // span from 1100 counts as held in queries.
  g_now = 1100;
  timed.Lock();       // free 1000..1100
  g_now = 1150;
  timed.Lock2();      // nested: no booking
  g_now = 1300;
  timed.Unlock();     // still held
  EXPECT_TRUE(timed.IsLocked());
  // At 1300 the held part is the 200 open ticks, because the lock is held; the total is 100 free
  // plus those 200.
  EXPECT_DOUBLE_EQ(timed.GetHeldFraction(), 200.0 / 300.0);
  g_now = 1400;
  EXPECT_DOUBLE_EQ(timed.GetHeldFraction(), 300.0 / 400.0) << "grows while held";
  timed.Unlock2();    // held 1100..1400
  EXPECT_FALSE(timed.IsLocked());

  g_now = 1600;
  // 600 is 300 held plus 100 free plus 200 open since the booking at 1400; the lock is now free,
  // so the open span no longer counts as held.
  EXPECT_EQ(timed.GetTotalTicks(), 600);
  EXPECT_DOUBLE_EQ(timed.GetHeldFraction(), 300.0 / 600.0);
}

TEST_F(TimedLockTest, FailedOrThrowingAcquisitionChangesNothing) {
  TTimedLock timed(spy, &FakeCounter);
  g_now = 1500;
  spy.grant = false;
  // Both refused timed calls return false before any booking, and the spy's throw leaves Lock
  // before AcquisitionStep runs.
  EXPECT_FALSE(timed.Lock(10));
  EXPECT_FALSE(timed.Lock4(10));
  spy.throw_on_call = true;
  EXPECT_THROW(timed.Lock(), std::runtime_error);
  EXPECT_FALSE(timed.IsLocked());
  EXPECT_DOUBLE_EQ(timed.GetHeldFraction(), 0.0);
  // Nothing was booked, so the total is just the open span from construction at 1000 to 1500.
  EXPECT_EQ(timed.GetTotalTicks(), 500);
}

// Four threads each take the mutex 2000 times through TScopedLock over the wrapper, so racing
// transitions book one after another under the flag while queries read alongside.
TEST(TimedLockRealClockTest, TotalsMatchWallClockUnderContention) {
  TMutex mutex;
  const auto start = std::chrono::steady_clock::now();
  TTimedLock timed(mutex);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        TScopedLock scoped(timed);
        if (i % 500 == 0) (void)timed.GetHeldFraction();  // queries race with the steps
      }
    });
  }
  for (auto& th : threads) th.join();
  const double fraction = timed.GetHeldFraction();
  const double total = timed.GetTotalSeconds();
  // The lock's life lies inside the wall-clock span around it.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(timed.IsLocked());
  EXPECT_GE(fraction, 0.0);
  EXPECT_LE(fraction, 1.0);
  EXPECT_GT(total, 0.0);
  // start is read before construction and wall after the last query, so the booked total cannot
  // exceed wall; the half-wall bound only checks the order of magnitude.
  EXPECT_LE(total, wall);
  EXPECT_GE(total, wall / 2);
}

TEST(TimedLockRealClockTest, AMostlyHeldLockIsBookedAsMostlyHeld) {
  TMutex mutex;
  TTimedLock timed(mutex);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      // Each hold lasts at least a 2 ms sleep, and the lock is free only between one release and
      // the next acquisition, so most of the time should be booked as held.
      for (int i = 0; i < 25; ++i) {
        TScopedLock scoped(timed);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(timed.GetHeldFraction(), 0.6);
  EXPECT_LE(timed.GetHeldFraction(), 1.0);
}

}  // namespace
