// The pinentry the service starts where a browser runs it: a graphical one preferred in a
// graphical session, a terminal-only one's failure told in words that say what to install, and
// the probe doctor makes without a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "services/consent/fake_pinentry_posix_test_support.h"
#include "services/consent/pinentry_posix.h"
#include "services/consent/prompter.h"

namespace {

using sb::consent::test::FakePinentries;
using sb::consent::test::ScopedEnv;

TEST(PinentryChoice, AGraphicalProgramIsPreferredOnlyForTheSystemsChoiceInAGraphicalSession) {
  FakePinentries curses_default;  // /usr/bin/pinentry -> pinentry-curses, qt and gtk2 installed
  curses_default.Add("pinentry-curses", "curses", true);
  curses_default.Link("pinentry", "pinentry-curses");
  curses_default.Add("pinentry-gtk2", "gtk2", false);
  curses_default.Add("pinentry-qt", "qt", false);
  FakePinentries graphical_default;  // /usr/bin/pinentry -> pinentry-gtk2, gnome3 installed too
  graphical_default.Add("pinentry-gtk2", "gtk2", false);
  graphical_default.Link("pinentry", "pinentry-gtk2");
  graphical_default.Add("pinentry-gnome3", "gnome3", false);
  FakePinentries curses_only;
  curses_only.Add("pinentry-curses", "curses", true);
  curses_only.Link("pinentry", "pinentry-curses");

  struct Case {
    const FakePinentries& path;
    std::string configured;
    bool graphical;
    std::string chosen;
  };
  const Case cases[] = {
      {curses_default, "pinentry", true, "pinentry-qt"},  // gnome3 first, then qt, then gtk2
      {curses_default, "pinentry", false, "pinentry"},    // on a terminal the system's choice serves
      {curses_default, "pinentry-curses", true, "pinentry-curses"},  // named in the settings: kept
      {curses_default, "/opt/pinentry", true, "/opt/pinentry"},
      {graphical_default, "pinentry", true, "pinentry"},  // the system's choice is graphical itself
      {curses_only, "pinentry", true, "pinentry"},        // nothing better is installed
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path.dir().c_str());
    EXPECT_EQ(sb::consent::ChoosePinentry(c.configured, c.graphical), c.chosen)
        << c.configured << " graphical=" << c.graphical << " in " << c.path.dir();
  }
}

TEST(PinentryChoice, TerminalOnlyFlavors) {
  for (const char* flavor : {"curses", "tty", "gtk2:curses", "gnome3:curses", "qt:tty"}) {
    EXPECT_TRUE(sb::consent::TerminalOnlyFlavor(flavor)) << flavor;
  }
  for (const char* flavor : {"", "gtk2", "qt", "qt5", "gnome3", "fltk", "emacs", "curses:gtk2"}) {
    EXPECT_FALSE(sb::consent::TerminalOnlyFlavor(flavor)) << flavor;
  }
}

// A browser runs the service in a graphical session without a terminal; /usr/bin/pinentry is
// pinentry-curses.
TEST(PinentryDialog, WithoutATerminalTheServiceAsksThroughAGraphicalPinentryOrSaysWhatToInstall) {
  FakePinentries programs;
  programs.Add("pinentry-curses", "curses", true);
  programs.Link("pinentry", "pinentry-curses");
  ScopedEnv path("PATH", programs.dir().c_str());
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv tty("GPG_TTY", nullptr);
  const sb::consent::PrompterSettings settings;  // "pinentry", the system's choice
  sb::consent::Dialog dialog;
  dialog.description = "Подписать?";

  std::string why_not;
  auto prompter = sb::consent::OpenPrompter(settings, why_not);
  ASSERT_NE(prompter, nullptr) << why_not;
  sb::consent::Reply reply = prompter->Confirm(dialog);
  EXPECT_EQ(reply.answer, sb::consent::Reply::Answer::kFailed);
  EXPECT_EQ(reply.detail,
            "программа pinentry (это pinentry-curses) умеет показывать окно только в терминале, а терминала нет: "
            "браузер запускает службу без него; установите графическую программу запроса (пакет pinentry-gnome3, "
            "pinentry-qt или pinentry-gtk2), служба выберет её сама, или укажите её в параметре pinentry");

  programs.Add("pinentry-gtk2", "gtk2", false);
  prompter = sb::consent::OpenPrompter(settings, why_not);
  ASSERT_NE(prompter, nullptr) << why_not;
  reply = prompter->Confirm(dialog);
  EXPECT_EQ(reply.answer, sb::consent::Reply::Answer::kYes) << reply.detail;
  EXPECT_NE(programs.Seen("pinentry-gtk2"), "");

  // A program that is not there names the packages too.
  const sb::consent::PrompterSettings missing{"pinentry-absent", 120};
  prompter = sb::consent::OpenPrompter(missing, why_not);
  ASSERT_NE(prompter, nullptr) << why_not;
  reply = prompter->Confirm(dialog);
  EXPECT_EQ(reply.answer, sb::consent::Reply::Answer::kFailed);
  EXPECT_NE(reply.detail.find("программа не найдена; установите графическую программу запроса (пакет "
                              "pinentry-gnome3, pinentry-qt или pinentry-gtk2)"),
            std::string::npos)
      << reply.detail;
}

TEST(PinentryProbe, SaysWhatTheProgramIsWhenStartedWithoutATerminal) {
  FakePinentries programs;
  programs.Add("pinentry-curses", "curses", true);
  programs.Add("pinentry-qt", "qt", false);
  programs.AddMute("not-a-pinentry");
  ScopedEnv path("PATH", programs.dir().c_str());
  ScopedEnv tty("GPG_TTY", "/dev/pts/7");

  sb::consent::PinentryProbe probe = sb::consent::ProbePinentry("pinentry-curses");
  EXPECT_TRUE(probe.speaks) << probe.error;
  EXPECT_EQ(probe.flavor, "curses");
  // In a session of its own (so without a controlling terminal), and without GPG_TTY.
  const std::string seen = programs.Seen("pinentry-curses");
  const std::string pid = seen.substr(seen.find("pid=") + 4, seen.find(' ', seen.find("pid=")) - seen.find("pid=") - 4);
  EXPECT_EQ(seen, "gpg_tty= pid=" + pid + " sid=" + pid);

  probe = sb::consent::ProbePinentry((programs.dir() / "pinentry-qt").string());
  EXPECT_TRUE(probe.speaks) << probe.error;
  EXPECT_EQ(probe.flavor, "qt");

  probe = sb::consent::ProbePinentry("not-a-pinentry");
  EXPECT_FALSE(probe.speaks);
  EXPECT_EQ(probe.error, "it does not answer in the Assuan protocol");

  probe = sb::consent::ProbePinentry("pinentry-absent");
  EXPECT_FALSE(probe.speaks);
  EXPECT_EQ(probe.error, "it is not found");
}

// The real pinentry-curses, where it is installed, is what the probe takes it for.
TEST(PinentryProbe, RealPinentryCurses) {
  if (access("/usr/bin/pinentry-curses", X_OK) != 0) GTEST_SKIP() << "pinentry-curses is not installed";
  const sb::consent::PinentryProbe probe = sb::consent::ProbePinentry("/usr/bin/pinentry-curses");
  EXPECT_TRUE(probe.speaks) << probe.error;
  EXPECT_EQ(probe.flavor, "curses");
  EXPECT_TRUE(sb::consent::TerminalOnlyFlavor(probe.flavor));
}

}  // namespace
