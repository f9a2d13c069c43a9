#include "tools/process.h"

#include <windows.h>

#include <filesystem>

namespace sb::tools {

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

// One argument quoted for the command line as the C runtime splits it.
std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    quoted.push_back(c);
  }
  quoted.append(backslashes, '\\');
  return quoted + "\"";
}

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
  std::string command_line = Quote(program);
  for (const auto& a : args) command_line += " " + Quote(a);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &info);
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
  description = "exited with code " + std::to_string(code);
  return static_cast<int>(code & 0xFF);
}

std::string ExecutableDirectory() {
  wchar_t buffer[MAX_PATH * 4] = {};
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  if (n == 0 || n >= MAX_PATH * 4) return {};
  return std::filesystem::path(buffer).parent_path().string();
}

// A program is found with or without its ".exe".
bool IsExecutable(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) || std::filesystem::is_regular_file(path + ".exe", ec);
}

}  // namespace sb::tools
