// The command lines of the tool's commands, parsed the same way on every system, and the tool's
// error reporting.
#pragma once

#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/browser_registration.h"

namespace sb::tools {

// Prints "signbridge: " and the parts on standard error; returns `code`.
template <typename... Parts>
int Fail(int code, const Parts&... parts) {
  std::ostringstream text;
  (text << ... << parts);
  std::fprintf(stderr, "signbridge: %s\n", text.str().c_str());
  return code;
}

extern const char kProgIdRule[];

// `service` stands for the signing service's ProgID. False when the name is not a ProgID: 1 to 39
// letters, digits, '.', '_' or '-', not starting with a digit or '.' (it also names a file).
bool ResolveProgId(const std::string& name, std::string& prog_id);

struct RegistrationArgs {
  std::string prog_id;
  std::string library;                     // register only
  std::optional<std::string> settings_file;  // register only
  std::optional<std::string> clsid_text;     // register only
  bool system = false;
};

// `register NAME LIBRARY [--settings FILE] [--system] [--clsid {GUID}|new]` and
// `unregister NAME [--system]`. kExitOk, or the usage exit code after saying what is wrong.
int ParseRegisterArgs(const std::vector<std::string>& args, RegistrationArgs& out);
int ParseUnregisterArgs(const std::vector<std::string>& args, RegistrationArgs& out);

struct BrowserOptions {
  bool system = false;
  std::vector<browser::BrowserKind> browsers;  // by default all: kAllBrowsers to install, kKnownBrowsers to remove
  std::string host;
  std::string extension_id = browser::kExtensionId;
  std::string dir;
};

// `install-browser [--system] [--browser NAME|all] [--host PATH] [--extension-id ID] [--dir DIR]`
// (`install`) and `uninstall-browser [--system] [--browser NAME|all] [--dir DIR]`. False after
// saying on `err` what is wrong (the usage exit code follows).
bool ParseBrowserOptions(const std::vector<std::string>& args, bool install, BrowserOptions& out, std::ostream& err);

// `doctor [--extension-id ID]`. False after saying on `err` what is wrong.
bool ParseDoctorArgs(const std::vector<std::string>& args, std::string& extension_id, std::ostream& err);

}  // namespace sb::tools
