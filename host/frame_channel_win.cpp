/*
 * The Windows half of the frame channel. It duplicates the C runtime descriptor of standard output
 * into a private binary, non-inheritable one, points the original at standard error or NUL, and
 * writes blocks through _write.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "host/frame_channel.h"

namespace sb::host::detail {

int SeparateStandardOutput(const char*& error) {
  std::fflush(stdout);
  const int out = _fileno(stdout);
  if (out < 0 || _get_osfhandle(out) == -1) {
    error = "there is no standard output";
    return -1;
  }
  const int channel = _dup(out);
  if (channel < 0) {
    error = "the standard output cannot be duplicated";
    return -1;
  }
  // Binary mode keeps line feeds from gaining carriage returns, which would break the frame's
  // length.
  _setmode(channel, _O_BINARY);
  SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(channel)), HANDLE_FLAG_INHERIT, 0);

  int target = _fileno(stderr);
  int null = -1;
  // Without a usable standard error, output goes to NUL instead.
  if (target < 0 || _get_osfhandle(target) == -1) {
    null = _open("NUL", _O_WRONLY | _O_BINARY);
    target = null;
  }
  if (target < 0 || _dup2(target, out) < 0) {
    if (null >= 0) _close(null);
    _close(channel);
    error = "the standard output cannot be pointed at standard error";
    return -1;
  }
  if (null >= 0) _close(null);
  // Components started afterwards set up their C runtime from the process's standard handles.
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(out)));
  return channel;
}

int StandardOutputDescriptor() { return _fileno(stdout); }

bool WriteAll(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    // _write takes an unsigned count, so blocks are written at most 1 GiB at a time.
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
    const int written = _write(descriptor, data, chunk);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace sb::host::detail
