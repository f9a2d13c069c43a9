// The probe's system log is its standard error: this program's own syslog stands in for the C
// library's, so a test sees from outside what the debugger writers of the log streams send.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace {
__attribute__((format(printf, 2, 0))) void Forward(int priority, const char* format, va_list args) {
  std::fprintf(stderr, "syslog %d: ", priority);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}
}  // namespace

extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Forward(priority, format, args);
  va_end(args);
}

// The fortified form that some builds call in place of syslog.
extern "C" void __syslog_chk(int priority, int flag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
extern "C" void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Forward(priority, format, args);
  va_end(args);
}
