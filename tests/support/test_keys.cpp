/*
 * Keeps one set of test keys and certificates in a cache folder and copies it into each test's
 * folder. An exclusive file lock serializes the processes of the build tree; under it the set is
 * made again with the openssl tool unless a marker file younger than a day shows a complete set.
 * Making wipes the folder, writes the password, runs the openssl commands in order through the
 * shell and stops at the first failure.
 */
#include "tests/support/test_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace sb::test {

namespace {

constexpr auto kMaxAge = std::chrono::hours(24);

bool Run(const fs::path& dir, const std::string& command, std::string& error) {
  // Runs through the shell inside dir, appending both outputs to make.log; only a normal exit with
  // status 0 counts as success.
  const int status = std::system(("cd '" + dir.string() + "' && (" + command + ") >>make.log 2>&1").c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = "failed: " + command + " (see " + (dir / "make.log").string() + ")";
  return false;
}

bool Make(const fs::path& dir, std::string& error) {
  // Starts from an empty folder, so no file from an interrupted earlier run survives.
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::ofstream(dir / "pw.txt", std::ios::binary) << kTestKeyPassword << "\n";
  }
  // -CAcreateserial writes ca.srl on the first signing; later signings reuse and advance it.
  const std::string issue = " -CA ca.pem -CAkey ca.key -CAcreateserial -days 30";
  std::string commands[] = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Signbridge Test CA' "
      "-addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign",
      "openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj '/CN=signer/O=Тест'",
      "openssl x509 -req -in signer.csr -out signer.pem" + issue,
      "openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj '/CN=other/O=Тест'",
      "openssl x509 -req -in other.csr -out other.pem" + issue,
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.csr -subj /CN=ec",
      "openssl x509 -req -in ec.csr -out ec.pem" + issue,
      "openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 -passout file:pw.txt",
      "openssl pkey -in signer.key -aes256 -out signer-enc.key -passout file:pw.txt",
  };
  for (const std::string& command : commands) {
    if (!Run(dir, command, error)) return false;
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Every file made so far becomes 0600, CSRs and the log included.
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // Written last, so a set interrupted before here has no marker and is made again.
  std::ofstream(dir / "complete") << "made\n";
  return true;
}

bool Fresh(const fs::path& dir) {
  std::error_code ec;
  const auto made = fs::last_write_time(dir / "complete", ec);
  // A missing marker sets ec and so gives false.
  return !ec && fs::file_time_type::clock::now() - made < kMaxAge;
}

}  // namespace

bool CopyTestKeys(const fs::path& folder, std::string& error) {
  const fs::path cache = SB_TEST_KEYS_CACHE;
  fs::create_directories(cache.parent_path());
  // The lock file sits beside the cache folder, whose parent was just created.
  const int lock = open((cache.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    error = "cannot lock " + cache.string() + ".lock";
    if (lock >= 0) close(lock);
    return false;
  }
  // Make runs only when the set is not fresh, and leaves its reason in error.
  bool ok = Fresh(cache) || Make(cache, error);
  if (ok) {
    for (const char* name : {"ca.key", "ca.pem", "signer.key", "signer.pem", "other.key", "other.pem", "ec.key", "ec.pem",
                             "signer.p12", "signer-enc.key", "pw.txt", "ca.srl"}) {
      std::error_code ec;
      // Existing copies are overwritten; the first failure stops the loop.
      fs::copy_file(cache / name, folder / name, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        error = "cannot copy " + (cache / name).string() + ": " + ec.message();
        ok = false;
        break;
      }
    }
  }
  // Released only after the copy, so no other process remakes the set while it is copied.
  flock(lock, LOCK_UN);
  close(lock);
  return ok;
}

}  // namespace sb::test
