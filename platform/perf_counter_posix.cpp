#include "platform/perf_counter.h"

#include <time.h>

namespace sb::platform {

// CLOCK_MONOTONIC in nanoseconds: the counter runs at 1 GHz.
std::int64_t PerformanceCounter() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t PerformanceFrequency() noexcept { return 1000000000; }

}  // namespace sb::platform
