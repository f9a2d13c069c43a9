#include "log/debug_stream.h"

#include <time.h>

#include <cstdlib>

namespace sb::log {

LocalTime CurrentLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return LocalTime{static_cast<std::uint16_t>(local.tm_year + 1900),
                   static_cast<std::uint16_t>(local.tm_mon + 1),
                   static_cast<std::uint16_t>(local.tm_mday),
                   static_cast<std::uint16_t>(local.tm_hour),
                   static_cast<std::uint16_t>(local.tm_min),
                   static_cast<std::uint16_t>(local.tm_sec),
                   static_cast<std::uint16_t>(now.tv_nsec / 1000000)};
}

std::filesystem::path ErrorLogPath() {
  // Names come from the environment as bytes and stay bytes: Linux file names have no encoding of
  // their own. Relative locations are not used (they would depend on the current folder).
  std::filesystem::path folder;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    folder = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    folder = std::filesystem::path(home) / ".local" / "state";
  } else {
    return {};
  }
  return folder / "signbridge" / "error.log";
}

}  // namespace sb::log
