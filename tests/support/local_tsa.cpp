/*
 * Starts the python3 script as a child whose standard input and output are pipes, reads its first
 * output line to learn the port, and keeps the input's write end so the destructor can end the
 * script by closing it. Any failure leaves port_ at 0 and a reason in error_, so ok() is false.
 * RefusingPort binds a loopback socket to a port chosen by the system and never listens on it.
 */
#include "tests/support/local_tsa.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace sb::test {

LocalTsa::LocalTsa(const std::filesystem::path& folder) : folder_(folder) {
  std::filesystem::create_directories(folder);
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Copies, because the argument vector takes non-const char pointers.
  std::string script = SB_LOCAL_TSA_SCRIPT;
  std::string command = "serve";
  std::string where = folder.string();
  std::string python = "python3";
  char* argv[] = {python.data(), script.data(), command.data(), where.data(), nullptr};
  // posix_spawnp finds python3 through PATH; the child's standard error is the caller's.
  const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  // Kept even when the spawn failed, so the destructor closes it.
  input_ = in[1];
  if (spawned != 0) {
    pid_ = -1;
    close(out[0]);
    error_ = "cannot start python3";
    return;
  }
  // The first line is "port N"; making the certificates may take a while on a busy machine.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Reads until a newline, end of file or two minutes; each poll waits at most a second, so the
  // deadline is checked at least that often.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // A prefix test: "port 8123\n" gives 8123, anything else leaves port_ at 0.
  if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  if (port_ <= 0) error_ = "the local time-stamping authority did not start: " + line;
}

LocalTsa::~LocalTsa() {
  if (input_ >= 0) close(input_);
  if (pid_ <= 0) return;
  // Waits up to 100 × 50 ms, five seconds, for the script to exit after its input closed, then
  // kills and reaps it.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string LocalTsa::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 from the zeroed address lets the system choose one; getsockname reports which.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    // Stays 0 when any step fails.
    port_ = ntohs(address.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

std::string RefusingPort::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace sb::test
