// The checks of `signbridge doctor` that do not depend on where a system keeps its registrations:
// the report's lines, the key settings of the default signing service, and one session with the
// host as a browser would start it.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace sb::tools {

// The class identifier of the default signing service (services/openssl), which reads its key
// from the "key" object of its settings.
inline constexpr char kDefaultServiceClsid[] = "{6D1F4C52-8E0B-4A57-B3C9-2F7E91A04D86}";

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

// The "key" object of the default service's settings: a known source and readable files. Relative
// file names count from `base`; `where` says in words where the settings are kept.
void CheckKeySettings(const Json::Value& settings, const std::filesystem::path& base, const std::string& where,
                      DoctorReport& report);

// Starts the host as a browser would and opens and closes a binary context: proves that the host
// runs and can make an object of the signing service.
void CheckHostSession(const std::string& host, DoctorReport& report);

}  // namespace sb::tools
