// The signbridge tool and the host installed in a folder whose name the ANSI code page cannot
// always spell (as a per-user install below the profile of a user with a Cyrillic name is). The
// suite runs twice: under the system's default locale and under the Russian one.

#include <windows.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/run_process.h"
#include "testing/temp_dir.h"
#include "tools/utf8_path.h"

namespace {

namespace fs = std::filesystem;

using sb::tools::PathFromUtf8;
using sb::tools::Utf8;

std::optional<std::wstring> Text(HKEY root, const std::wstring& key, const wchar_t* name = nullptr) {
  wchar_t buffer[2048] = {};
  DWORD bytes = sizeof buffer;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

class CyrillicFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = PathFromUtf8(temp_.path()) / L"Подпись Ёжикова";
    fs::create_directories(folder_);
    for (const char* built : {SB_TOOL_PATH, SB_HOST_PATH, SB_EMULATOR_LIBRARY}) {
      fs::copy_file(PathFromUtf8(built), folder_ / PathFromUtf8(built).filename());
    }
    tool_ = folder_ / PathFromUtf8(SB_TOOL_PATH).filename();
    host_ = folder_ / PathFromUtf8(SB_HOST_PATH).filename();
    library_ = folder_ / PathFromUtf8(SB_EMULATOR_LIBRARY).filename();
  }
  void TearDown() override {
    Tool({"uninstall-browser"});
    Tool({"unregister", "service", "--system"});
    Tool({"unregister", "service"});
  }

  sb::test::ProcessResult Tool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), Utf8(tool_));
    return sb::test::RunProcess(args, input);
  }

  sb::test::TempDir temp_;
  fs::path folder_, tool_, host_, library_;
};

TEST_F(CyrillicFolderTest, InstallRegisterClientAndDoctorWork) {
  // install-browser finds the host beside the tool and names it and the manifest exactly.
  const auto installed = Tool({"install-browser"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const auto key = Text(HKEY_CURRENT_USER, L"Software\\Google\\Chrome\\NativeMessagingHosts\\org.signbridge.host");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, (folder_ / L"org.signbridge.host.json").wstring());
  std::ifstream in(folder_ / L"org.signbridge.host.json", std::ios::binary);
  Json::Value manifest;
  Json::CharReaderBuilder builder;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(builder, in, &manifest, &errors)) << errors;
  EXPECT_EQ(manifest["path"].asString(), Utf8(host_));
  EXPECT_NE(installed.out.find(Utf8(folder_)), std::string::npos) << installed.out;

  // register, with a settings file of a Cyrillic name; for every user where this system's object
  // creation reads only the machine's classes.
  const fs::path settings = folder_ / L"настройки.json";
  std::ofstream(settings) << R"({"script": {"SignHash": {"signature": "U0lH"}}})";
  auto registered = Tool({"register", "service", Utf8(library_), "--settings", Utf8(settings), "--system"});
  if (registered.exit_code != 0 && registered.err.find("administrator") != std::string::npos) {
    registered = Tool({"register", "service", Utf8(library_), "--settings", Utf8(settings)});
  }
  ASSERT_EQ(registered.exit_code, 0) << registered.err;
  const auto listed = Tool({"list"});
  EXPECT_NE(listed.out.find("TarvServiceLibrary.TarvService\t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\t" + Utf8(library_) + "\t"), std::string::npos) << listed.out;

  // client starts the host beside it.
  const auto client = Tool({"client"},
                           "{\"id\":1,\"context\":\"c\",\"method\":\"CreateBinaryBase64CryptoContext\"}\n"
                           "{\"id\":2,\"context\":\"c\",\"method\":\"SignHashDocument\",\"data\":{\"hash\":\"h\"}}\n"
                           "{\"id\":3,\"context\":\"c\",\"method\":\"CloseCryptoContext\"}\n");
  EXPECT_EQ(client.exit_code, 0) << client.err;
  EXPECT_EQ(WithoutCarriageReturns(client.out),
            "{\"context\":\"c\",\"data\":{\"result\":0},\"id\":1}\n"
            "{\"context\":\"c\",\"data\":{\"result\":0,\"signature\":\"U0lH\"},\"id\":2}\n"
            "{\"context\":\"c\",\"data\":{\"result\":0},\"id\":3}\n");

  const auto doctor = Tool({"doctor"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("ok       signing service library " + Utf8(library_)), std::string::npos) << doctor.out;
}

}  // namespace
