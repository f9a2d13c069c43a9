// The local time-stamping authority of tests/support/local_tsa.py, started for a test and
// stopped with it. It listens on 127.0.0.1 only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace sb::test {

class LocalTsa {
 public:
  // Starts the authority over `folder` (its certificates are made there when missing; see the
  // script for the names and the paths that choose its behaviour). Check ok().
  explicit LocalTsa(const std::filesystem::path& folder);
  // Closes the authority's input, on which it ends, and waits for it.
  ~LocalTsa();
  LocalTsa(const LocalTsa&) = delete;
  LocalTsa& operator=(const LocalTsa&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  // The certificates' folder.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
  std::string error_;
};

// A port on 127.0.0.1 where nothing answers while the object lives: bound, never listening, so a
// connection is refused at once.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string Url(const std::string& path) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace sb::test
