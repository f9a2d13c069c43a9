/*
 * Platform-independent tests of the stack API. They cover the frame limits, where a capture from
 * the current point begins, the order and format of stack text, the step-by-step walk, the bounded
 * wait for the debug-help lock, the skip list, behaviour without the debug-help library, and the
 * snapshot's contents. Most tests call through RecurseToDepth so that the expected callers are
 * known functions.
 */
#include "diag/stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "diag/debug_help.h"
#include "diag/test_functions.h"
#include "platform/current_thread.h"
#include "sync/process_locks.h"
#include "sync/scoped_lock.h"

namespace {

using sb::diag::AddressName;
using sb::diag::CaptureStack;
using sb::diag::SymbolNameOf;
using sb::diag::TStackTrace;
using sb::diag::test::FunctionAddress;

// Counts non-overlapping matches: the search resumes after the end of each match, so "aaaa" with
// "aa" counts 2.
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

struct TCaptureRequest {
  std::size_t Max;
  TStackTrace Trace;
};

// Skip is 0 and no context is given, so the trace begins inside WalkStack itself.
void CaptureFromHere(void* argument) {
  auto* request = static_cast<TCaptureRequest*>(argument);
  CaptureStack(request->Trace, nullptr, nullptr, 0, request->Max);
  asm volatile("");  // not a tail call: this frame stays on the stack
}

TEST_F(StackTest, CaptureKeepsAtMostSixtyFourAddressesAndAtMostTheMaximum) {
  const struct {
    std::size_t max;
    std::uint32_t expected;
  } cases[] = {{100, 64}, {64, 64}, {10, 10}, {0, 0}};
  for (const auto& c : cases) {
    TCaptureRequest request{c.max, {}};
    sb::diag::test::RecurseToDepth(80, CaptureFromHere, &request);
    EXPECT_EQ(request.Trace.Count, c.expected) << "max " << c.max;
    for (std::uint32_t i = 0; i < request.Trace.Count; ++i) EXPECT_NE(request.Trace.Addresses[i], 0u);
  }
}

TEST_F(StackTest, CaptureFromHereStartsInsideTheWalkerAndSkipCountsFromThere) {
  TCaptureRequest request{64, {}};
  sb::diag::test::RecurseToDepth(3, CaptureFromHere, &request);
  // Expected innermost first: WalkStack, CaptureStack, CaptureFromHere, then the three
  // RecurseToDepth levels, which makes at least 6 frames.
  ASSERT_GE(request.Trace.Count, 6u);
  EXPECT_NE(SymbolNameOf(request.Trace.Addresses[0]).find("sb::diag::WalkStack"), std::string::npos);
  EXPECT_NE(SymbolNameOf(request.Trace.Addresses[1]).find("sb::diag::CaptureStack"), std::string::npos);
  EXPECT_NE(SymbolNameOf(request.Trace.Addresses[2]).find("CaptureFromHere"), std::string::npos);
  for (int i = 3; i < 6; ++i)
    EXPECT_NE(SymbolNameOf(request.Trace.Addresses[i]).find("sb::diag::test::RecurseToDepth"), std::string::npos);
}

TEST_F(StackTest, TextListsTheOutermostFrameFirst) {
  TStackTrace trace;
  trace.Count = 3;
  trace.Addresses[0] = FunctionAddress(&sb::diag::test::NamedFunction);
  trace.Addresses[1] = FunctionAddress(&sb::diag::test::RecurseToDepth);
  trace.Addresses[2] = FunctionAddress(&sb::diag::test::WriteThroughPointer);
  // Addresses are innermost first, and StackText prepends each line, so index 2 appears first in
  // the text.
  EXPECT_EQ(sb::diag::StackText(trace), "\n-> " + AddressName(trace.Addresses[2]) + "\n-> " +
                                            AddressName(trace.Addresses[1]) + "\n-> " +
                                            AddressName(trace.Addresses[0]));
  EXPECT_EQ(sb::diag::StackText(TStackTrace{}), "");
}

void TextFromHere(void* argument) { *static_cast<std::string*>(argument) = sb::diag::CurrentStackText(); }

TEST_F(StackTest, CurrentStackTextNamesEveryCallerWithItsLine) {
  std::string text;
  // With depth 2, exactly two RecurseToDepth frames sit between the test body and TextFromHere,
  // which gives the counts of 2 below.
  sb::diag::test::RecurseToDepth(2, TextFromHere, &text);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '\n');
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(Occurrences(text, "diag_test!sb::diag::test::RecurseToDepth+"), 2u) << text;
  EXPECT_EQ(Occurrences(text, "[test_functions.cpp#"), 2u) << text;
  // The innermost lines come last: the walker's caller, then the function that asked.
  const auto leaf = text.rfind("TextFromHere");
  ASSERT_NE(leaf, std::string::npos);
  // Because the innermost frames come last, the last TextFromHere lies after the last
  // RecurseToDepth.
  EXPECT_GT(leaf, text.rfind("RecurseToDepth"));
  EXPECT_NE(text.find("[stack_test.cpp#"), std::string::npos) << text;
}

// --- step by step ---

struct TSteps {
  std::vector<std::string> Names;
};

void StepFromHere(void* argument) {
  auto* steps = static_cast<TSteps*>(argument);
  sb::diag::TStackFrame frame;
  // Without a context, the first successful step already lands in StepFromHere, the caller of
  // WalkStackStep; at most 4 steps are taken.
  for (int i = 0; i < 4 && sb::diag::WalkStackStep(frame, nullptr, nullptr); ++i)
    steps->Names.push_back(SymbolNameOf(frame.Address));
}

