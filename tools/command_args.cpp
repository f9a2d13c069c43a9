#include "tools/command_args.h"

#include "service_api/sign_service.h"
#include "tools/commands.h"

namespace sb::tools {

const char kProgIdRule[] =
    "a ProgID is 1 to 39 letters, digits, '.', '_' or '-' and does not start with a digit or '.'";

bool ResolveProgId(const std::string& name, std::string& prog_id) {
  prog_id = name == "service" ? std::string(kSignServiceProgId) : name;
  if (prog_id.empty() || prog_id.size() > 39 || prog_id[0] == '.' || (prog_id[0] >= '0' && prog_id[0] <= '9')) {
    return false;
  }
  for (const char c : prog_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

int Parse(const char* command, const std::vector<std::string>& args, bool with_library, RegistrationArgs& out) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--system") {
      out.system = true;
    } else if (with_library && (a == "--settings" || a == "--clsid")) {
      if (i + 1 >= args.size()) return Fail(kExitUsage, a, " needs a value");
      (a == "--settings" ? out.settings_file : out.clsid_text) = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return Fail(kExitUsage, command, ": unknown option ", a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != (with_library ? 2u : 1u)) {
    return Fail(kExitUsage, with_library
                                ? "usage: signbridge register NAME LIBRARY [--settings FILE] [--system] [--clsid {GUID}|new]"
                                : "usage: signbridge unregister NAME [--system]");
  }
  if (!ResolveProgId(positional[0], out.prog_id)) return Fail(kExitUsage, "\"", positional[0], "\": ", kProgIdRule);
  if (with_library) out.library = positional[1];
  return kExitOk;
}

}  // namespace

int ParseRegisterArgs(const std::vector<std::string>& args, RegistrationArgs& out) {
  return Parse("register", args, true, out);
}

int ParseUnregisterArgs(const std::vector<std::string>& args, RegistrationArgs& out) {
  return Parse("unregister", args, false, out);
}

}  // namespace sb::tools
