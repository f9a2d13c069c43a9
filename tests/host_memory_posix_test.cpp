// The host's memory over a long session: a context that signs 100,000 times, with the four option
// parameters set before every signature, documents now and then, some of them large, and refused
// requests among them, stays flat. Measured from /proc while the host runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "services/emulator/emulator_test_support.h"
#include "tests/support/host_process.h"

extern char** environ;

namespace {

constexpr char kServiceProgId[] = "TarvServiceLibrary.TarvService";

// The resident set of process `pid` in KiB, from /proc.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The host as a child with its standard input and output on pipes, fed and read in batches.
class Host {
 public:
  explicit Host(const std::string& config) {
    int in_pipe[2];
    int out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<std::string> vars = {"XDG_CONFIG_HOME=" + config, "HOME=" + config};
    // Under AddressSanitizer freed blocks are held back before reuse; that would show as growth.
    const char* asan = std::getenv("ASAN_OPTIONS");
    vars.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                   "quarantine_size_mb=0");
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.rfind("XDG_CONFIG_HOME=", 0) != 0 && entry.rfind("HOME=", 0) != 0 &&
          entry.rfind("ASAN_OPTIONS=", 0) != 0) {
        vars.push_back(entry);
      }
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = SB_HOST_PATH;
    char* argv[] = {path.data(), nullptr};
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn");
    in_ = in_pipe[1];
    out_ = out_pipe[0];
  }
  ~Host() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `count` copies of `request` and reads as many replies; returns how many succeeded.
  int Exchange(const std::string& request, int count) {
    return Exchange([&](int) -> const std::string& { return request; }, count);
  }

  // Sends the requests request(0) ... request(count - 1) and reads as many replies; returns how
  // many succeeded.
  int Exchange(const std::function<const std::string&(int)>& request, int count) {
    std::thread writer([&] {
      std::string batch;
      for (int i = 0; i < count; ++i) {
        batch += sb::test::Frame(request(i));
        if (batch.size() < (1u << 20) && i + 1 < count) continue;
        for (std::size_t done = 0; done < batch.size();) {
          const ssize_t n = write(in_, batch.data() + done, batch.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          done += static_cast<std::size_t>(n);
        }
        batch.clear();
      }
    });
    int succeeded = 0;
    for (int i = 0; i < count; ++i) {
      std::string length(4, '\0');
      if (!ReadExactly(length)) break;
      std::uint32_t n = 0;
      for (int b = 0; b < 4; ++b) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(length[b])) << (8 * b);
      std::string text(n, '\0');
      if (!ReadExactly(text)) break;
      if (text.find("\"result\":0") != std::string::npos) ++succeeded;
    }
    writer.join();
    return succeeded;
  }

  int Finish() {
    close(in_);
    in_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  bool ReadExactly(std::string& buffer) {
    for (std::size_t have = 0; have < buffer.size();) {
      const ssize_t n = read(out_, buffer.data() + have, buffer.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

TEST(HostMemory, FlatOverAHundredThousandSignatures) {
  sb::test::TempDir config;
  sb::emulator::test::UseRegistryRoot(config.path());
  Json::Value settings(Json::objectValue);
  settings["script"] = Json::Value(Json::objectValue);  // every call succeeds; no journal
  ASSERT_TRUE(sb::emulator::test::RegisterEmulator(SB_EMULATOR_LIBRARY, kServiceProgId,
                                                   "{6C0D0E3F-41A2-4B5C-9D8E-7F6A5B4C3D2E}", settings));
  Host host(config.path());
  // Hash signatures whose title changes now and then; every 50th request a small document, every
  // 50th a text with a zero character (refused), every 5000th a document of 2 MiB (a frame of its
  // own memory, whose document is kept where it was read and given back as it is converted).
  std::vector<std::string> hashes;
  for (int title = 0; title < 7; ++title) {
    hashes.push_back(R"({"id":2,"context":"c","method":"SignHashDocument","data":{"hash":"aGFzaA==","options":{"documentTitle":"Договор поставки №)" +
                     std::to_string(title) +
                     R"(","ownerCertificateName":"Иванов Иван Иванович","ownerCertificatePosition":"Генеральный директор"}}})");
  }
  const std::string small_document =
      R"({"id":3,"context":"c","method":"SignDocument","data":{"doc":"QUJD","options":{"mimeType":"application/pdf"}}})";
  const std::string refused = R"({"id":4,"context":"c","method":"SignHashDocument","data":{"hash":"a\u0000b"}})";
  const std::string large_document =
      R"({"id":5,"context":"c","method":"SignDocument","data":{"doc":")" + std::string(2u << 20, 'Q') + R"("}})";
  const auto request = [&](int i) -> const std::string& {
    if (i % 5000 == 4999) return large_document;
    if (i % 50 == 48) return small_document;
    if (i % 50 == 49) return refused;
    return hashes[(i / 10) % hashes.size()];
  };
  const int refused_count = 100000 / 50 - 100000 / 5000;
  ASSERT_EQ(host.Exchange(R"({"id":1,"context":"c","method":"CreateBinaryBase64CryptoContext"})", 1), 1);
  ASSERT_EQ(host.Exchange(request, 5000), 5000 - 5000 / 50 + 1);  // everything that is made once is made
  const long before = ResidentKiB(host.pid());
  ASSERT_EQ(host.Exchange(request, 100000), 100000 - refused_count);
  const long after = ResidentKiB(host.pid());
  ASSERT_GT(before, 0);
  // Four parameters kept per request would be tens of MiB here.
  EXPECT_LT(after - before, 8 * 1024) << "resident set grew from " << before << " KiB to " << after << " KiB";
  ASSERT_EQ(host.Exchange(R"({"id":3,"context":"c","method":"CloseCryptoContext"})", 1), 1);
  EXPECT_EQ(host.Finish(), 0);
}

}  // namespace
