// Asking through a pinentry program: the service starts it for each dialog with a socket as its
// standard input and output, speaks the Assuan protocol with it (see assuan.h) and ends it.
//
// The program finds its screen as GnuPG's agent would tell it: the graphical session through the
// environment it inherits (DISPLAY, WAYLAND_DISPLAY), a terminal through "OPTION ttyname". Which
// program that is, and the probe `signbridge doctor` makes, in pinentry_posix.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "services/consent/assuan.h"
#include "services/consent/pinentry_posix.h"
#include "services/consent/prompter.h"

// The process's environment; Session::Start hands each started program these same entries, leaving
// out GPG_TTY only when detached.
extern char** environ;

namespace sb::consent {

// Package names offered in error texts when no graphical pinentry is installed; the Russian form
// is built into this file's messages.
const char kGraphicalPinentryPackagesRu[] = "pinentry-gnome3, pinentry-qt или pinentry-gtk2";
const char kGraphicalPinentryPackages[] = "pinentry-gnome3, pinentry-qt or pinentry-gtk2";

namespace {

using Clock = std::chrono::steady_clock;

// Reported both when the program sends more PIN bytes than SecretText holds and when the collected
// PIN cannot be copied into the caller's buffer.
constexpr const char* kPinTooLong = "слишком длинный PIN-код";

bool NonEmpty(const char* value) { return value != nullptr && *value != '\0'; }

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A value pinentry can take in an OPTION line as it is.
bool PlainOption(const std::string& value) {
  // OPTION values go out unescaped, so any byte that would split or escape the line (control
  // bytes, space, '%', DEL) or a length over 200 rules the value out. "/dev/pts/3" and
  // "xterm-256color" pass, "en US" does not, and a refused value is simply not sent.
  if (value.empty() || value.size() > 200) return false;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '%' || c == 0x7F) return false;
  }
  return true;
}

// The terminal of this process's session, as pinentry-curses should open it: GPG_TTY when set (the
// GnuPG convention), else the terminal of a standard stream, else the controlling terminal.
std::string TerminalName() {
  std::string tty = Environment("GPG_TTY");
  if (!tty.empty()) return tty;
  // Standard input, output and error are tried in that order; ttyname_r returns 0 on success and
  // writes at most 256 bytes.
  for (int fd : {0, 1, 2}) {
    char name[256];
    if (isatty(fd) == 1 && ttyname_r(fd, name, sizeof name) == 0) return name;
  }
  // Opening /dev/tty succeeds only with a controlling terminal; O_NONBLOCK keeps the open from
  // waiting on the device, and the descriptor is closed at once because only the name is wanted.
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    close(fd);
    return "/dev/tty";
  }
  // Empty when there is no terminal; OpenPrompter then depends on a graphical session.
  return {};
}

