// doctor's check of the program that asks the user before signing (pinentry), as the default
// service would start it for a browser: the graphical choice it makes, and no terminal.
#pragma once

#include <string>

#include "tools/doctor_checks.h"

namespace sb::tools {

// `configured`: the service's "pinentry" setting (or its default); `settings_file` names where it
// is set.
void CheckPinentry(const std::string& configured, const std::string& settings_file, DoctorReport& report);

}  // namespace sb::tools