TEST_F(StackTest, StepByStepWalkStartsAtTheCallerAndMovesOut) {
  TSteps steps;
  sb::diag::test::RecurseToDepth(3, StepFromHere, &steps);
  ASSERT_EQ(steps.Names.size(), 4u);
  EXPECT_NE(steps.Names[0].find("StepFromHere"), std::string::npos) << steps.Names[0];
  for (int i = 1; i < 4; ++i) EXPECT_NE(steps.Names[i].find("RecurseToDepth"), std::string::npos) << steps.Names[i];
}

// Another thread holds the debug-help lock: a step, like a module lookup, waits for it only as long
// as the bound (20000 ms, shortened here), then answers false; once the lock is free it steps again.
TEST_F(StackTest, StepGivesUpWhenTheLockIsHeldPastTheBound) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  const std::uint32_t bound = sb::diag::detail::LookupTimeoutMs();
  // The bound is shortened to 200 ms so the test does not wait 20 s; the saved value is restored
  // below.
  sb::diag::detail::SetLookupTimeoutMs(200);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    TScopedLock lock(sb::DebugHelpLock());
    held = true;
    // Keeps the lock for up to 1000 × 10 ms = 10 s, unless it is released earlier.
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(milliseconds(10));
  });
  while (!held) std::this_thread::yield();
  const auto start = steady_clock::now();
  sb::diag::TStackFrame frame;
  const bool stepped = sb::diag::WalkStackStep(frame, nullptr, nullptr);
  const auto stepping = steady_clock::now() - start;
  const bool known = sb::diag::EnsureModuleKnown(FunctionAddress(&sb::diag::test::NamedFunction));
  const auto looking = steady_clock::now() - start - stepping;
  release = true;
  holder.join();
  // Restored before the checks, so every later test sees the normal bound whatever the outcome.
  sb::diag::detail::SetLookupTimeoutMs(bound);
  EXPECT_FALSE(stepped);
  EXPECT_FALSE(known);
  for (const auto waited : {stepping, looking}) {
    // The lower limit leaves timer slack below 200 ms; the upper limit, far under the holder's 10
    // s, shows the call gave up rather than waiting for the release.
    EXPECT_GE(waited, milliseconds(150));
    EXPECT_LT(waited, milliseconds(5000));  // the holder keeps the lock for 10 s
  }
  sb::diag::TStackFrame again;
  // After the holder has joined, the lock is free and a fresh frame steps normally.
  EXPECT_TRUE(sb::diag::WalkStackStep(again, nullptr, nullptr));
}

// --- skip list and first own frame ---

TEST(SkipListTest, ModuleNamesCompareWithoutCase) {
  const sb::diag::detail::TSkipList list(sb::diag::StackSkipModules());
  const struct {
    const char* name;
    bool skipped;
  } cases[] = {{"KERNEL32", true}, {"KernelBase", true}, {"ntdll", true}, {"ntdll2", false}, {"libc", true},
               {"LIBSTDC++", true}, {"libgcc_s", true}, {"ld-linux-x86-64", true}, {"signbridge-host", false},
               {"", false}, {"libcrypto", false}};
  for (const auto& c : cases) EXPECT_EQ(list.Contains(c.name), c.skipped) << c.name;
}

TEST(StackWithoutLibraryTest, CaptureIsEmptyAndFirstOwnFrameIsTheFirstAddress) {
  const char* saved = sb::diag::DebugHelpLibraryName;
  // A name that cannot be loaded makes LoadDebugHelp fail for every call below; the name is
  // restored at the end.
  sb::diag::DebugHelpLibraryName = "signbridge-missing-debug-help";
  TStackTrace trace;
  CaptureStack(trace, nullptr, nullptr, 0, 64);
  EXPECT_EQ(trace.Count, 0u);
  const std::uintptr_t addresses[] = {FunctionAddress(&std::abort), 42};
  // Without the library, the first address is returned even though std::abort lives in libc.
  EXPECT_EQ(sb::diag::FirstOwnFrame(addresses, 2), addresses[0]);
  EXPECT_EQ(sb::diag::FirstOwnFrame(addresses, 0), 0u);
  trace.Count = 1;
  trace.Addresses[0] = addresses[0];
  EXPECT_EQ(sb::diag::StackText(trace), "");
  EXPECT_EQ(sb::diag::CurrentStackText(), "");
  EXPECT_EQ(sb::diag::SnapshotAllThreads(), "");
  sb::diag::DebugHelpLibraryName = saved;
}

// --- snapshot ---

TEST(SnapshotTest, EveryThreadIsListedWithItsStack) {
  sb::diag::test::TParking parking;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&parking] { sb::diag::test::ParkThread(parking); });
  sb::diag::test::WaitForParked(parking, 3);
  const std::string text = sb::diag::SnapshotAllThreads();
  sb::diag::test::ReleaseParked(parking);
  for (auto& thread : threads) thread.join();

  // rfind from position 0 can only match at the start, so this checks the prefix.
  EXPECT_EQ(text.rfind("Snapshot taked on ", 0), 0u) << text;
  // Three parked threads plus the calling thread make at least four headers.
  EXPECT_GE(Occurrences(text, ": " + std::string(55, '-') + "\n"), 4u) << text;
  EXPECT_EQ(Occurrences(text, "!sb::diag::test::ParkThread+"), 3u) << text;
  EXPECT_EQ(Occurrences(text, "no answer"), 0u) << text;
  const std::string self = "Thread " + std::to_string(sb::platform::CurrentThreadId()) + ": ";
  EXPECT_NE(text.find(self), std::string::npos) << text;
}

}  // namespace
