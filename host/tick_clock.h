// The millisecond clock of the phase times: elapsed wall-clock time since process start, in whole
// milliseconds, whatever the C library's clock() counts on the platform.
#pragma once

#include <chrono>

namespace sb::host {

inline long TickCount() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace sb::host