// One run of the program.
class Session {
 public:
  Session() = default;
  // The socket is closed before Reap so the program reads end of input and can quit within Reap's
  // grace period; the buffer is wiped because lines read through it may have held a PIN.
  ~Session() {
    if (socket_ >= 0) close(socket_);
    Reap();
    WipeMemory(buffer_, sizeof buffer_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts `program`; false with the reason in `error`. `detached`: in a session of its own, so
  // without a controlling terminal, and without GPG_TTY, as a browser-started service is.
  bool Start(const std::string& program, std::string& error, bool detached = false) {
    int pair[2];
    // SOCK_CLOEXEC keeps this process's end out of the child, while the dup2 copies made below at
    // descriptors 0 and 1 do not carry the flag and survive exec.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      error = std::strerror(errno);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The child speaks the protocol on standard input and output, both the same socket end;
    // standard error goes to /dev/null and every descriptor from 3 up is closed in the child.
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The program starts with the usual signal dispositions, whatever this process changed.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored dispositions survive exec, so without this reset a program started by a process that
    // ignores SIGPIPE or SIGCHLD would inherit that; the blocked-signal mask is cleared likewise.
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // POSIX_SPAWN_SETSID starts the program in a new session with no controlling terminal;
    // ProbePinentry uses this to see the program as a browser-started service would.
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                             (detached ? POSIX_SPAWN_SETSID : 0)));
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      // The entries are pointers into environ, not copies, so they must stay valid until
      // posix_spawnp returns.
      if (!detached || std::strncmp(*variable, "GPG_TTY=", 8) != 0) environment.push_back(*variable);
    }
    environment.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // posix_spawnp searches PATH unless the name holds a slash; its result is an error number, not
    // -1 with errno.
    const int status = posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Only the child keeps the other end now, so recv sees end of stream once the program exits;
    // socket_ is kept even when spawning failed and is closed by the destructor.
    close(pair[1]);
    socket_ = pair[0];
    if (status != 0) {
      pid_ = -1;
      // A missing program gets advice on which package to install; any other spawn error is
      // reported by its system text.
      error = status == ENOENT ? std::string("программа не найдена; установите графическую программу запроса (пакет ") +
                                     kGraphicalPinentryPackagesRu + ") или pinentry-curses для работы в терминале"
                               : std::strerror(status);
      return false;
    }
    return true;
  }

  bool WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      // MSG_NOSIGNAL turns a send to a program that has gone into an error return instead of a
      // SIGPIPE; interrupted sends are retried, and a partial send continues where it stopped.
      const ssize_t n = send(socket_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  enum class Read { kLine, kEnd, kTimeout, kTooLong };

  // The next line, without its line feed, valid until the next call. A line longer than the
  // protocol allows is refused however it arrived, whole or in pieces.
  Read ReadLine(std::string_view& line, Clock::time_point deadline) {
    // The string_view handed out by the previous call becomes invalid here, since its bytes are
    // moved over and wiped.
    Consume();
    for (;;) {
      if (void* at = std::memchr(buffer_, '\n', filled_)) {
        line_size_ = static_cast<std::size_t>(static_cast<char*>(at) - buffer_);
        // A complete line over kMaxLine is refused; line_size_ is still set so the next call drops
        // it.
        if (line_size_ > assuan::kMaxLine) return Read::kTooLong;
        line = std::string_view(buffer_, line_size_);
        return Read::kLine;
      }
      // Without a line feed, more than kMaxLine pending bytes can only end in a too-long line.
      // This check also keeps filled_ at most kMaxLine before each recv, so the 4 * kMaxLine
      // buffer always has room.
      if (filled_ > assuan::kMaxLine) return Read::kTooLong;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Read::kTimeout;
      pollfd p{socket_, POLLIN, 0};
      // Each wait is capped at one second and the time left is recomputed; a poll timeout or EINTR
      // just loops, and any other poll error counts as end of stream.
      const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno != EINTR) return Read::kEnd;
      if (ready <= 0) continue;
      const ssize_t n = recv(socket_, buffer_ + filled_, sizeof buffer_ - filled_, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero from recv means the program closed its end.
      if (n <= 0) return Read::kEnd;
      filled_ += static_cast<std::size_t>(n);
    }
  }

  // Ends the program: politely first, then for good.
  void Reap() {
    // Nothing to wait for when no program was started or it was already reaped.
    if (pid_ <= 0) return;
    const auto until = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    // Polls every 10 ms for up to 2 seconds for the program to exit by itself, then kills it and
    // waits so no zombie is left.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  // Closing the socket before Reap is what tells the program its input has ended.
  void CloseSocket() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
  }

 private:
  // Drops the line handed out last; what it held is overwritten (it may have been a PIN).
  void Consume() {
    // SIZE_MAX marks that no line is handed out, so the first call and repeated calls do nothing.
    if (line_size_ == SIZE_MAX) return;
    // The handed-out line plus its line feed. With "OK\nD 1234\n" buffered (filled_ 10) and "OK"
    // handed out, used is 3, the 7 remaining bytes move to the front, bytes 7 to 9 are wiped and
    // filled_ becomes 7.
    const std::size_t used = line_size_ + 1;
    std::memmove(buffer_, buffer_ + used, filled_ - used);
    WipeMemory(buffer_ + filled_ - used, used);
    filled_ -= used;
    line_size_ = SIZE_MAX;
  }

  pid_t pid_ = -1;
  int socket_ = -1;
  // Holds at most kMaxLine pending bytes plus what one recv adds; see ReadLine.
  char buffer_[4 * assuan::kMaxLine];
  std::size_t filled_ = 0;
  // Length of the line last handed out, or SIZE_MAX for none.
  std::size_t line_size_ = SIZE_MAX;
};

// Each dialog starts its own Session, so no program stays running between dialogs.
class Pinentry final : public Prompter {
 public:
  Pinentry(std::string program, std::string tty, int timeout_seconds)
      : program_(std::move(program)), tty_(std::move(tty)), timeout_seconds_(timeout_seconds) {}

