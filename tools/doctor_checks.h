// The checks of `signbridge doctor` that do not depend on where a system keeps its registrations:
// the report's lines, the key settings of the default signing service, and one session with the
// host as a browser would start it.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "services/openssl/settings_check.h"

namespace sb::tools {

// Doctor's report: "ok", "note" (worth knowing) or "missing"/"problem" (needs fixing).
class DoctorReport {
 public:
  explicit DoctorReport(std::ostream& out) : out_(out) {}
  void Ok(const std::string& text) { out_ << "ok       " << text << "\n"; }
  void Note(const std::string& text) { out_ << "note     " << text << "\n"; }
  void Missing(const std::string& text) {
    out_ << "MISSING  " << text << "\n";
    ++faults_;
  }
  void Problem(const std::string& text) {
    out_ << "PROBLEM  " << text << "\n";
    ++faults_;
  }
  int faults() const { return faults_; }
  // The closing line; the doctor's exit code (0 when nothing needs fixing).
  int Finish();

 private:
  std::ostream& out_;
  int faults_ = 0;
};

// Whether `path` (UTF-8) is a regular file that this user can open for reading.
bool ReadableFile(const std::string& path);

// Where the default service's settings are kept, in words: `add_to` completes "add a \"key\"
// object to ...", `kept_in` completes "the key settings in ...".
struct SettingsPlace {
  std::string add_to;
  std::string kept_in;
};

// A problem of the default service's settings in the tool's words: "unknown setting consnet — did
// you mean consent?", "setting digest is \"sha265\"; allowed: sha256, sha384, sha512".
std::string DescribeSettingProblem(const openssl_service::SettingProblem& problem);

// The default service's settings against the rules the service applies (settings_check.h): each
// problem as one, or an ok line when there is none. False when there was a problem.
bool CheckServiceSettings(const Json::Value& settings, const SettingsPlace& place, DoctorReport& report);

// The "key" object of the default service's settings (services/openssl/settings_schema.h): a known
// source, its files there and readable, and its secrets as private as the service needs them.
// Relative file names count from `base`.
void CheckKeySettings(const Json::Value& settings, const std::filesystem::path& base, const SettingsPlace& place,
                      DoctorReport& report);

// What is wrong with a file that a key setting names, in the words that follow "names <path>";
// empty when nothing is. `secret`: the service reads it only when it is private. Per system.
std::string KeyFileProblem(const std::filesystem::path& path, bool secret);

// Linux: whether the host will load the component registered in `entry_file` with `library`: each
// of the two files and their folders must belong to the user or root and be writable by nobody
// else. Every one that is not is a problem naming the path and the command that mends it. True
// when all are fine. (Windows registers components in the system registry, whose keys carry their
// own access lists: there is no such check there.)
bool CheckComponentPaths(const std::filesystem::path& entry_file, const std::string& library, DoctorReport& report);

// Starts the host as a browser would and opens and closes a binary context: proves that the host
// runs and can make an object of the signing service.
void CheckHostSession(const std::string& host, DoctorReport& report);

}  // namespace sb::tools
