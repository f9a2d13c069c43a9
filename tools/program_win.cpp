#include "tools/program.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <filesystem>

#include "platform/text_conversion.h"
#include "tools/utf8_path.h"

namespace sb::tools {
namespace {

// The console's output code page is UTF-8 while the tool runs, and what it was before afterwards.
class ConsoleCodePage {
 public:
  ConsoleCodePage() : previous_(GetConsoleOutputCP()) {
    if (previous_ != 0) SetConsoleOutputCP(CP_UTF8);
  }
  ~ConsoleCodePage() {
    if (previous_ != 0) SetConsoleOutputCP(previous_);
  }
  ConsoleCodePage(const ConsoleCodePage&) = delete;
  ConsoleCodePage& operator=(const ConsoleCodePage&) = delete;

 private:
  UINT previous_;
};

}  // namespace

const char kHostProgram[] = "signbridge-host.exe";

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  static const ConsoleCodePage console;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(sb::platform::Utf8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

std::string ExecutableDirectory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return Utf8(std::filesystem::path(buffer.substr(0, n)).parent_path());
    buffer.resize(buffer.size() * 2);
  }
}

// A program is found with or without its ".exe".
bool IsExecutable(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(PathFromUtf8(path), ec) ||
         std::filesystem::is_regular_file(PathFromUtf8(path + ".exe"), ec);
}

}  // namespace sb::tools
