#include "log/debug_stream.h"

#include <time.h>

#include <cstdlib>

#include "platform/text_conversion.h"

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

std::string ErrorLogPath() {
  std::string folder;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    folder = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    folder = std::string(home) + "/.local/state";
  } else {
    return "error.log";
  }
  // The environment holds UTF-8; file writers take names in the ANSI code page.
  return WideToMultiByte(MultiByteToWide(folder + "/signbridge/error.log", kCodePageUtf8),
                         kCodePageAnsi);
}

}  // namespace sb::log
