/*
 * POSIX ChildProcess built on posix_spawn. Start makes two or three pipes, has the child's ends
 * copied onto descriptors 0, 1 and 2, and keeps this process's ends in Handles. Write, Read,
 * ReadSome and Collect work on those descriptors and mark each one closed with -1. WaitUntil
 * closes them all, reaps the child with waitpid and stores the exit code and words, so later waits
 * repeat them. The destructor reaps a child that was never waited for.
 */
#include "process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The process environment: passed unchanged to a child when no changes are asked, and read by
// CurrentEnvironment.
extern char** environ;

namespace sb::process {

// A descriptor of -1 is closed or was never opened; every method tests for it before use.
struct ChildProcess::Handles {
  pid_t pid = -1;
  int input = -1;   // the child's standard input, written by us
  int output = -1;  // the child's standard output, read by us
  int error = -1;   // the child's standard error when captured, read by us
  bool own_group = false;
  // Set once waitpid has reaped the child or failed; from then on Kill does nothing and WaitUntil
  // returns the stored result.
  bool waited = false;
  int exit_code = -1;            // once waited for
  std::string exit_description;  // once waited for
};

namespace {

// Setting fd to -1 makes a second call do nothing, so Collect, WaitUntil and the destructor may
// all close the same fields.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends of a pipe, closed unless taken.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseFd(read);
    CloseFd(write);
  }
  bool Open(std::string& error) {
    int ends[2];
    // O_CLOEXEC keeps both ends out of any child; the dup2 file actions clear that flag on the
    // copies made at 0, 1 and 2, so the child keeps only those.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      error = std::string("cannot create a pipe: ") + std::strerror(errno);
      return false;
    }
    read = ends[0];
    write = ends[1];
    return true;
  }
  // Hands an end over, so the destructor no longer closes it.
  int Take(int& end) {
    const int fd = end;
    end = -1;
    return fd;
  }
};

int MillisecondsUntil(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped to 0..1000, so poll never gets a negative (endless) timeout and wakes at least once a
  // second to look at the clock: a deadline 2.5 s away gives 1000, one already past gives 0.
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
}

// The exit code and its words from a status of waitpid.
int ExitCode(int status, std::string& description) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    description = ExitDescription(static_cast<std::uint32_t>(code), 8);
    return code;
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    // strsignal may give null; then only the number is said.
    description = "was ended by signal " + std::to_string(sig) + (name != nullptr ? std::string(" (") + name + ")" : "");
    return 128 + sig;
  }
  // Neither a normal exit nor a signal: reported like a child that cannot be waited for.
  description = "ended in an unknown way";
  return -1;
}

}  // namespace

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    // Entries without '=' are skipped; a name that repeats keeps its last value.
    if (eq != std::string::npos) variables[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return variables;
}

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  if (handles_ == nullptr) return;
  CloseFd(handles_->input);
  CloseFd(handles_->output);
  CloseFd(handles_->error);
  // Blocks until the child ends; retrying on EINTR keeps a signal from leaving the child unreaped.
  if (handles_->pid > 0 && !handles_->waited) {
    int status = 0;
    while (::waitpid(handles_->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options, std::string& error) {
  if (!MayStart(argv, error)) return false;
  // A child that stops reading must not end this process through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  // A failure leaves the pipes already opened to the Pipe destructors, which close them.
  if (!in.Open(error) || !out.Open(error) || (options.capture_error && !err.Open(error))) return false;
  if (options.output_closed) CloseFd(out.read);  // nobody will read

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without O_CLOEXEC on the originals the child would also hold the write end of its own input
  // and never see that input end.
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  if (options.capture_error) posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
  // The child starts with the default action for SIGPIPE, whatever this process set; with
  // `own_group` it leads a group of its own, so that Kill ends it together with what it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's group id equal to its own pid, which is why Kill can signal -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  // Copied because posix_spawn wants non-const char*; argp points into these copies, so they must
  // outlive the spawn call.
  std::vector<std::string> arguments = argv;
  std::vector<char*> argp;
  for (auto& a : arguments) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> variables;
  std::vector<char*> envp;
  // Only with changes is a new block built; otherwise the child gets environ as it is.
  if (!options.environment.empty()) {
    variables = ChangedEnvironment(options.environment);
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
  }
  char** const env = options.environment.empty() ? environ : envp.data();

  pid_t pid = -1;
  // A name with a slash is a path either way, so only a bare name is looked for in PATH, and only
  // when asked.
  const bool search = options.search_path && argv[0].find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), env)
                        : ::posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  // Only this process's ends are taken; the child's ends stay in the Pipes and close when Start
  // returns, so the outputs end when the child and what it started have closed them.
  handles_ = std::make_unique<Handles>(Handles{pid, in.Take(in.write), out.Take(out.read), err.Take(err.read),
                                                options.own_group, false, -1, {}});
  return true;
}

