/*
 * Turns the argument lists of the register, unregister, install-browser, uninstall-browser and
 * doctor commands into option structs, checked the same way on every system. Register and
 * unregister share one parser that collects flags and positional names, then checks their count
 * and turns the first name into a ProgID through ResolveProgId. Registration errors go out through
 * Fail and return kExitUsage. The browser and doctor parsers instead write to a stream the caller
 * gives and return false.
 */
#include "tools/command_args.h"

#include "service_api/sign_service.h"
#include "tools/commands.h"

namespace sb::tools {

const char kProgIdRule[] =
    "a ProgID is 1 to 39 letters, digits, '.', '_' or '-' and does not start with a digit or '.'";

bool ResolveProgId(const std::string& name, std::string& prog_id) {
  // The name "service" is replaced by the signing service's ProgID before the checks, so the
  // substituted value must pass them as well.
  prog_id = name == "service" ? std::string(kSignServiceProgId) : name;
  // Length and first character are checked first, so "9abc", ".abc" and any name over 39
  // characters fail here. The loop below then rejects a name like "my prog" at its space.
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
      // A value flag given as the last argument is a usage error, printed as e.g. "--settings
      // needs a value". Otherwise the next argument is consumed as its value, and a repeated flag
      // keeps the last one.
      if (i + 1 >= args.size()) return Fail(kExitUsage, a, " needs a value");
      (a == "--settings" ? out.settings_file : out.clsid_text) = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      // Any other argument starting with '-' is refused, including --settings and --clsid for
      // unregister. A lone "-" is taken as a positional.
      return Fail(kExitUsage, command, ": unknown option ", a);
    } else {
      positional.push_back(a);
    }
  }
  // register needs exactly NAME and LIBRARY, and unregister exactly NAME, wherever the flags
  // stand: "foo --system lib.so" gives the positionals {foo, lib.so}.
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

bool ParseBrowserOptions(const std::vector<std::string>& args, bool install, BrowserOptions& o, std::ostream& err) {
  using namespace browser;
  // Removing looks at every browser the tool knows, so that "all" also takes away what an earlier
  // version wrote for a browser it no longer registers.
  const auto everything = [&] {
    if (install) {
      o.browsers.assign(std::begin(kAllBrowsers), std::end(kAllBrowsers));
    } else {
      o.browsers.assign(std::begin(kKnownBrowsers), std::end(kKnownBrowsers));
    }
  };
  everything();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A value flag that comes last matches no value branch and ends as an unexpected argument,
    // with the usage text.
    const bool has_value = i + 1 < args.size();
    if (a == "--system") {
      o.system = true;
    } else if (a == "--browser" && has_value) {
      if (!ParseBrowsers(args[++i], o.browsers)) {
        err << "signbridge: unknown browser \"" << args[i] << "\" (chromium, chrome, edge, firefox or all)\n";
        return false;
      }
      // After "all" the list is reset to the install or removal default, so "--browser edge
      // --browser all" when removing yields kKnownBrowsers.
      if (args[i] == "all") everything();
    } else if (a == "--dir" && has_value) {
      o.dir = args[++i];
    } else if (install && a == "--host" && has_value) {
      o.host = args[++i];
    } else if (install && a == "--extension-id" && has_value) {
      o.extension_id = args[++i];
    } else {
      err << "signbridge: unexpected argument \"" << a << "\"\n\n" << "usage:\n" << SB_BROWSER_USAGE;
      return false;
    }
  }
  return true;
}

bool ParseDoctorArgs(const std::vector<std::string>& args, std::string& extension_id, std::ostream& err) {
  extension_id = browser::kExtensionId;
  if (args.size() == 2 && args[0] == "--extension-id") {
    extension_id = args[1];
  } else if (!args.empty()) {
    err << "signbridge: usage: signbridge doctor [--extension-id ID]\n";
    return false;
  }
  return true;
}

}  // namespace sb::tools
