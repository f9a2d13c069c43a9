/*
 * Windows form of RunProcess and TempDir. Three anonymous pipes carry the streams; the child
 * inherits only its own ends, gets a UTF-16 environment block built from the caller's with the
 * overrides applied, and a command line quoted argument by argument. Three threads write the input
 * and drain both outputs so no pipe fills and blocks the child, while the caller waits on the
 * process handle up to the time-out. TempDir tries names built from process id, tick count and
 * attempt number until one is new.
 */
#include "tests/support/host_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace sb::test {
namespace {

std::wstring Widen(const std::string& utf8) {
  // Converts in two calls: the first measures the UTF-16 length, the second fills the string.
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& wide) {
  // The same two-call scheme towards UTF-8, used for the temporary folder's path.
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Quotes one argument the way the C runtime splits command lines.
std::wstring Quote(const std::wstring& arg) {
  // An empty argument is still quoted so that it survives as "".
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    if (c != L'"') {
      out.push_back(c);
    } else {
      out.push_back(L'"');
    }
  }
  // Doubles trailing backslashes so the closing quote stays a quote: `a b\` becomes `"a b\\"`.
  out.append(backslashes, L'\\');
  return out + L"\"";
}

void Drain(HANDLE handle, std::string& sink) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
  CloseHandle(handle);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env, const RunOptions& options) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // A child that inherited the input's write end would hold its own input open; keeping the read
  // ends from it leaves the parent's readers as their only holders.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != 0; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      // Starting at 1 keeps entries whose name begins with '=' from being split at that sign.
      const auto eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [key, value] : env) {
    if (value.empty()) {
      vars.erase(Widen(key));
    } else {
      vars[Widen(key)] = Widen(value);
    }
  }
  std::wstring env_block;
  for (const auto& [key, value] : vars) env_block += key + L"=" + value + L'\0';
  // Each entry ends in a null, the block in one more.
  env_block.push_back(L'\0');

  std::wstring command;
  for (const auto& arg : argv) command += (command.empty() ? L"" : L" ") + Quote(Widen(arg));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const std::wstring cwd = Widen(options.cwd);
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                      env_block.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
  CloseHandle(in_read);
  CloseHandle(out_write);
  // Closing the parent's copies lets the readers see the end once the child and whatever inherited
  // these ends exit.
  CloseHandle(err_write);
  if (!started) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    CloseHandle(err_read);
    throw std::runtime_error("CreateProcess failed for " + argv[0]);
  }

  ProcessResult result;
  std::thread writer([in_write, &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      DWORD n = 0;
      // At most 1 MiB per WriteFile, whose count is a DWORD.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1 << 20));
      if (!WriteFile(in_write, input.data() + done, chunk, &n, nullptr) || n == 0) break;
      done += n;
    }
    CloseHandle(in_write);
  });
  std::thread err_reader([err_read, &result] { Drain(err_read, result.err); });
  std::thread out_reader([out_read, &result] { Drain(out_read, result.out); });
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count();
  // The default of three minutes becomes 180000 ms here.
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout_ms)) == WAIT_TIMEOUT) {
    result.timed_out = true;
    // Ended with exit code 1, so a timed-out run reports 1 in exit_code.
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    ADD_FAILURE() << argv[0] << " still ran after " << options.timeout.count() << " s and was killed";
  }
  // Joined after the process ends so the collected outputs are complete.
  out_reader.join();
  err_reader.join();
  writer.join();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // Low byte only, as in the 0..255 range: 259 becomes 3.
  result.exit_code = static_cast<int>(code & 0xFF);
  return result;
}

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  // The returned path ends in a backslash, so the name is appended directly.
  GetTempPathW(MAX_PATH + 1, base);
  for (unsigned attempt = 0;; ++attempt) {
    const std::wstring candidate = std::wstring(base) + L"sb-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(attempt);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = Narrow(candidate);
      return;
    }
    // Only a name clash moves on to the next attempt number; any other failure throws.
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot create a temporary folder");
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // path_ holds UTF-8, so u8path rebuilds the wide path.
  std::filesystem::remove_all(std::filesystem::u8path(path_), ec);
}

}  // namespace sb::test
