// High-resolution monotonic counter, in the shape of the system's performance counter.
//
// PerformanceCounter() never goes backwards and is unaffected by changes of the wall clock.
// PerformanceFrequency() is the number of counter ticks per second; it is fixed for the life of
// the process.
#pragma once

#include <cstdint>

namespace sb::platform {

std::int64_t PerformanceCounter() noexcept;
std::int64_t PerformanceFrequency() noexcept;

}  // namespace sb::platform
