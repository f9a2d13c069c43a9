/*
 * Passes the system counter and frequency through. Elapsed seconds are the tick difference divided
 * by the frequency; for example, 30,000,000 ticks at 10,000,000 per second is 3 s.
 */
#include "platform/perf_counter.h"

#include <windows.h>

namespace sb::platform {

std::int64_t PerformanceCounter() noexcept {
  LARGE_INTEGER value;
  QueryPerformanceCounter(&value);
  return value.QuadPart;
}

std::int64_t PerformanceFrequency() noexcept {
  LARGE_INTEGER value;
  QueryPerformanceFrequency(&value);
  return value.QuadPart;
}

}  // namespace sb::platform
