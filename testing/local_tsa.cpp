#include "testing/local_tsa.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace sb::test {

LocalTsa::LocalTsa(const std::filesystem::path& folder) : folder_(folder) {
  std::filesystem::create_directories(folder);
  process::ChildOptions options;
  options.search_path = true;
  if (!server_.Start({"python3", SB_LOCAL_TSA_SCRIPT, "serve", folder.string()}, options, error_)) {
    error_ = "cannot start python3";
    return;
  }
  // The first line is "port N"; making the certificates may take a while on a busy machine.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Reads until a whole line has arrived; one chunk may hold only part of it, e.g. "port 4" and
  // then "1234\n".
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buffer[256];
    const std::size_t n = server_.ReadSome(buffer, sizeof buffer, deadline);
    if (n == 0) break;
    line.append(buffer, n);
  }
  // atoi stops at the newline, so "port 41234\n" gives 41234; any other first line sets no port,
  // and error_ quotes the line.
  if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  if (port_ <= 0) error_ = "the local time-stamping authority did not start: " + line;
}

// The authority ends when its input closes.
LocalTsa::~LocalTsa() {
  std::string description;
  // Gives the child five seconds to exit by itself before it is killed.
  if (server_.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5), description)) return;
  server_.Kill();
  server_.Wait(description);
}

std::string LocalTsa::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A zero port lets bind choose a free one, which getsockname reads back; the socket never
  // listens, so connections to it are refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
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
