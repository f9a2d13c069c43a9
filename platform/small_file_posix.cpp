/*
 * Opens the file without blocking, checks through fstat on that same descriptor that it is a
 * regular file within the limit, then reads 64 KiB chunks to end of file. Reading stops as soon as
 * the text passes max_bytes. A failing call sets the thread's last error from errno, and closing
 * the descriptor leaves errno as that call set it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/last_error.h"
#include "platform/small_file.h"

namespace sb::platform {
namespace {

struct Descriptor {
  int fd = -1;
  // The close on return runs after the failing call, so errno is saved and restored for the
  // caller.
  ~Descriptor() {
    if (fd >= 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
    }
  }
};

SmallFileRead Failed() {
  SetLastErrorFromErrno(errno);
  return SmallFileRead::kFailed;
}

}  // namespace

SmallFileRead ReadSmallFile(const std::filesystem::path& path, std::size_t max_bytes, std::string& text) {
  text.clear();
  // O_NONBLOCK: opening a FIFO does not wait for its writer.
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return Failed();
  struct stat st {};
  // Checking the open descriptor rather than the path means the file that was checked is the one
  // that is read.
  if (::fstat(file.fd, &st) != 0) return Failed();
  if (!S_ISREG(st.st_mode)) return SmallFileRead::kNotRegularFile;
  // A file of exactly max_bytes is read: with a limit of 10, a 10-byte file passes and an 11-byte
  // file does not.
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return SmallFileRead::kTooLarge;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed();
    if (n == 0) return SmallFileRead::kDone;
    // This catches a file that grew past the limit after fstat.
    if (text.append(chunk, static_cast<std::size_t>(n)).size() > max_bytes) return SmallFileRead::kTooLarge;
  }
}

}  // namespace sb::platform
