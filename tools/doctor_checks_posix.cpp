/*
 * The POSIX side of doctor's file checks. KeyFileProblem asks stat, access and lstat in turn and
 * returns the first problem it finds as the tail of a sentence, so the order of its tests decides
 * which problem a file gets. CheckComponentPaths fills a component entry with the registration
 * file and library, then reports every unsafe path the registry's check returns.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "com/posix/component_registry.h"
#include "services/openssl/settings_schema.h"
#include "tools/doctor_checks.h"

namespace sb::tools {

// As the service opens them: a regular file it can read; a secret also the user's own, private and
// not reached through a symbolic link.
std::string KeyFileProblem(const std::filesystem::path& path, bool secret) {
  struct stat st {};
  // stat follows links, so a link to a FIFO or a folder is judged by its target.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return ", which is not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return ", which this user cannot read";
  if (!secret) return {};
  struct stat link {};
  // This is tested after the other checks and only for secrets, so a link to another user's file
  // is reported as a link, not as foreign.
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return ", a symbolic link; name the file itself";
  if (!openssl_service::settings_schema::IsPrivateMode(st.st_uid, ::geteuid(), st.st_mode)) {
    if (st.st_uid != ::geteuid()) return ", which belongs to another user; the service reads only this user's own";
    return ", which other users can read; the service needs it private (chmod 600)";
  }
  return {};
}

bool CheckComponentPaths(const std::filesystem::path& entry_file, const std::string& library, DoctorReport& report) {
  sb::com::ComponentEntry entry;
  entry.file = entry_file;
  entry.library = library;
  const auto unsafe = sb::com::UnsafeComponentPaths(entry, ::geteuid());
  for (const auto& path : unsafe) {
    report.Problem(path.path.string() + " " + path.problem + ": the host does not load a component that others can "
                   "change; " + path.fix);
  }
  return unsafe.empty();
}

}  // namespace sb::tools
