/*
 * Helpers shared by the default service's tests, and the workspace they run it in. SetUp must come
 * first: it makes the folder, points the XDG variables at it, loads the service library to read
 * its class identifier, copies the test keys and enters the COM apartment. Register and
 * CreateService then write the component entry that CLSIDFromProgID and CoCreateInstance resolve.
 * TearDown leaves the apartment and deletes the folder.
 */
#include "testing/openssl_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "com/bstr_util.h"
#include "platform/text_conversion.h"
#include "testing/test_keys.h"

namespace fs = std::filesystem;

namespace sb::test {

int Shell(const fs::path& folder, const std::string& command, const char* log) {
  const int status =
      std::system(("cd '" + folder.string() + "' && (" + command + ") >>" + log + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& data, fs::perms perms) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, perms);
}

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes, plus a closing NUL,
  // so 5 bytes need 4*2+1 = 9; the resize keeps the 8 characters it reports.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Unbase64(std::string text) {
  // Removed first so that wrapped text decodes as a single block.
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A negative result from invalid input gives an empty string.
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!out.empty() && text.size() >= 1 && text.back() == '=') out.pop_back();
  if (!out.empty() && text.size() >= 2 && text[text.size() - 2] == '=') out.pop_back();
  return out;
}

std::string Sha256(const std::string& data) {
  // A SHA-256 digest is 32 bytes; n receives the length actually written.
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Hex(const std::string& bytes) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The high nibble comes first: byte 0xAB gives "ab".
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced; text without `from` comes back unchanged.
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

_bstr_t U(const std::string& utf8) { return sb::com::MakeBstr(sb::platform::WideFromUtf8(utf8)); }

std::string Utf8(const _bstr_t& text) { return sb::platform::Utf8FromWide(sb::com::WideFromBstr(text)); }

std::string FailureOf(const std::function<void()>& call, const std::string& what) {
  try {
    call();
  } catch (const _com_error& e) {
    // A _com_error that carries a success code fails the test, but its description is still
    // returned.
    EXPECT_TRUE(FAILED(e.Error())) << what;
    return Utf8(e.Description());
  }
  ADD_FAILURE() << what << ": no error";
  return {};
}

void ServiceWorkspace::SetUp(const std::string& prefix, const std::string& library) {
  // The process id keeps the folders of test programs that run at the same time apart.
  dir_ = fs::temp_directory_path() / (prefix + "-" + std::to_string(getpid()));
  library_ = library;
  fs::create_directories(dir_ / "config" / "signbridge" / "components");
  // Set before the apartment is entered and the service is made, so the service finds its
  // configuration and state below the workspace.
  setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  void* loaded = dlopen(library.c_str(), RTLD_NOW);
  // Each ASSERT here returns from SetUp at the first failure, and the later steps are not done.
  ASSERT_NE(loaded, nullptr) << dlerror();
  auto clsid = reinterpret_cast<const char* (*)()>(dlsym(loaded, "SignbridgeComponentClsid"));
  ASSERT_NE(clsid, nullptr);
  // The library reports its own class identifier, which Register writes into the component entry.
  clsid_ = clsid();
  std::string error;
  ASSERT_TRUE(CopyTestKeys(dir_, error)) << error;
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
}

void ServiceWorkspace::TearDown() {
  // Leaves the apartment before the folder is removed, the reverse of SetUp's order.
  CoUninitialize();
  if (std::getenv("SB_KEEP_TEST_DIR") == nullptr) fs::remove_all(dir_);
}

void ServiceWorkspace::Register(const std::string& settings) const {
  // settings is inserted as it stands, so it must be JSON object text; the file is named after the
  // program identifier that CreateService looks up.
  WriteFile(dir_ / "config" / "signbridge" / "components" / "TarvServiceLibrary.TarvService.json",
            "{\"progId\": \"TarvServiceLibrary.TarvService\", \"clsid\": \"" + clsid_ + "\", \"library\": \"" +
                library_ + "\", \"settings\": " + settings + "}");
}

ISignServicePtr ServiceWorkspace::CreateService(const std::string& settings) const {
  Register(settings);
  CLSID clsid{};
  // Resolves the identifier through the entry that Register has just written.
  EXPECT_EQ(CLSIDFromProgID(u"TarvServiceLibrary.TarvService", &clsid), S_OK);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IUnknown), reinterpret_cast<void**>(&unknown)), S_OK);
  ISignServicePtr service;
  if (unknown != nullptr) {
    EXPECT_EQ(OleRun(unknown), S_OK);
    // service takes its own reference through QueryInterface, so releasing the IUnknown leaves the
    // object alive; a failed query leaves service null.
    unknown->QueryInterface(__uuidof(ISignService), reinterpret_cast<void**>(&service));
    unknown->Release();
  }
  return service;
}

}  // namespace sb::test
