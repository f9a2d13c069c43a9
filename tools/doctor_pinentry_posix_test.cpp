// doctor's check of the pinentry the service would start for a browser: with no terminal, and
// the graphical program it prefers.
#include "tools/doctor_pinentry_posix.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "services/consent/fake_pinentry_posix_test_support.h"

namespace {

using sb::consent::test::FakePinentries;
using sb::consent::test::ScopedEnv;

// Runs the check into a string with a fixed settings file name, so each test can compare the whole
// report line.
std::string Check(const std::string& configured) {
  std::ostringstream out;
  sb::tools::DoctorReport report(out);
  sb::tools::CheckPinentry(configured, "/etc/signbridge/components/S.json", report);
  return out.str();
}

TEST(DoctorPinentry, ATerminalOnlyPinentryIsAProblemThatNamesThePackages) {
  FakePinentries programs;
  programs.Add("pinentry-curses", "curses", true);
  // The plain "pinentry" leads to the curses program, and nothing graphical exists, so the first
  // expectation shows no "chosen instead".
  programs.Link("pinentry", "pinentry-curses");
  programs.AddMute("pinentry-mute");
  // PATH holds only the fake programs, so FindProgram finds nothing else.
  ScopedEnv path("PATH", programs.dir().c_str());
  // DISPLAY is set so the session counts as graphical and every program found is probed.
  // WAYLAND_DISPLAY is unset so it cannot affect the result.
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  const std::string dir = programs.dir().string();

  // The system's choice is pinentry-curses and nothing graphical is installed.
  EXPECT_EQ(Check("pinentry"),
            "PROBLEM  the pinentry program " + dir + "/pinentry (flavor curses) shows its dialog on a terminal only, "
            "and a browser starts the service without one: every signing that asks the user fails; install "
            "pinentry-gnome3, pinentry-qt or pinentry-gtk2 (the service then uses it by itself)\n");
  // Named in the settings: the fix is the setting too.
  EXPECT_EQ(Check("pinentry-curses"),
            "PROBLEM  the pinentry program " + dir + "/pinentry-curses (flavor curses) shows its dialog on a terminal "
            "only, and a browser starts the service without one: every signing that asks the user fails; install "
            "pinentry-gnome3, pinentry-qt or pinentry-gtk2, and name the program in the \"pinentry\" setting of "
            "/etc/signbridge/components/S.json\n");
  // A program that does not answer is reported with the probe's error, and the fix offers both
  // installing a package and naming a program.
  EXPECT_EQ(Check("pinentry-mute"),
            "PROBLEM  the pinentry program " + dir + "/pinentry-mute cannot ask the user: it does not answer in the "
            "Assuan protocol; install pinentry-gnome3, pinentry-qt or pinentry-gtk2, or name the program in the "
            "\"pinentry\" setting of /etc/signbridge/components/S.json\n");
  // The program is not on PATH, so the message names it as configured rather than as a path, and
  // it also offers pinentry-curses.
  EXPECT_EQ(Check("pinentry-absent"),
            "PROBLEM  consent is \"ask\", but the pinentry program \"pinentry-absent\" is not found: install "
            "pinentry-gnome3, pinentry-qt or pinentry-gtk2 (or pinentry-curses for signing from a terminal only), or "
            "name the program in the \"pinentry\" setting of /etc/signbridge/components/S.json\n");
}

// With pinentry-gtk2 installed, the graphical choice replaces the configured "pinentry".
TEST(DoctorPinentry, AGraphicalPinentryIsTriedWithoutATerminalWhereThereIsADisplay) {
  FakePinentries programs;
  programs.Add("pinentry-curses", "curses", true);
  programs.Link("pinentry", "pinentry-curses");
  programs.Add("pinentry-gtk2", "gtk2", false);
  ScopedEnv path("PATH", programs.dir().c_str());
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  const std::string dir = programs.dir().string();
  {
    ScopedEnv display("DISPLAY", ":99");
    EXPECT_EQ(Check("pinentry"), "ok       the user is asked before signing through " + dir +
                                     "/pinentry-gtk2 (chosen instead of \"pinentry\" in a graphical session) (flavor "
                                     "gtk2; tried without a terminal, as a browser starts it)\n");
    // A non-empty Seen for pinentry-gtk2 shows the probe really started it.
    EXPECT_NE(programs.Seen("pinentry-gtk2"), "");
  }
  {
    // Over ssh, say: a graphical program would fall back to the terminal here, so it is not tried.
    ScopedEnv display("DISPLAY", nullptr);
    // The choice still assumes a graphical session, so pinentry-gtk2 is picked even with no
    // display, but it is reported as not tried.
    EXPECT_EQ(Check("pinentry"), "ok       the user is asked before signing through " + dir +
                                     "/pinentry-gtk2 (chosen instead of \"pinentry\" in a graphical session), a "
                                     "graphical program (not tried: no graphical session here, DISPLAY and "
                                     "WAYLAND_DISPLAY are unset)\n");
  }
}

}  // namespace
