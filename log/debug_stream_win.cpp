/*
 * Windows local time, copied field by field from GetLocalTime, and the fixed error log path.
 */
#include "log/debug_stream.h"

#include <windows.h>

namespace sb::log {

LocalTime CurrentLocalTime() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

std::filesystem::path ErrorLogPath() { return L"c:\\error.log"; }

}  // namespace sb::log
