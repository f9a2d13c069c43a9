/*
 * Checks the pinentry program the consent service would start for a browser and writes exactly one
 * report line. It picks the program as ChoosePinentry does for a graphical session and looks it up
 * with FindProgram. It then stops at the first outcome: not found, graphical but not testable
 * without a display here, not answering the probe, or a terminal-only flavor. Every one of these
 * is a problem except the untested graphical case. Otherwise it reports ok with the flavor the
 * probe gave.
 */
#include "tools/doctor_pinentry_posix.h"

#include <string_view>

#include "services/consent/pinentry_posix.h"

namespace sb::tools {

namespace {

bool GraphicalByName(const std::string& program) {
  // rfind returns npos when there is no slash, and npos + 1 wraps to 0, so the whole text is the
  // name. For example, "/usr/bin/pinentry-gtk2" gives "pinentry-gtk2".
  const std::string_view name = std::string_view(program).substr(program.rfind('/') + 1);
  for (const char* graphical : consent::kGraphicalPinentries) {
    if (name == graphical) return true;
  }
  return false;
}

}  // namespace

void CheckPinentry(const std::string& configured, const std::string& settings_file, DoctorReport& report) {
  using consent::kGraphicalPinentryPackages;
  // A browser runs in a graphical session: the service makes its choice for one.
  const std::string program = consent::ChoosePinentry(configured, true);
  const std::string found = consent::FindProgram(program);
  const std::string name_it = "name the program in the \"pinentry\" setting of " + settings_file;
  if (found.empty()) {
    report.Problem("consent is \"ask\", but the pinentry program \"" + program + "\" is not found: install " +
                   kGraphicalPinentryPackages + " (or pinentry-curses for signing from a terminal only), or " +
                   name_it);
    return;
  }
  // When the choice differs from the setting, for example pinentry-gtk2 chosen for a configured
  // "pinentry", the line says so.
  const std::string shown =
      found + (program != configured ? " (chosen instead of \"" + configured + "\" in a graphical session)" : "");
  // The program found is judged by the last part of its path; a terminal pinentry is still probed
  // without a display.
  if (!consent::GraphicalSession() && GraphicalByName(found)) {
    // Without a display here a graphical pinentry would fall back to the terminal: nothing to probe.
    report.Ok("the user is asked before signing through " + shown +
              ", a graphical program (not tried: no graphical session here, DISPLAY and WAYLAND_DISPLAY are unset)");
    return;
  }
  const consent::PinentryProbe probe = consent::ProbePinentry(found);
  if (!probe.speaks) {
    report.Problem("the pinentry program " + shown + " cannot ask the user: " + probe.error + "; install " +
                   kGraphicalPinentryPackages + ", or " + name_it);
    return;
  }
  if (consent::TerminalOnlyFlavor(probe.flavor)) {
    std::string fix = "install " + std::string(kGraphicalPinentryPackages);
    // For the default "pinentry", installing a graphical program is enough; a program named in the
    // settings must also be changed there.
    fix += configured == "pinentry" ? " (the service then uses it by itself)" : ", and " + name_it;
    report.Problem("the pinentry program " + shown + " (flavor " + probe.flavor +
                   ") shows its dialog on a terminal only, and a browser starts the service without one: every "
                   "signing that asks the user fails; " + fix);
    return;
  }
  report.Ok("the user is asked before signing through " + shown + " (" +
            (probe.flavor.empty() ? "it does not say its flavor" : "flavor " + probe.flavor) +
            "; tried without a terminal, as a browser starts it)");
}

}  // namespace sb::tools
