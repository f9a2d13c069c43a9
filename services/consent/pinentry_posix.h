// Which pinentry program the service starts, and what a program says about itself when started
// the way a browser starts the service: without a terminal. POSIX only (pinentry is how
// prompter_posix.cpp asks).
//
// A browser gives the programs it starts no terminal, so a pinentry that can only draw on a
// terminal (pinentry-curses, pinentry-tty; Debian's /usr/bin/pinentry is often pinentry-curses)
// cannot ask anything there. The default program ("pinentry", the system's choice) is therefore
// replaced by an installed graphical one when a graphical session is there and the system's
// choice is not graphical itself; a program named in the settings is always used as named.
#pragma once

#include <string>
#include <string_view>

namespace sb::consent {

// The graphical pinentry programs, in the order they are preferred; each is the Debian package
// of the same name.
inline constexpr const char* kGraphicalPinentries[] = {"pinentry-gnome3", "pinentry-qt", "pinentry-gtk2"};
// The packages to name when none is there: "pinentry-gnome3, pinentry-qt или pinentry-gtk2".
extern const char kGraphicalPinentryPackagesRu[];
extern const char kGraphicalPinentryPackages[];  // "pinentry-gnome3, pinentry-qt or pinentry-gtk2"

// Whether this process has a graphical session: DISPLAY or WAYLAND_DISPLAY set and not empty.
bool GraphicalSession();

// The program as a process started with `name` finds it: a name with a '/' as it is, a bare name
// in PATH. Empty when there is no such executable.
std::string FindProgram(const std::string& name);

// The program the service starts for the configured one (the "pinentry" setting).
std::string ChoosePinentry(const std::string& configured, bool graphical_session);

// Whether a pinentry flavor (its answer to "GETINFO flavor": "curses", "gtk2", "qt", "gnome3",
// "gtk2:curses" for a graphical one fallen back to the terminal, ...) draws on a terminal only.
bool TerminalOnlyFlavor(std::string_view flavor);

struct PinentryProbe {
  bool speaks = false;  // it greeted and answered in the Assuan protocol
  std::string flavor;   // what it says it is; empty when it does not say
  std::string error;    // why it could not be asked (English), when !speaks
};

// Starts `program` as a browser-started service would find itself: in a session of its own with
// no controlling terminal, no terminal on its standard streams, GPG_TTY unset; the rest of this
// process's environment (DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS) as it is. Asks it for
// its flavor and ends it; shows nothing.
PinentryProbe ProbePinentry(const std::string& program);

}  // namespace sb::consent