bool ChildProcess::Write(const void* data, std::size_t size) {
  if (handles_ == nullptr || handles_->input < 0) return false;
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // With SIGPIPE ignored, a child that closed its input makes write fail (EPIPE) and Write
    // returns false.
    const ssize_t n = ::write(handles_->input, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    // A short write only moves on: the loop repeats until every byte is out.
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t ChildProcess::Read(void* data, std::size_t size) {
  if (handles_ == nullptr || handles_->output < 0) return 0;
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // Keeps reading until `size` bytes or the end of output (0); an error other than EINTR ends
    // the loop with what was read so far.
    const ssize_t n = ::read(handles_->output, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t ChildProcess::ReadSome(void* data, std::size_t size, Deadline deadline) {
  if (handles_ == nullptr || handles_->output < 0) return 0;
  for (;;) {
    pollfd p{handles_->output, POLLIN, 0};
    // poll gets at most a second, so the deadline is checked again after each wake.
    const int ready = ::poll(&p, 1, MillisecondsUntil(deadline));
    // EINTR falls through to the deadline check and another poll.
    if (ready < 0 && errno != EINTR) return 0;
    if (ready > 0) {
      const ssize_t n = ::read(handles_->output, data, size);
      if (n < 0 && errno == EINTR) continue;
      // A hang-up with no data makes read return 0, so the end of output and a timeout both give
      // 0.
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

void ChildProcess::CloseInput() {
  if (handles_ != nullptr) CloseFd(handles_->input);
}

bool ChildProcess::Collect(std::string_view input, std::string& out, std::string* err, Deadline deadline) {
  if (handles_ == nullptr) return true;
  // Non-blocking, so a large write takes only what fits and cannot stall while the child waits for
  // its output to be read; the rest goes out on later rounds.
  if (handles_->input >= 0) ::fcntl(handles_->input, F_SETFL, ::fcntl(handles_->input, F_GETFL) | O_NONBLOCK);
  // Slots: standard output, standard error, standard input.
  pollfd fds[3] = {{handles_->output, POLLIN, 0}, {handles_->error, POLLIN, 0}, {handles_->input, POLLOUT, 0}};
  // owners lets close_slot reset the Handles field too, so later calls see the descriptor closed.
  int* owners[3] = {&handles_->output, &handles_->error, &handles_->input};
  std::string ignored;
  // Without a caller's string, captured standard error is still read (into `ignored`), so the
  // child never blocks on a full error pipe.
  std::string* sinks[2] = {&out, err != nullptr ? err : &ignored};
  const auto close_slot = [&](int i) {
    CloseFd(*owners[i]);
    // poll skips slots with a negative fd, including an error slot never opened.
    fds[i].fd = -1;
  };
  // Nothing to write: the child sees the end of its input at once.
  if (input.empty()) close_slot(2);
  std::size_t written = 0;
  bool in_time = true;
  char buffer[65536];
  // Only the outputs keep the loop going; input not yet written when both end is given up.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      in_time = false;
      break;
    }
    const int ready = ::poll(fds, 3, MillisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) break;
    // A timeout or EINTR goes back to the deadline check.
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP or POLLERR without data still leads to read, whose 0 or error closes the slot.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_slot(i);
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // EAGAIN only means the pipe is full for now; any other error, such as EPIPE from a child
      // that stopped reading, gives up the input. Closing it once all is written lets the child
      // see the end of its input.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) close_slot(2);
    }
  }
  for (int i = 0; i < 3; ++i) close_slot(i);
  // Kill only sends SIGKILL; the child is reaped by a later wait or the destructor.
  if (!in_time) Kill();
  return in_time;
}

std::optional<int> ChildProcess::WaitUntil(Deadline deadline, std::string& description) {
  // Nothing to wait for gives -1, not an empty optional.
  if (handles_ == nullptr || handles_->pid <= 0) {
    description = "no process was started";
    return -1;
  }
  // Nothing more is read: a child still writing sees a closed pipe instead of blocking the wait.
  CloseFd(handles_->input);
  CloseFd(handles_->output);
  CloseFd(handles_->error);
  while (!handles_->waited) {
    int status = 0;
    // Deadline::max() blocks in waitpid; any other deadline asks with WNOHANG and sleeps between
    // tries.
    const pid_t r = ::waitpid(handles_->pid, &status, deadline == Deadline::max() ? 0 : WNOHANG);
    if (r == handles_->pid) {
      handles_->waited = true;
      handles_->exit_code = ExitCode(status, handles_->exit_description);
    } else if (r < 0 && errno != EINTR) {
      handles_->waited = true;
      handles_->exit_description = std::string("cannot wait for the process: ") + std::strerror(errno);
    } else if (r == 0) {
      // poll with no descriptors only sleeps, here for at most 10 ms.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::poll(nullptr, 0, std::min(MillisecondsUntil(deadline), 10));
    }
  }
  description = handles_->exit_description;
  return handles_->exit_code;
}

void ChildProcess::Kill() {
  // Does nothing once the child is reaped, as its pid may then name another process; with
  // own_group, -pid signals the whole group.
  if (handles_ == nullptr || handles_->pid <= 0 || handles_->waited) return;
  ::kill(handles_->own_group ? -handles_->pid : handles_->pid, SIGKILL);
}

std::uint32_t ChildProcess::id() const {
  return handles_ != nullptr && handles_->pid > 0 ? static_cast<std::uint32_t>(handles_->pid) : 0;
}

}  // namespace sb::process
