// signbridge: administration of signing service components and a hand client of the host.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/browser_registration.h"
#include "tools/commands.h"
#include "tools/program.h"

namespace sb::tools {

// The usage text, printed for help and after an empty or unknown command; SB_BROWSER_USAGE joins
// it by literal concatenation, so it has to expand to string literals.
const char kUsage[] =
    "usage: signbridge COMMAND [ARGUMENTS]\n"
    "\n"
    "  register NAME LIBRARY [--settings FILE] [--system] [--clsid {GUID}|new]\n"
    "      Registers the component LIBRARY under the ProgID NAME (\"service\" stands for\n"
    "      TarvServiceLibrary.TarvService). FILE holds a JSON object handed to the component as its\n"
    "      settings. The class identifier is --clsid, else the one the library suggests, else the one\n"
    "      of the entry being replaced. --system writes to /etc/signbridge/components/ instead of\n"
    "      ${XDG_CONFIG_HOME:-~/.config}/signbridge/components/.\n"
    "  unregister NAME [--system]\n"
    "      Removes the registration of NAME.\n"
    "  list\n"
    "      Shows every registration: ProgID, class identifier, library, user or system, notes.\n"
    "  client [--host PATH] [--raw]\n"
    "      Starts the host (default: signbridge-host beside this tool), sends each line of standard\n"
    "      input to it as one message, prints each reply as one line, and ends with the host's exit\n"
    "      code (reported on standard error). Replies are printed as readable UTF-8 (\\u escapes of\n"
    "      letters outside ASCII written as the letters); --raw prints the bytes the host sent.\n"
    SB_BROWSER_USAGE
    "\n"
    "Exit codes: 0 done, 1 failed, 2 wrong command line; client: the host's exit code.\n";

}  // namespace sb::tools

// Dispatches on the first argument: the command name is removed so each command function sees only
// its own arguments, and whatever that function returns becomes the process exit code.
int main(int argc, char** argv) {
  using namespace sb::tools;
  std::vector<std::string> args = ProgramArguments(argc, argv);
  // No command at all is a command-line error: the usage goes to standard error with the usage
  // exit code.
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // A copy, not a reference, because the erase below shifts the vector's elements.
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "register") return RegisterCommand(args);
  if (command == "unregister") return UnregisterCommand(args);
  if (command == "list") return ListCommand(args);
  if (command == "client") return ClientCommand(args);
  if (command == "install-browser") return browser::InstallBrowserCommand(args);
  if (command == "uninstall-browser") return browser::UninstallBrowserCommand(args);
  if (command == "doctor") return browser::DoctorCommand(args);
  // Help is the one case in which the usage goes to standard output and the run counts as done.
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  // An unknown name is echoed in quotes and followed by the whole usage, all on standard error.
  std::fprintf(stderr, "signbridge: unknown command \"%s\"\n\n%s", command.c_str(), kUsage);
  return kExitUsage;
}