  Reply Confirm(const Dialog& dialog) override { return Run(dialog, "CONFIRM", nullptr); }
  Reply GetPin(const Dialog& dialog, SecretText& pin) override { return Run(dialog, "GETPIN", &pin); }
  Reply Message(const Dialog& dialog) override { return Run(dialog, "MESSAGE", nullptr); }
  bool Fits(const std::string& description) const override {
    // assuan::Command yields an empty line when the escaped text would not fit; Exchange makes the
    // same test before sending.
    return !assuan::Command("SETDESC", description).empty();
  }
  const char* Setting() const override { return "pinentry"; }

 private:
  static Reply Failed(const std::string& detail) { return Reply{Reply::Answer::kFailed, detail}; }

  // What a pinentry that draws on a terminal only answers where there is none (a browser starts
  // the service without one), in words that say what to do.
  std::string NoTerminal() const {
    // Builds the advice for a pinentry that answered with an error meaning it has no terminal.
    std::string text = "программа " + program_;
    std::error_code ec;
    const std::string found = FindProgram(program_);
    // The program is resolved through PATH and symlinks, so a generic name that links to another
    // file gets that file's real name added in brackets.
    const std::filesystem::path target = found.empty() ? std::filesystem::path()
                                                       : std::filesystem::canonical(found, ec);
    if (!ec && !target.empty() && target.filename() != std::filesystem::path(program_).filename()) {
      text += " (это " + target.filename().string() + ")";
    }
    text += " умеет показывать окно только в терминале, а терминала нет: браузер запускает службу без него";
    // The advice depends on whether a graphical session exists: if one does, installing a
    // graphical variant is enough because ChoosePinentry will pick it; otherwise the browser must
    // be started in such a session.
    text += GraphicalSession() ? "; установите графическую программу запроса (пакет " +
                                     std::string(kGraphicalPinentryPackagesRu) +
                                     "), служба выберет её сама, или укажите её в параметре pinentry"
                               : "; запустите браузер в графическом сеансе и установите графическую программу "
                                 "запроса (пакет " + std::string(kGraphicalPinentryPackagesRu) + ")";
    return text;
  }

  // One exchange: the command and its answer. `data` collects D lines (GETPIN).
  Reply Exchange(Session& session, const std::string& line, Clock::duration wait, SecretText* data) {
    // An empty line is what assuan::Command returns for text too long for one protocol line.
    if (line.empty()) return Failed("текст не помещается в строку протокола");
    if (!session.WriteLine(line)) return Failed("программа закрыла канал");
    // One deadline covers every line of the answer, not each line separately.
    const auto deadline = Clock::now() + wait;
    // Lines are read until OK or ERR ends the command; D, S, comment and INQUIRE lines may come
    // before that.
    for (;;) {
      std::string_view text;
      switch (session.ReadLine(text, deadline)) {
        case Session::Read::kLine:
          break;
        case Session::Read::kEnd:
          return Failed("программа завершилась, не ответив");
        case Session::Read::kTimeout:
          return Reply{Reply::Answer::kTimeout, {}};
        case Session::Read::kTooLong:
          return Failed("слишком длинная строка ответа");
      }
      const assuan::Response response = assuan::ParseResponse(text);
      switch (response.kind) {
        case assuan::Response::Kind::kOk:
          return Reply{Reply::Answer::kYes, {}};
        case assuan::Response::Kind::kError:
          // Cancelled and not confirmed both mean the person refused, not that the dialog failed.
          if (response.code == assuan::kErrorCanceled || response.code == assuan::kErrorNotConfirmed) {
            return Reply{Reply::Answer::kNo, {}};
          }
          if (response.code == assuan::kErrorTimeout) return Reply{Reply::Answer::kTimeout, {}};
          if (assuan::MeansNoTerminal(response.code)) return Failed(NoTerminal());
          // The "ERR" prefix lets Run tell a refusal by the program apart from a broken channel.
          return Failed("ERR " + std::string(response.rest));
        case assuan::Response::Kind::kData:
          if (data == nullptr) return Failed("неожиданные данные в ответе");
          // D lines are appended to `data` one after another, so a PIN split over several lines
          // arrives whole.
          if (!assuan::Unescape(response.rest, *data)) {
            // Only a full buffer refuses a byte; otherwise an escape was broken.
            const bool full = data->size() == SecretText::kCapacity;
            data->Clear();
            return Failed(full ? kPinTooLong : "неожиданные данные в ответе");
          }
          break;
        case assuan::Response::Kind::kInquire:
          // Nothing is offered (a quality bar, for example): the program goes on without it.
          if (!session.WriteLine("CAN")) return Failed("программа закрыла канал");
          break;
        case assuan::Response::Kind::kStatus:
        case assuan::Response::Kind::kComment:
          break;
        case assuan::Response::Kind::kUnknown:
          return Failed("ответ не по протоколу");
      }
    }
  }

