// TTimedLock measures how busy a lock is.
//
// It wraps a lock through ILock, IMultiLock or IMultiLockEx, forwards every operation to it, and
// books the time since its construction into two totals on the performance counter: time during
// which the lock was held through the wrapper by anybody, and time during which it was free.
// The wrapped call always comes first; a failed timed acquisition, or a wrapped call that throws,
// changes nothing. Only the transitions of the hold count between 0 and 1 read the clock, so
// nested or shared acquisitions cost one atomic operation each.
//
// The wrapper does not own the wrapped lock, which must outlive it. A wrapper built over a plain
// ILock may only be used through Lock/Unlock, one over an IMultiLock additionally through Lock2
// and Lock3.
//
// Transitions taken by different threads at nearly the same moment are booked one after the
// other under a small flag that only transitions take: each booking reads the counter, books the
// span since the previous booking as held or free according to the state that booking saw, and
// records the state it sees now. So the two totals always add up exactly to the time since
// construction, no span is booked twice or negative, and a span is attributed to the state the
// lock was really in, up to the moment it takes a releasing or acquiring thread to book. The
// queries read the totals without synchronising with a booking in progress.
#pragma once

#include <atomic>
#include <cstdint>

#include "sync/lock.h"

class TTimedLock final : public IMultiLockEx {
 public:
  // The counter source; the performance counter unless a test supplies its own.
  using CounterSource = std::int64_t (*)() noexcept;

  explicit TTimedLock(ILock& lock, CounterSource counter = DefaultCounter());
  explicit TTimedLock(IMultiLock& lock, CounterSource counter = DefaultCounter());
  explicit TTimedLock(IMultiLockEx& lock, CounterSource counter = DefaultCounter());
  TTimedLock(const TTimedLock&) = delete;
  TTimedLock& operator=(const TTimedLock&) = delete;
  ~TTimedLock() = default;

  [[nodiscard]] bool Lock(std::uint32_t timeout) override SB_TRY_ACQUIRE(true);
  void Lock() override SB_ACQUIRE();
  void Unlock() override SB_RELEASE();
  [[nodiscard]] bool Lock2(std::uint32_t timeout) override SB_TRY_ACQUIRE(true);
  void Lock2() override SB_ACQUIRE();
  [[nodiscard]] bool Lock3(std::uint32_t timeout) override SB_TRY_ACQUIRE(true);
  void Lock3() override SB_ACQUIRE();
  [[nodiscard]] bool Lock4(std::uint32_t timeout) override SB_TRY_ACQUIRE(true);
  void Lock4() override SB_ACQUIRE();
  [[nodiscard]] bool Lock5(std::uint32_t timeout) override SB_TRY_ACQUIRE(true);
  void Lock5() override SB_ACQUIRE();
  void Unlock2() override SB_RELEASE();

  // Counter ticks since construction.
  std::int64_t GetTotalTicks() const noexcept;
  // Seconds since construction.
  double GetTotalSeconds() const noexcept;
  // Fraction of the time since construction during which the lock was held (0 to 1; not a number
  // while no counter tick has passed).
  double GetHeldFraction() const noexcept;
  bool IsLocked() const noexcept { return hold_count_.load(std::memory_order_relaxed) != 0; }

  // The counter frequency read once for the process, as ticks per second and as a double.
  static std::int64_t Frequency() noexcept;
  static double FrequencyAsDouble() noexcept;

 private:
  static CounterSource DefaultCounter() noexcept;
  TTimedLock(ILock* lock, IMultiLock* multi, IMultiLockEx* multi_ex, CounterSource counter);
  void AcquisitionStep() noexcept;
  void ReleaseStep() noexcept;
  void Book() noexcept;

  ILock* lock_;
  IMultiLock* multi_;
  IMultiLockEx* multi_ex_;
  CounterSource counter_;
  std::atomic<std::int32_t> hold_count_{0};
  std::atomic<std::int64_t> last_change_;
  std::atomic<std::int64_t> held_total_{0};
  std::atomic<std::int64_t> free_total_{0};
  std::atomic_flag booking_ = ATOMIC_FLAG_INIT;  // held while a transition books
  bool booked_held_ = false;                     // the state seen by the last booking
};

namespace sb {
// The process-wide counter frequency; built during start-up (see runtime/startup.h).
struct CounterFrequency {
  CounterFrequency() noexcept;
  std::int64_t ticks_per_second;
  double ticks_per_second_double;
};
const CounterFrequency& ProcessCounterFrequency() noexcept;
}  // namespace sb
