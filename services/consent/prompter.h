// How the signing service asks the person at the machine: a yes/no question, a PIN, a message.
//
// On Linux and other POSIX systems through a pinentry program (the desktop's own variant or
// pinentry-curses on a terminal), which the service runs and speaks the Assuan protocol with; on
// Windows through the system's dialogs (a task dialog, the credential prompt).
#pragma once

#include <memory>
#include <string>

#include "services/consent/secret.h"

namespace sb::consent {

// One dialog. Texts are UTF-8; empty ones keep the program's own defaults.
struct Dialog {
  std::string title;
  std::string description;
  std::string prompt;  // the PIN field's label
  std::string ok;      // label of the button that agrees
  std::string cancel;  // label of the button that refuses
  std::string error;   // shown above the PIN field when asking again
};

struct Reply {
  enum class Answer {
    kYes,      // agreed, or the PIN was entered
    kNo,       // refused or cancelled
    kTimeout,  // nobody answered in time
    kFailed,   // the dialog could not be shown; `detail` says why
  };
  Answer answer = Answer::kFailed;
  std::string detail;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual Reply Confirm(const Dialog& dialog) = 0;
  // On kYes `pin` holds what was typed.
  virtual Reply GetPin(const Dialog& dialog, SecretText& pin) = 0;
  // A message with one button.
  virtual Reply Message(const Dialog& dialog) = 0;
  // Whether a description this long can be shown (pinentry takes one protocol line).
  virtual bool Fits(const std::string& description) const = 0;
  // The setting that names how this prompter asks ("pinentry"), or null.
  virtual const char* Setting() const = 0;
};

struct PrompterSettings {
  std::string program = "pinentry";  // POSIX: the pinentry program, a name looked up in PATH or a path
  int timeout_seconds = 120;         // how long a dialog waits for an answer
};

// The platform's way of asking, or null with the reason (Russian) in `why_not` when there is
// none: no graphical session and no terminal, or no program set.
std::unique_ptr<Prompter> OpenPrompter(const PrompterSettings& settings, std::string& why_not);

}  // namespace sb::consent
