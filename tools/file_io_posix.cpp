/*
 * The POSIX half of the tool's file helpers. ReplaceFile first makes the target's folders through
 * MakeFolders. It then opens a new temporary file beside the target, sets its mode, writes it with
 * WriteAll, syncs and closes it, and renames it over the target. On every failure after creation
 * it unlinks the temporary file. Descriptor closes the file on early returns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "tools/file_io.h"

namespace sb::tools {
namespace {

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes the missing folders of `dir`, each with exactly `mode`.
bool MakeFolders(const std::filesystem::path& dir, unsigned mode, std::string& error) {
  std::filesystem::path made;
  // For an absolute path the first part is "/", whose mkdir fails with EEXIST like any existing
  // folder; existing folders keep their mode.
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) {
      // Created private, then given its mode: the umask neither widens nor narrows it.
      if (::chmod(made.c_str(), static_cast<mode_t>(mode)) != 0) {
        error = "cannot set the access of the folder " + made.string() + ": " + std::strerror(errno);
        return false;
      }
    } else if (errno != EEXIST) {
      error = "cannot create the folder " + made.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  // A last part that exists as a plain file also gives EEXIST, so only this stat tells it apart
  // from a folder.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = dir.string() + " is not a folder";
    return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure instead of looping forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string LastSystemError() { return std::strerror(errno); }

bool ReplaceFile(const std::string& file, const std::string& text, unsigned mode, unsigned folder_mode,
                 std::string& error) {
  const std::filesystem::path target(file);
  if (!MakeFolders(target.parent_path(), folder_mode, error)) return false;
  // The usual name, or when something is already there (a file left by a crash, or planted), a
  // random one: never anything that exists, never through a link.
  std::string temp = file + ".tmp-" + std::to_string(::getpid());
  Descriptor out;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // O_EXCL fails with EEXIST on anything already there, links included. Only that error leads to
    // a new random name, up to 100 times.
    out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (out.fd >= 0 || errno != EEXIST) break;
    temp = file + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  }
  if (out.fd < 0) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  // fchmod is not bound by the umask, so the file ends with exactly `mode`.
  const bool written = ::fchmod(out.fd, static_cast<mode_t>(mode)) == 0 && WriteAll(out.fd, text) && ::fsync(out.fd) == 0;
  // errno is saved before close, which may change it; when only close failed, close's own errno is
  // reported.
  const int write_errno = errno;
  const bool closed = ::close(out.fd) == 0;
  out.fd = -1;
  if (!written || !closed) {
    error = "cannot write " + temp + ": " + std::strerror(written ? errno : write_errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The temporary file sits in the same folder as the target, so rename replaces the target in one
  // step.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    error = "cannot replace " + file + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace sb::tools
