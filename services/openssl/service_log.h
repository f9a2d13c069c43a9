// The signing service's own log: one line per failed call or noteworthy event, with what the
// caller was told and the detail it was not told (the path of a configured file, for example).
// Secrets never reach it: descriptions and details carry none (see service_error.h).
//
// The file is ${XDG_STATE_HOME:-~/.local/state}/signbridge/openssl-service.log (folder 0700, file
// 0600); past 1 MiB it is moved to openssl-service.log.1 and started anew. Without HOME and
// XDG_STATE_HOME nothing is written. Writing never fails a call.
#pragma once

#include <string>

namespace sb::openssl_service {

// The log file's path, or empty when there is none.
std::string ServiceLogPath();

void LogFailure(const std::string& description, const std::string& detail);

// A line about a call that did not fail but did not go as configured either (a signature without
// the time-stamp the settings ask for, the reason a verification found a signature invalid).
void LogNote(const std::string& text, const std::string& detail);

}  // namespace sb::openssl_service
