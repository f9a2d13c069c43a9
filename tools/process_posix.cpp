/*
 * Runs a child through posix_spawn with two pipes as its standard input and output, keeping the
 * pid and the parent's pipe ends in a heap Handles record. Write, Read, CloseInput and Wait do
 * nothing useful until Start has succeeded. Wait closes both pipes and reaps the child, and the
 * destructor reaps it when Wait never ran. Also supplies the program's arguments, its folder and
 * an executable check.
 */
#include "tools/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace sb::tools {

// Exists only after a successful Start; `waited` keeps the destructor from reaping the pid a
// second time.
struct ChildProcess::Handles {
  pid_t pid = -1;
  int input = -1;   // the child's standard input, written by us
  int output = -1;  // the child's standard output, read by us
  bool waited = false;
};

namespace {

// Marks the descriptor as -1 after closing, so repeated calls are harmless.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (handles_ == nullptr) return;
  CloseFd(handles_->input);
  CloseFd(handles_->output);
  if (handles_->pid > 0 && !handles_->waited) {
    int status = 0;
    // Retries only when a signal interrupts the wait; other failures are ignored here.
    while (::waitpid(handles_->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  delete handles_;
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  if (handles_ != nullptr) {
    error = "a process was already started";
    return false;
  }
  // A child that stops reading must not end this process through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the child except the two that dup2 places on descriptors
  // 0 and 1, so the child holds no copy of its input's write end and can see end of input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

  // argv has to start with the program name and end with a null; its pointers refer into
  // argv_strings, which lives until the spawn is done.
  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno, and uses the program path as
  // given, without a PATH search.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The child's ends are closed in the parent in every case, so end of output arrives once the
  // child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    error = "cannot start " + program + ": " + std::strerror(rc);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return false;
  }
  handles_ = new Handles{pid, in_pipe[1], out_pipe[0], false};
  return true;
}

bool ChildProcess::Write(const void* data, std::size_t size) {
  if (handles_ == nullptr || handles_->input < 0) return false;
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // write may take fewer bytes than asked; the loop resumes after the part written.
    const ssize_t n = ::write(handles_->input, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t ChildProcess::Read(void* data, std::size_t size) {
  if (handles_ == nullptr || handles_->output < 0) return 0;
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // A short read does not stop the loop: only end of file (0) or an error other than EINTR does,
    // so less than `size` means the output ended or failed.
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

void ChildProcess::CloseInput() {
  if (handles_ != nullptr) CloseFd(handles_->input);
}

int ChildProcess::Wait(std::string& description) {
  if (handles_ == nullptr || handles_->pid <= 0) {
    description = "no process was started";
    return -1;
  }
  // Nothing more is read: a child still writing sees a closed pipe instead of blocking the wait.
  CloseFd(handles_->input);
  CloseFd(handles_->output);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(handles_->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  handles_->waited = true;
  if (r < 0) {
    description = std::string("cannot wait for the process: ") + std::strerror(errno);
    return -1;
  }
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    description = ExitDescription(static_cast<std::uint32_t>(code), 8);
    return code;
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    description = "was ended by signal " + std::to_string(sig) + (name != nullptr ? std::string(" (") + name + ")" : "");
    // A child killed by signal 9 returns 137.
    return 128 + sig;
  }
  description = "ended in an unknown way";
  return -1;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string ExecutableDirectory() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path().string();
}

bool IsExecutable(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace sb::tools
