#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "host/frame_channel.h"

namespace sb::host::detail {

int SeparateStandardOutput(const char*& error) {
  // A reader that has gone shows as a failed write (EPIPE), handled by the caller.
  std::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  // At 3 or above: with standard error closed, a plain dup would make the channel descriptor 2.
  const int channel = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (channel < 0) {
    error = std::strerror(errno);
    return -1;
  }
  if (fcntl(STDERR_FILENO, F_GETFD) < 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0 && null != STDERR_FILENO) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  int moved = -1;
  while ((moved = dup2(STDERR_FILENO, STDOUT_FILENO)) < 0 && errno == EINTR) {
  }
  if (moved < 0) {
    error = std::strerror(errno);
    close(channel);
    return -1;
  }
  return channel;
}

int StandardOutputDescriptor() { return STDOUT_FILENO; }

bool WriteAll(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(descriptor, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace sb::host::detail
