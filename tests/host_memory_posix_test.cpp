// The host's memory over a long session: a context that signs 100,000 times, with the four option
// parameters set before every signature, documents now and then, some of them large, and refused
// requests among them, stays flat. Measured from /proc while the host runs.

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process/child_process.h"
#include "protocol/frame.h"
#include "testing/emulator_registration.h"
#include "testing/temp_dir.h"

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
    sb::process::ChildOptions options;
    // Under AddressSanitizer freed blocks are held back before reuse; that would show as growth.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment = {{"XDG_CONFIG_HOME", config},
                           {"HOME", config},
                           {"ASAN_OPTIONS", (asan != nullptr ? std::string(asan) + ":" : "") + "quarantine_size_mb=0"}};
    std::string error;
    if (!child_.Start({SB_HOST_PATH}, options, error)) throw std::runtime_error(error);
  }
  ~Host() { child_.Kill(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  pid_t pid() const { return static_cast<pid_t>(child_.id()); }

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
        sb::protocol::AppendFrame(batch, request(i));
        if (batch.size() < (1u << 20) && i + 1 < count) continue;
        if (!child_.Write(batch.data(), batch.size())) return;
        batch.clear();
      }
    });
    int succeeded = 0;
    for (int i = 0; i < count; ++i) {
      unsigned char prefix[sb::protocol::kPrefixSize];
      if (child_.Read(prefix, sizeof prefix) != sizeof prefix) break;
      std::string text(sb::protocol::DecodeLength(prefix), '\0');
      if (child_.Read(text.data(), text.size()) != text.size()) break;
      if (text.find("\"result\":0") != std::string::npos) ++succeeded;
    }
    writer.join();
    return succeeded;
  }

  int Finish() {
    child_.CloseInput();
    std::string description;
    return child_.Wait(description);
  }

 private:
  sb::process::ChildProcess child_;
};

TEST(HostMemory, FlatOverAHundredThousandSignatures) {
  sb::test::TempDir config;
  sb::test::UseRegistryRoot(config.path());
  Json::Value settings(Json::objectValue);
  settings["script"] = Json::Value(Json::objectValue);  // every call succeeds; no journal
  ASSERT_TRUE(sb::test::RegisterEmulator(SB_EMULATOR_LIBRARY, kServiceProgId,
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
