/*
 * Windows form of RunWithOutputClosed: creates an input pipe and an output pipe, and closes the
 * output's reading end at once so the child's writes to standard output fail. The program is
 * started through CreateProcessW with a UTF-16 environment block, the caller's merged with the
 * overrides, and a command line quoted argument by argument. Standard error is shared with the
 * caller. A thread writes the input and closes it while the caller waits, and the exit code is cut
 * to its low byte.
 */
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "tests/support/closed_output.h"

namespace sb::test {
namespace {

std::wstring Widen(const std::string& utf8) {
  // The first conversion call only measures the UTF-16 length; the second fills the buffer.
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::wstring Quote(const std::wstring& arg) {
  // Arguments without blanks or quotes pass unchanged; an empty one is quoted so it still counts
  // as an argument.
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
    out.push_back(c);
  }
  // Trailing backslashes are doubled so the closing quote is not escaped: `a b\` becomes `"a
  // b\\"`.
  out.append(backslashes, L'\\');
  return out + L"\"";
}

}  // namespace

int RunWithOutputClosed(const std::vector<std::string>& argv, const std::string& input,
                        const std::map<std::string, std::string>& env) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // Only the child's ends are inherited; a child holding the input's write end would never see the
  // end of its input.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  CloseHandle(out_read);  // nobody will read

  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != 0; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      // The search starts at 1 so entries whose name begins with '=' are not split at that sign.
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
  // Each entry ends in a null and the block in one more; CREATE_UNICODE_ENVIRONMENT below marks it
  // as UTF-16.
  for (const auto& [key, value] : vars) env_block += key + L"=" + value + L'\0';
  env_block.push_back(L'\0');
  std::wstring command;
  for (const auto& arg : argv) command += (command.empty() ? L"" : L" ") + Quote(Widen(arg));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's writable data.
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                      env_block.data(), nullptr, &startup, &process);
  CloseHandle(in_read);
  // After these closes the child is the only holder of its ends.
  CloseHandle(out_write);
  if (!started) {
    CloseHandle(in_write);
    throw std::runtime_error("CreateProcess failed for " + argv[0]);
  }
  std::thread writer([in_write, &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      DWORD n = 0;
      // At most 1 MiB per call, since WriteFile takes a DWORD count.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1 << 20));
      if (!WriteFile(in_write, input.data() + done, chunk, &n, nullptr) || n == 0) break;
      done += n;
    }
    CloseHandle(in_write);
  });
  WaitForSingleObject(process.hProcess, INFINITE);
  writer.join();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // Only the low byte is kept, as in the 0..255 range: an exit code of 259 reads as 3.
  return static_cast<int>(code & 0xFF);
}

}  // namespace sb::test
