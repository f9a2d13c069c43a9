#include <sys/stat.h>
#include <unistd.h>

#include "services/openssl/settings_schema.h"
#include "tools/doctor_checks.h"

namespace sb::tools {

// As the service opens them: a regular file it can read; a secret also the user's own, private and
// not reached through a symbolic link.
std::string KeyFileProblem(const std::filesystem::path& path, bool secret) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return ", which is not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return ", which this user cannot read";
  if (!secret) return {};
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return ", a symbolic link; name the file itself";
  if (!openssl_service::settings_schema::IsPrivateMode(st.st_uid, ::geteuid(), st.st_mode)) {
    return ", which other users can read; the service needs it private (chmod 600)";
  }
  return {};
}

}  // namespace sb::tools
