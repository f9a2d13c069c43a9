/*
 * Runs a child with all three standard streams on pipes, in a process group of its own, and
 * optionally in another folder. One thread does all the work: a poll loop reads both outputs and
 * writes the input without blocking, until both outputs reach end of file or the deadline passes.
 * It then waits for the child without blocking until the same deadline, kills the whole group on a
 * time-out with a test failure, and finally reaps the child for its exit code. TempDir makes its
 * folder with mkdtemp and removes it recursively.
 */
#include "tests/support/host_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace sb::test {
namespace {

void Check(bool ok, const char* what) {
  // Reads errno, so it must follow the failing call at once or come after errno is set by hand.
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env, const RunOptions& options) {
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipes out of the child except for the copies put on 0, 1 and 2.
  Check(pipe2(in_pipe, O_CLOEXEC) == 0, "pipe");
  Check(pipe2(out_pipe, O_CLOEXEC) == 0, "pipe");
  Check(pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // A group of its own, so that a time-out ends the program together with what it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own process id its group id, which kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : env) {
    if (value.empty()) {
      vars.erase(key);
    } else {
      vars[key] = value;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : vars) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Copied because the argument vector needs non-const char pointers.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int spawned = posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Without these closes the parent would keep write ends open and never read end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // posix_spawn returns its error instead of setting errno, so it is copied there for Check.
    errno = spawned;
    Check(false, "posix_spawn");
  }

  // A process that stops reading closes its end; writing then fails with EPIPE, not a signal.
  signal(SIGPIPE, SIG_IGN);
  // Non-blocking, so a large input never stalls the loop while the child waits for its outputs to
  // be read.
  fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);

  ProcessResult result;
  // Slots: standard output, standard error, standard input.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  std::size_t written = 0;
  const auto close_slot = [&fds](int i) {
    close(fds[i].fd);
    fds[i].fd = -1;
  };
  // With no input the child sees end of file at once.
  if (input.empty()) close_slot(2);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buffer[65536];
  // poll skips slots whose fd is -1, so closed slots stay in the array.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    const int ready = poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP without data makes read return 0, which closes the slot.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_slot(i);
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // EAGAIN keeps the slot for the next round; EPIPE from a child that closed its input closes
      // it, as does a complete write.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) close_slot(2);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i].fd >= 0) close_slot(i);
  }
  // The outputs are closed; the process may still be running (it closed them itself).
  int status = 0;
  pid_t ended = 0;
  // Checks every 10 ms, since the child may have closed its outputs but still run.
  while (!result.timed_out && (ended = waitpid(pid, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
    } else {
      poll(nullptr, 0, 10);
    }
  }
  if (result.timed_out) {
    // A negative pid sends the signal to the whole group.
    kill(-pid, SIGKILL);
    ADD_FAILURE() << argv[0] << " still ran after " << options.timeout.count() << " s and was killed";
  }
  // Skipped when the WNOHANG wait already reaped the child; otherwise blocks, retrying on EINTR.
  while (ended != pid && (ended = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sb-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place and creates the folder, so pattern then holds the path.
  Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace sb::test
