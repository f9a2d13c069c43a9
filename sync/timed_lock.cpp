/*
 * Implements TTimedLock. Each forwarded acquisition or release first calls the wrapped lock and
 * then updates an atomic hold count. Only the transitions from 0 to 1 and from 1 to 0 call Book,
 * which moves the span since the previous booking into the held or the free total. The queries add
 * the still-open span to those totals. The counter frequency is read once per process and is used
 * only to turn ticks into seconds.
 */
#include "sync/timed_lock.h"

#include <thread>

#include "platform/perf_counter.h"

namespace sb {

CounterFrequency::CounterFrequency() noexcept
    : ticks_per_second(platform::PerformanceFrequency()),
      ticks_per_second_double(static_cast<double>(ticks_per_second)) {}

// A function-local static is built once, on the first call, even when several threads make that
// call at the same time.
const CounterFrequency& ProcessCounterFrequency() noexcept {
  static const CounterFrequency frequency;
  return frequency;
}

}  // namespace sb

std::int64_t TTimedLock::Frequency() noexcept {
  return sb::ProcessCounterFrequency().ticks_per_second;
}

double TTimedLock::FrequencyAsDouble() noexcept {
  return sb::ProcessCounterFrequency().ticks_per_second_double;
}

TTimedLock::CounterSource TTimedLock::DefaultCounter() noexcept {
  return &sb::platform::PerformanceCounter;
}

TTimedLock::TTimedLock(ILock* lock, IMultiLock* multi, IMultiLockEx* multi_ex,
                       CounterSource counter)
    : lock_(lock), multi_(multi), multi_ex_(multi_ex), counter_(counter), last_change_(counter_()) {}

// Pointers for interfaces that the wrapped lock does not offer stay null.
TTimedLock::TTimedLock(ILock& lock, CounterSource counter)
    : TTimedLock(&lock, nullptr, nullptr, counter) {}
TTimedLock::TTimedLock(IMultiLock& lock, CounterSource counter)
    : TTimedLock(&lock, &lock, nullptr, counter) {}
TTimedLock::TTimedLock(IMultiLockEx& lock, CounterSource counter)
    : TTimedLock(&lock, &lock, &lock, counter) {}

void TTimedLock::AcquisitionStep() noexcept {
  // fetch_add returns the old count, so only the call that takes the count from 0 to 1 books.
  if (hold_count_.fetch_add(1, std::memory_order_acq_rel) + 1 == 1) Book();
}

void TTimedLock::ReleaseStep() noexcept {
  // Likewise, only the step from 1 to 0 books; steps between other counts cost just the atomic
  // operation.
  if (hold_count_.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) Book();
}

void TTimedLock::Book() noexcept {
  while (booking_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  const std::int64_t now = counter_();
  const std::int64_t last = last_change_.load(std::memory_order_relaxed);
  // When no tick has passed since the last booking, nothing is added and last_change_ stays as it
  // is, so no span is booked twice or as negative.
  if (now > last) {
    // The span belongs to the state recorded by the previous booking, not to the state this
    // transition starts.
    std::atomic<std::int64_t>& total = booked_held_ ? held_total_ : free_total_;
    // A load followed by a store is enough here because only the thread holding the flag writes
    // the totals.
    total.store(total.load(std::memory_order_relaxed) + (now - last), std::memory_order_relaxed);
    last_change_.store(now, std::memory_order_relaxed);
  }
  // The state is read from the count rather than taken from the kind of transition: if a release
  // books before the acquisition it raced with, the later booking still records the count as it is
  // now.
  booked_held_ = hold_count_.load(std::memory_order_acquire) != 0;
  booking_.clear(std::memory_order_release);
}

bool TTimedLock::Lock(std::uint32_t timeout) {
  // A refused timed acquisition returns before the count changes, and an exception from the
  // wrapped call skips the step as well.
  if (!lock_->Lock(timeout)) return false;
  AcquisitionStep();
  return true;
}

void TTimedLock::Lock() {
  lock_->Lock();
  AcquisitionStep();
}

void TTimedLock::Unlock() {
  // The count drops only after the wrapped release, so the held span ends at the booking, slightly
  // after the lock was actually freed.
  lock_->Unlock();
  ReleaseStep();
}

bool TTimedLock::Lock2(std::uint32_t timeout) {
  if (!multi_->Lock2(timeout)) return false;
  AcquisitionStep();
  return true;
}

void TTimedLock::Lock2() {
  multi_->Lock2();
  AcquisitionStep();
}

bool TTimedLock::Lock3(std::uint32_t timeout) {
  if (!multi_->Lock3(timeout)) return false;
  AcquisitionStep();
  return true;
}

void TTimedLock::Lock3() {
  multi_->Lock3();
  AcquisitionStep();
}

bool TTimedLock::Lock4(std::uint32_t timeout) {
  if (!multi_ex_->Lock4(timeout)) return false;
  AcquisitionStep();
  return true;
}

void TTimedLock::Lock4() {
  multi_ex_->Lock4();
  AcquisitionStep();
}

bool TTimedLock::Lock5(std::uint32_t timeout) {
  if (!multi_ex_->Lock5(timeout)) return false;
  AcquisitionStep();
  return true;
}

void TTimedLock::Lock5() {
  multi_ex_->Lock5();
  AcquisitionStep();
}

void TTimedLock::Unlock2() {
  multi_ex_->Unlock2();
  ReleaseStep();
}

std::int64_t TTimedLock::GetTotalTicks() const noexcept {
  const std::int64_t now = counter_();
  // Example from the tests: 300 held, 100 free and 200 ticks open since the last booking give 600.
  return held_total_.load(std::memory_order_relaxed) + free_total_.load(std::memory_order_relaxed) +
         (now - last_change_.load(std::memory_order_relaxed));
}

double TTimedLock::GetTotalSeconds() const noexcept {
  return static_cast<double>(GetTotalTicks()) / FrequencyAsDouble();
}

double TTimedLock::GetHeldFraction() const noexcept {
  const std::int64_t now = counter_();
  const std::int64_t held = held_total_.load(std::memory_order_relaxed);
  const std::int64_t free = free_total_.load(std::memory_order_relaxed);
  const std::int64_t open = now - last_change_.load(std::memory_order_relaxed);
  // The open span counts as held while the count is non-zero: 0 held, 100 free and 200 open while
  // locked give 200/300.
  const std::int64_t held_now = held + (IsLocked() ? open : 0);
  return static_cast<double>(held_now) / static_cast<double>(held + free + open);
}
