/*
 * Appends one line per call to a per-user log file under the XDG state folder, and a single
 * process-wide mutex serializes the appends. LogFailure gets the path from ServiceLogPath and
 * StateFolder, creates any missing folders, and moves an oversized regular file aside to a ".1"
 * name. It then opens the file with O_NOFOLLOW, checks that the opened descriptor is a regular
 * file, and writes a UTC-stamped, pid-tagged line whose line breaks are flattened. LogNote writes
 * through the same path. Every failure along the way returns quietly, so logging never raises an
 * error to its caller.
 */
#include "services/openssl/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace sb::openssl_service {

namespace {

// Size in bytes (1 MiB) past which the current log is renamed before the append. Only a file
// strictly larger is moved, so a file of exactly 1048576 bytes still takes one more line.
constexpr off_t kRotateAt = 1 << 20;

std::string StateFolder() {
  // Only absolute values count. A relative or empty XDG_STATE_HOME falls through to HOME, and a
  // relative or missing HOME returns an empty folder, which turns logging off.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') return state;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return std::string(home) + "/.local/state";
  return {};
}

// Creates `path` and its missing parents, each 0700.
bool MakeFolders(const std::string& path) {
  // Calls mkdir at every '/' and at the end of the string, starting at 1 so the root "/" alone is
  // never tried. For "/a/b" it creates "/a", then "/a/b". EEXIST counts as success, so an existing
  // folder keeps its own mode. Any other error stops the walk and returns false.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    // Turns each CR and LF into a space, so a description or detail can never begin a log line of
    // its own.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string ServiceLogPath() {
  const std::string folder = StateFolder();
  return folder.empty() ? std::string() : folder + "/signbridge/openssl-service.log";
}

void LogNote(const std::string& text, const std::string& detail) { LogFailure(text, detail); }

void LogFailure(const std::string& description, const std::string& detail) {
  // A function-local static, so one mutex is shared by every caller in the process. It orders
  // rotation and append within this process only.
  static std::mutex mutex;
  const std::string path = ServiceLogPath();
  if (path.empty()) return;
  std::lock_guard lock(mutex);
  if (!MakeFolders(path.substr(0, path.rfind('/')))) return;
  struct stat st {};
  // lstat, not stat, so a symbolic link at the log path is never rotated. Only a regular file past
  // kRotateAt is renamed, replacing any older ".1" file. If the rename fails, the line is appended
  // to the current file.
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kRotateAt) {
    rename(path.c_str(), (path + ".1").c_str());
  }
  // O_NOFOLLOW refuses a link at the last path component, O_NONBLOCK keeps open from waiting on a
  // FIFO that has no reader, and O_NOCTTY keeps a terminal from becoming the controlling one. A
  // new file gets mode 0600, less the umask.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return;
  // This check on the opened descriptor also catches whatever replaced the path between the lstat
  // and the open.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string(stamp) + " [" + std::to_string(getpid()) + "] " + OneLine(description);
  if (!detail.empty()) line += " | " + OneLine(detail);
  line += '\n';
  // Loops over partial writes. A write returning zero or an error ends the loop, and whatever part
  // of the line was written stays in the file.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace sb::openssl_service
