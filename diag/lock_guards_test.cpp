/*
 * The tests drive the guards with hand-built entry tables whose functions append their names to
 * g_calls, then compare the recorded sequence, which shows both what a guard took and what its
 * destructor released. One test uses the system table with a second thread holding the loader
 * lock, to show that the guard only tries it. On Windows another test finds a private heap's lock
 * and shows the guard waiting for a heap that another thread holds.
 */
#include "diag/lock_guards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using sb::diag::NtBoolean;
using sb::diag::NtStatus;
using sb::diag::TLockEntryPoints;

std::vector<std::string> g_calls;

void SB_NTAPI RecordAcquirePeb() { g_calls.push_back("acquire peb"); }
void SB_NTAPI RecordReleasePeb() { g_calls.push_back("release peb"); }
// The comma operator records the call, then answers 1, which the guards read as success.
NtBoolean SB_NTAPI RecordLockHeap(void*) { return g_calls.push_back("lock heap"), 1; }
NtBoolean SB_NTAPI RecordUnlockHeap(void*) { return g_calls.push_back("unlock heap"), 1; }
NtStatus SB_NTAPI RecordUnlockLoader(std::uint32_t, std::uintptr_t) { return g_calls.push_back("unlock loader"), 0; }

using Calls = std::vector<std::string>;

TEST(LockGuardsTest, AGuardWhoseEntryPointIsMissingIsNotLockedAndReleasesNothing) {
  g_calls.clear();
  TLockEntryPoints none;
  // Release entry points are present while the acquire ones are missing: an empty g_calls proves
  // that each destructor checks locked first.
  none.LdrUnlockLoaderLock = &RecordUnlockLoader;  // present, but there is nothing to lock with
  none.RtlReleasePebLock = &RecordReleasePeb;
  none.RtlUnlockHeap = &RecordUnlockHeap;
  // A non-null heap lets the heap guard get as far as the missing RtlLockHeap; the address is
  // never read.
  none.ProcessHeap = reinterpret_cast<void*>(0x1000);
  {
    const sb::diag::TLoaderLockGuard loader(none);
    const sb::diag::TPebLockGuard peb(none);
    const sb::diag::THeapLockGuard heap(none);
    EXPECT_FALSE(loader.locked);
    EXPECT_FALSE(peb.locked);
    EXPECT_FALSE(heap.locked);
  }
  EXPECT_EQ(g_calls, Calls{});
  EXPECT_EQ(sb::diag::FindHeapLock(none.ProcessHeap, none), nullptr);

  // Without a heap there is nothing to lock either.
  TLockEntryPoints noHeap;
  noHeap.RtlLockHeap = &RecordLockHeap;
  // ProcessHeap is null, so the constructor returns before calling RtlLockHeap and nothing is
  // recorded.
  EXPECT_FALSE(sb::diag::THeapLockGuard(noHeap).locked);
  EXPECT_EQ(g_calls, Calls{});
}

TEST(LockGuardsTest, WithoutTheTryEntryPointTheEnvironmentGuardWaitsAndIsLocked) {
  g_calls.clear();
  TLockEntryPoints waiting;
  waiting.RtlAcquirePebLock = &RecordAcquirePeb;
  waiting.RtlReleasePebLock = &RecordReleasePeb;
  {
    const sb::diag::TPebLockGuard peb(waiting);
    EXPECT_TRUE(peb.locked);
  }
  EXPECT_EQ(g_calls, (Calls{"acquire peb", "release peb"}));
}

TEST(LockGuardsTest, TheProcessGuardsLockAndTheLoaderLockIsOnlyTried) {
  const TLockEntryPoints& system = sb::diag::SystemLockEntryPoints();
  ASSERT_NE(system.LdrLockLoaderLock, nullptr);
  ASSERT_NE(system.LdrUnlockLoaderLock, nullptr);
  ASSERT_NE(system.ProcessHeap, nullptr);
  {
    const sb::diag::TLoaderLockGuard loader;
    const sb::diag::TPebLockGuard peb;
    const sb::diag::THeapLockGuard heap;
    EXPECT_TRUE(loader.locked);
    EXPECT_TRUE(peb.locked);
    EXPECT_TRUE(heap.locked);
    const sb::diag::TLoaderLockGuard again;  // the owner may take it again
    EXPECT_TRUE(again.locked);
  }

  // Held by another thread: the guard gives up at once.
  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    std::uint32_t disposition = 0;
    std::uintptr_t cookie = 0;
    // Flags 0 takes the lock by waiting; held is set only after it is taken, so the guard below
    // always meets a held lock.
    system.LdrLockLoaderLock(0, &disposition, &cookie);
    held.set_value();
    done.get_future().wait();
    system.LdrUnlockLoaderLock(0, cookie);
  });
  held.get_future().wait();
  {
    const sb::diag::TLoaderLockGuard loader;
    EXPECT_FALSE(loader.locked);
  }
  done.set_value();
  holder.join();
  // After the holder has unlocked and been joined, the lock is free again and a fresh guard takes
  // it.
  EXPECT_TRUE(sb::diag::TLoaderLockGuard().locked);
}

#ifdef _WIN32
TEST(LockGuardsTest, TheHeapLockIsFoundAndAHeapHeldByAnotherThreadIsWaitedFor) {
  EXPECT_NE(sb::diag::ProcessHeapLock(), nullptr) << "the process heap's lock is found at start-up";

  const HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(heap, nullptr);
  void* const lock = sb::diag::FindHeapLock(heap);
  ASSERT_NE(lock, nullptr);
  {
    const sb::diag::THeapLockGuard guard(heap, lock);
    EXPECT_TRUE(guard.locked);
  }

  std::atomic<bool> released{false};
  std::promise<void> held;
  std::thread holder([&] {
    HeapLock(heap);
    held.set_value();
    // The heap lock is not free, so the guard takes the RtlLockHeap path; the 100 ms sleep makes
    // that wait long enough for released to prove it.
    Sleep(100);
    released = true;
    HeapUnlock(heap);
  });
  held.get_future().wait();
  {
    const sb::diag::THeapLockGuard guard(heap, lock);
    EXPECT_TRUE(guard.locked);
    EXPECT_TRUE(released) << "the guard had to wait for the other thread";
  }
  holder.join();
  HeapDestroy(heap);
}
#endif

}  // namespace
