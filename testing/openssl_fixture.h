// What the tests of the default signing service (services/openssl) share: files, shell commands
// and encodings, COM texts, and a workspace with the test keys in which the service is registered
// and made.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "com/com.h"
#include "service_api/sign_service.h"

namespace sb::test {

// Runs `command` with the shell in `folder`, its output appended to `folder`/`log`; the command's
// exit code, or -1 when it did not exit.
int Shell(const std::filesystem::path& folder, const std::string& command, const char* log = "log.txt");

std::string ReadFile(const std::filesystem::path& path);
// Replaces the file with `data`; readable and writable by its owner only unless `perms` says else.
void WriteFile(const std::filesystem::path& path, const std::string& data,
               std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);

std::string Base64(const std::string& bytes);
// Whitespace in `text` is passed over.
std::string Unbase64(std::string text);
std::string Sha256(const std::string& data);
// Lower-case hex digits.
std::string Hex(const std::string& bytes);

// `text` with the first `from` in it replaced by `to`.
std::string Replace(std::string text, const std::string& from, const std::string& to);

// Texts as the host hands them to the service (UTF-16 from UTF-8) and back.
_bstr_t U(const std::string& utf8);
std::string Utf8(const _bstr_t& text);

// The description of the COM error that `call` raises; a test failure when it raises none or one
// with a success code.
std::string FailureOf(const std::function<void()>& call, const std::string& what);

// One test program's workspace for the default service: a folder below the system's temporary
// folder with the test keys (testing/test_keys.h), the user's configuration and state folders
// inside it (XDG_CONFIG_HOME and XDG_STATE_HOME point there), the service library's class
// identifier, and the process in the COM multithreaded apartment.
class ServiceWorkspace {
 public:
  // Fails the current test when the workspace cannot be made. The folder is named `prefix`-<pid>;
  // `library` is the service's library.
  void SetUp(const std::string& prefix, const std::string& library);
  // Leaves the apartment and removes the folder, unless SB_KEEP_TEST_DIR is set.
  void TearDown();

  const std::filesystem::path& dir() const { return dir_; }

  // The service's component registry entry with `settings` (a JSON object text), as the host and
  // CoCreateInstance find it.
  void Register(const std::string& settings) const;
  // Register, then a new service object as the host makes it (CoCreateInstance, OleRun); null and a
  // failed test when it cannot be made.
  ISignServicePtr CreateService(const std::string& settings) const;

 private:
  std::filesystem::path dir_;
  std::string library_;
  std::string clsid_;
};

}  // namespace sb::test