  // Steps run in a fixed order: greeting, options, timeout, texts, then the command itself; each
  // command is sent only after the previous one has ended.
  Reply Run(const Dialog& dialog, const char* command, SecretText* pin) {
    Session session;
    std::string error;
    if (!session.Start(program_, error)) return Failed(error);
    // Setup steps get 15 seconds. The command gets the dialog timeout plus 15, so the program's
    // own SETTIMEOUT ends the dialog first and reports it; with 120 seconds the service waits 135.
    const auto brief = std::chrono::seconds(15);
    const auto answer = std::chrono::seconds(timeout_seconds_ + 15);
    {
      std::string_view greeting;
      // A started program must first send OK as its greeting.
      if (session.ReadLine(greeting, Clock::now() + brief) != Session::Read::kLine ||
          assuan::ParseResponse(greeting).kind != assuan::Response::Kind::kOk) {
        return Failed("программа не отвечает по протоколу Assuan");
      }
    }
    // Options a program may not know are not fatal: its own defaults apply.
    std::vector<std::string> options;
    if (PlainOption(tty_)) options.push_back("ttyname=" + tty_);
    const std::string term = Environment("TERM");
    // The terminal type is sent only together with a terminal name.
    if (!tty_.empty() && PlainOption(term)) options.push_back("ttytype=" + term);
    std::string ctype = Environment("LC_ALL");
    if (ctype.empty()) ctype = Environment("LC_CTYPE");
    if (ctype.empty()) ctype = Environment("LANG");
    // Texts are UTF-8, so an unset or plain C locale is replaced. With LC_ALL and LC_CTYPE unset
    // and LANG set to "C", lc-ctype=C.UTF-8 is sent.
    if (ctype.empty() || ctype == "C" || ctype == "POSIX") ctype = "C.UTF-8";
    if (PlainOption(ctype)) options.push_back("lc-ctype=" + ctype);
    for (const std::string& option : options) {
      const Reply r = Exchange(session, "OPTION " + option, brief, nullptr);
      // Only a failure that did not come from an ERR answer, such as a closed channel, stops the
      // run; an option the program rejects is skipped.
      if (r.answer == Reply::Answer::kFailed && r.detail.rfind("ERR", 0) != 0) return r;
    }
    const Reply timeout = Exchange(session, "SETTIMEOUT " + std::to_string(timeout_seconds_), brief, nullptr);
    if (timeout.answer == Reply::Answer::kFailed && timeout.detail.rfind("ERR", 0) != 0) return timeout;
    const std::pair<const char*, const std::string*> texts[] = {
        {"SETTITLE", &dialog.title}, {"SETDESC", &dialog.description}, {"SETPROMPT", &dialog.prompt},
        {"SETOK", &dialog.ok},       {"SETCANCEL", &dialog.cancel},    {"SETERROR", &dialog.error},
    };
    for (const auto& [keyword, text] : texts) {
      // Empty texts are not sent, leaving the program's own wording.
      if (text->empty()) continue;
      const Reply r = Exchange(session, assuan::Command(keyword, *text), brief, nullptr);
      // Any answer other than OK ends the run; a reply that is not a failure becomes one naming
      // the command, for example "SETERROR".
      if (r.answer != Reply::Answer::kYes) return r.answer == Reply::Answer::kFailed ? r : Failed(keyword);
    }
    SecretText typed;
    // The PIN is gathered in a local buffer and reaches the caller's only when the command ended
    // with OK, so a cancelled or failed entry leaves `pin` untouched.
    Reply reply = Exchange(session, command, answer, pin != nullptr ? &typed : nullptr);
    if (reply.answer == Reply::Answer::kYes && pin != nullptr) {
      pin->Clear();
      if (!pin->Append(typed.c_str(), typed.size())) reply = Failed(kPinTooLong);
    }
    // BYE is skipped after a timeout; in either case the socket is closed and the program reaped.
    if (reply.answer != Reply::Answer::kTimeout) (void)session.WriteLine("BYE");
    session.CloseSocket();
    session.Reap();
    return reply;
  }

  std::string program_;
  std::string tty_;
  int timeout_seconds_;
};

}  // namespace

