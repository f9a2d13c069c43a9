/*
 * Windows side of the child process: CreatePipe makes the two pipes, and CreateProcessW starts the
 * child with the inheritable ends as its standard input and output and the parent's standard
 * error. The parent keeps the process handle and its own ends. Arguments are converted from UTF-8
 * and quoted into one command line. Also supplies UTF-8 program arguments (switching the console
 * to UTF-8 output for the run), the executable's folder and a file check that accepts a missing
 * .exe.
 */
#include "tools/process.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <filesystem>

#include "platform/text_conversion.h"
#include "tools/utf8_path.h"

namespace sb::tools {

// A null handle means closed or never opened; `waited` stops the destructor from waiting twice.
struct ChildProcess::Handles {
  HANDLE process = nullptr;
  HANDLE input = nullptr;   // the child's standard input, written by us
  HANDLE output = nullptr;  // the child's standard output, read by us
  bool waited = false;
};

namespace {

void CloseOne(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

std::wstring Wide(const std::string& utf8) { return sb::platform::WideFromUtf8(utf8); }

// One argument quoted for the command line as the C runtime splits it.
std::wstring Quote(const std::wstring& arg) {
  // An argument without space, tab or quote goes as is; an empty one still gets quotes so it is
  // not dropped.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // A quote with no backslashes before it gets a single backslash: say "hi" becomes "say
      // \"hi\"".
      quoted.append(backslashes * 2 + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    quoted.push_back(c);
  }
  quoted.append(backslashes, L'\\');
  return quoted + L"\"";
}

// The console's output code page is UTF-8 while the tool runs, and what it was before afterwards.
class ConsoleCodePage {
 public:
  // GetConsoleOutputCP gives 0 without a console, and then the code page is neither changed nor
  // restored.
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

ChildProcess::~ChildProcess() {
  if (handles_ == nullptr) return;
  CloseOne(handles_->input);
  CloseOne(handles_->output);
  if (handles_->process != nullptr && !handles_->waited) WaitForSingleObject(handles_->process, INFINITE);
  CloseOne(handles_->process);
  delete handles_;
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  if (handles_ != nullptr) {
    error = "a process was already started";
    return false;
  }
  // Both pipes start inheritable; the parent's ends are made non-inheritable below, so the child
  // gets only its own ends and sees end of input once the parent closes its end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_in = nullptr, our_in = nullptr, our_out = nullptr, child_out = nullptr;
  if (!CreatePipe(&child_in, &our_in, &inherit, 0) || !CreatePipe(&our_out, &child_out, &inherit, 0)) {
    error = "cannot create a pipe: error " + std::to_string(GetLastError());
    CloseOne(child_in);
    CloseOne(our_in);
    return false;
  }
  SetHandleInformation(our_in, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(our_out, HANDLE_FLAG_INHERIT, 0);
  std::wstring command_line = Quote(Wide(program));
  for (const auto& a : args) command_line += L" " + Quote(Wide(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // The command line is passed as a writable buffer because CreateProcessW may modify it; TRUE
  // lets the child inherit the standard handles.
  const BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &info);
  // Saved at once, before the CloseHandle calls below can change the last error.
  const DWORD start_error = GetLastError();
  CloseOne(child_in);
  CloseOne(child_out);
  if (!started) {
    error = "cannot start " + program + ": error " + std::to_string(start_error);
    CloseOne(our_in);
    CloseOne(our_out);
    return false;
  }
  CloseHandle(info.hThread);
  handles_ = new Handles{info.hProcess, our_in, our_out, false};
  return true;
}

bool ChildProcess::Write(const void* data, std::size_t size) {
  if (handles_ == nullptr || handles_->input == nullptr) return false;
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    // WriteFile takes a DWORD count, so large buffers go in chunks of at most 0x100000 bytes.
    const DWORD chunk = size > 0x100000 ? 0x100000 : static_cast<DWORD>(size);
    if (!WriteFile(handles_->input, bytes, chunk, &written, nullptr)) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

std::size_t ChildProcess::Read(void* data, std::size_t size) {
  if (handles_ == nullptr || handles_->output == nullptr) return 0;
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    const DWORD chunk = size - done > 0x100000 ? 0x100000 : static_cast<DWORD>(size - done);
    // A failed read, as when the child has closed its output, or a zero-byte read ends the loop
    // with what has arrived.
    if (!ReadFile(handles_->output, bytes + done, chunk, &n, nullptr) || n == 0) break;
    done += n;
  }
  return done;
}

void ChildProcess::CloseInput() {
  if (handles_ != nullptr) CloseOne(handles_->input);
}

int ChildProcess::Wait(std::string& description) {
  if (handles_ == nullptr || handles_->process == nullptr) {
    description = "no process was started";
    return -1;
  }
  CloseOne(handles_->input);
  CloseOne(handles_->output);
  WaitForSingleObject(handles_->process, INFINITE);
  handles_->waited = true;
  DWORD code = 0;
  if (!GetExitCodeProcess(handles_->process, &code)) {
    description = "cannot read the exit code: error " + std::to_string(GetLastError());
    return -1;
  }
  description = ExitDescription(code, 32);
  // The description keeps the full 32-bit code; the return keeps only its low 8 bits, so
  // 4294967293 returns 253.
  return static_cast<int>(code & 0xFF);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // A static local: the code page switches on the first call and is restored when the program
  // exits.
  static const ConsoleCodePage console;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  // Entry 0 is the program itself and is skipped; when splitting fails, the narrow argv is used
  // instead.
  for (int i = 1; i < count; ++i) args.push_back(sb::platform::Utf8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

std::string ExecutableDirectory() {
  std::wstring buffer(MAX_PATH, L'\0');
  // GetModuleFileNameW returns the full buffer size when the path is cut short, so the buffer
  // doubles until the path fits.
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