std::unique_ptr<Prompter> OpenPrompter(const PrompterSettings& settings, std::string& why_not) {
  // An empty program setting leaves nothing to start.
  if (settings.program.empty()) {
    why_not = "программа запроса не задана (параметр pinentry)";
    return nullptr;
  }
  const bool display = GraphicalSession();
  std::string tty = TerminalName();
  // With neither a display nor a terminal, no pinentry variant has anywhere to draw, so no
  // prompter is made.
  if (!display && tty.empty()) {
    why_not = "нет ни графического сеанса (DISPLAY, WAYLAND_DISPLAY), ни терминала";
    return nullptr;
  }
  // The terminal name is kept even in a graphical session and is sent as OPTION ttyname.
  return std::make_unique<Pinentry>(ChoosePinentry(settings.program, display), std::move(tty),
                                    settings.timeout_seconds);
}

bool GraphicalSession() { return NonEmpty(std::getenv("DISPLAY")) || NonEmpty(std::getenv("WAYLAND_DISPLAY")); }

std::string FindProgram(const std::string& name) {
  if (name.empty()) return {};
  // A name with a slash is taken as a path and only checked for being executable.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  // PATH is split on ':', and an empty entry means the current directory; with PATH unset or empty
  // a default list is searched. For PATH "/usr/bin::/bin" and name x, "/usr/bin/x", "./x" and
  // "/bin/x" are tried in turn, and the first executable one is returned.
  std::stringstream folders(NonEmpty(path) ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string ChoosePinentry(const std::string& configured, bool graphical_session) {
  // Only the default name in a graphical session is replaced; an explicitly named program, or any
  // setting without a graphical session, stays as given.
  if (configured != "pinentry" || !graphical_session) return configured;
  // The system's choice stays when it is graphical itself (an alternative such as
  // /usr/bin/pinentry -> pinentry-qt).
  const std::string system = FindProgram(configured);
  if (!system.empty()) {
    std::error_code ec;
    // Symlinks are followed to the real file, so a system alternative that points at a graphical
    // variant is recognised by that file's name.
    const std::string target = std::filesystem::canonical(system, ec).filename().string();
    if (!ec) {
      for (const char* graphical : kGraphicalPinentries) {
        if (target == graphical) return configured;
      }
    }
  }
  // Otherwise the first installed entry of kGraphicalPinentries, in list order, is used; if none
  // is installed, the configured name stays.
  for (const char* graphical : kGraphicalPinentries) {
    if (!FindProgram(graphical).empty()) return graphical;
  }
  return configured;
}

bool TerminalOnlyFlavor(std::string_view flavor) {
  // Only the part after the last ':' counts: "curses" and "x:tty" give true, "gnome3" gives false.
  const std::string_view last = flavor.substr(flavor.rfind(':') == std::string_view::npos ? 0 : flavor.rfind(':') + 1);
  return last == "curses" || last == "tty";
}

PinentryProbe ProbePinentry(const std::string& program) {
  PinentryProbe probe;
  Session session;
  // Detached, the probe sees the program as a browser-started service would, without a terminal or
  // GPG_TTY.
  if (!session.Start(program, probe.error, true)) {
    // A missing program is reported plainly instead of by the spawn error.
    if (FindProgram(program).empty()) probe.error = "it is not found";
    return probe;
  }
  // One 15-second deadline covers the greeting and the whole GETINFO answer.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  std::string_view line;
  if (session.ReadLine(line, deadline) != Session::Read::kLine ||
      assuan::ParseResponse(line).kind != assuan::Response::Kind::kOk) {
    probe.error = "it does not answer in the Assuan protocol";
    return probe;
  }
  if (!session.WriteLine("GETINFO flavor")) {
    probe.error = "it ended at once";
    return probe;
  }
  // Status, comment and any other lines before the ending OK or ERR are skipped.
  for (;;) {
    if (session.ReadLine(line, deadline) != Session::Read::kLine) {
      probe.error = "it does not answer in the Assuan protocol";
      return probe;
    }
    const assuan::Response response = assuan::ParseResponse(line);
    if (response.kind == assuan::Response::Kind::kData) {
      std::string flavor;
      // A flavor that does not unescape or is longer than 100 bytes is left empty.
      if (assuan::Unescape(response.rest, flavor) && flavor.size() <= 100) probe.flavor = flavor;
    } else if (response.kind == assuan::Response::Kind::kOk || response.kind == assuan::Response::Kind::kError) {
      break;  // an older program does not know GETINFO flavor: it says nothing about itself
    }
  }
  // The program counts as speaking the protocol once it has greeted and ended the GETINFO answer,
  // with or without a flavor.
  probe.speaks = true;
  (void)session.WriteLine("BYE");
  session.CloseSocket();
  session.Reap();
  return probe;
}

}  // namespace sb::consent
