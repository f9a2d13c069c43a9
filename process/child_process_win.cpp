/*
 * Windows ChildProcess on CreateProcessW with anonymous pipes. Start creates inheritable pipes,
 * keeps this process's ends uninheritable, builds a quoted command line and an optional
 * environment block, and passes the child's ends through STARTUPINFOW. Anonymous pipes cannot be
 * waited on, so ReadSome peeks and sleeps and Collect gives each pipe a thread of its own.
 * WaitUntil closes the pipes, waits on the process handle and stores the exit code and words; Kill
 * uses TerminateProcess.
 */
#include "process/child_process.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/text_conversion.h"

namespace sb::process {

using sb::platform::Utf8FromWide;
using sb::platform::WideFromUtf8;

// A null handle is closed or was never opened; `process` stays open after the child ends, until
// the destructor, so its exit code can still be read.
struct ChildProcess::Handles {
  HANDLE process = nullptr;
  HANDLE input = nullptr;   // the child's standard input, written by us
  HANDLE output = nullptr;  // the child's standard output, read by us
  HANDLE error = nullptr;   // the child's standard error when captured, read by us
  bool waited = false;
  int exit_code = -1;            // once waited for
  std::string exit_description;  // once waited for
};

namespace {

// Reads and writes go in chunks of at most 0x100000 = 1048576 bytes, which also keeps each size
// within a DWORD.
constexpr DWORD kChunk = 0x100000;

void CloseOne(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

// One argument quoted for the command line as the C run-time splits it.
std::wstring Quote(const std::wstring& arg) {
  // Left bare when non-empty and free of space, tab and quote; an empty argument becomes "" so it
  // does not vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      // Backslashes are only counted here: they stay literal unless a quote follows.
      ++backslashes;
    } else if (c == L'"') {
      // The backslashes before a quote are doubled (those already out count once) and the quote
      // is escaped with one more.
      quoted.append(backslashes + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    quoted.push_back(c);
  }
  quoted.append(backslashes, L'\\');
  return quoted + L"\"";
}

// Both ends of a pipe, closed unless taken.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseOne(read);
    CloseOne(write);
  }
  // Both ends are inherited but `ours`, which stays with this process.
  bool Open(HANDLE Pipe::*ours, std::string& error) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&read, &write, &inherit, 0)) {
      error = "cannot create a pipe: error " + std::to_string(GetLastError());
      return false;
    }
    // If the child also held this process's end, the pipe would stay open after this process
    // closes it: for its input, the child would never see the end.
    SetHandleInformation(this->*ours, HANDLE_FLAG_INHERIT, 0);
    return true;
  }
  HANDLE Take(HANDLE& end) {
    HANDLE handle = end;
    end = nullptr;
    return handle;
  }
};

DWORD MillisecondsUntil(Deadline deadline) {
  // INFINITE for Deadline::max(), so waits on it never time out; any other deadline is clamped to
  // 0..INFINITE - 1, since INFINITE itself would mean no limit.
  if (deadline == Deadline::max()) return INFINITE;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
}

void Drain(HANDLE handle, std::string& sink) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
  // Drain owns the handle and closes it.
  CloseHandle(handle);
}

}  // namespace

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> variables;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated entries ending with an empty one.
    for (const wchar_t* p = block; *p != 0; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      // Names of hidden variables ("=C:") start with '='.
      const auto eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) {
        variables[Utf8FromWide(entry.substr(0, eq))] = Utf8FromWide(entry.substr(eq + 1));
      }
    }
    FreeEnvironmentStringsW(block);
  }
  return variables;
}

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  if (handles_ == nullptr) return;
  CloseOne(handles_->input);
  CloseOne(handles_->output);
  CloseOne(handles_->error);
  // Blocks without limit for a child never waited for, then closes the process handle.
  if (handles_->process != nullptr && !handles_->waited) WaitForSingleObject(handles_->process, INFINITE);
  CloseOne(handles_->process);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options, std::string& error) {
  if (!MayStart(argv, error)) return false;
  Pipe in, out, err;
  // This process writes the child's input and reads its outputs, so those are the ends kept
  // uninheritable.
  if (!in.Open(&Pipe::write, error) || !out.Open(&Pipe::read, error) ||
      (options.capture_error && !err.Open(&Pipe::read, error))) {
    return false;
  }
  if (options.output_closed) CloseOne(out.read);  // nobody will read

  std::wstring command_line;
  // Arguments joined by single spaces; with no application name given, CreateProcessW takes the
  // program from the line's first argument.
  for (const auto& a : argv) command_line += (command_line.empty() ? L"" : L" ") + Quote(WideFromUtf8(a));
  std::wstring environment;
  if (!options.environment.empty()) {
    // NAME=VALUE entries each end in a NUL and one more NUL ends the block; that NUL also keeps
    // the string non-empty, which below means a block was built.
    for (const std::string& entry : ChangedEnvironment(options.environment)) environment += WideFromUtf8(entry) + L'\0';
    environment.push_back(L'\0');
  }
  const std::wstring directory = WideFromUtf8(options.directory);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read;
  startup.hStdOutput = out.write;
  // STARTF_USESTDHANDLES needs all three set, so an uncaptured error gets this process's standard
  // error.
  startup.hStdError = options.capture_error ? err.write : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // command_line.data() because CreateProcessW wants a writable line; TRUE passes inheritable
  // handles, which is how the child gets its pipe ends.
  const BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                      environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                                      environment.empty() ? nullptr : environment.data(),
                                      directory.empty() ? nullptr : directory.c_str(), &startup, &info);
  // Read at once, before another call can change the last error.
  const DWORD start_error = GetLastError();
  if (!started) {
    error = "cannot start " + argv[0] + ": error " + std::to_string(start_error);
    return false;
  }
  CloseHandle(info.hThread);
  // The child's ends close with the Pipes when Start returns, so only the child holds them and the
  // outputs end when the child closes them; the thread handle is closed above as unused.
  handles_ = std::make_unique<Handles>(Handles{info.hProcess, in.Take(in.write), out.Take(out.read),
                                                err.Take(err.read), false, -1, {}});
  return true;
}

bool ChildProcess::Write(const void* data, std::size_t size) {
  if (handles_ == nullptr || handles_->input == nullptr) return false;
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = size > kChunk ? kChunk : static_cast<DWORD>(size);
    // WriteFile fails once the child's end of the input is closed, so Write returns false.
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
    const DWORD chunk = size - done > kChunk ? kChunk : static_cast<DWORD>(size - done);
    // A failed ReadFile (the output ended) or 0 bytes ends the loop with what was read.
    if (!ReadFile(handles_->output, bytes + done, chunk, &n, nullptr) || n == 0) break;
    done += n;
  }
  return done;
}

// Anonymous pipes cannot be waited on: the pipe is looked into every few milliseconds.
std::size_t ChildProcess::ReadSome(void* data, std::size_t size, Deadline deadline) {
  if (handles_ == nullptr || handles_->output == nullptr || size == 0) return 0;
  for (;;) {
    DWORD available = 0;
    // Fails once the write end is closed and nothing is left, giving 0.
    if (!PeekNamedPipe(handles_->output, nullptr, 0, nullptr, &available, nullptr)) return 0;
    if (available > 0) {
      DWORD n = 0;
      // Never more than is available, so ReadFile returns without waiting.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>({size, available, kChunk}));
      return ReadFile(handles_->output, data, chunk, &n, nullptr) ? n : 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    // Sleeps at most 10 ms before looking again.
    Sleep(std::min<DWORD>(MillisecondsUntil(deadline), 10));
  }
}

void ChildProcess::CloseInput() {
  if (handles_ != nullptr) CloseOne(handles_->input);
}

// One thread writes the input and one drains each output; the pipes cannot be waited on together.
bool ChildProcess::Collect(std::string_view input, std::string& out, std::string* err, Deadline deadline) {
  if (handles_ == nullptr) return true;
  std::mutex mutex;
  std::condition_variable changed;
  // Counts live reader threads under `mutex`; each is counted before its thread starts, so the
  // count cannot reach 0 while a reader is still to run.
  int running = 0;
  std::vector<std::thread> readers;
  const auto read_into = [&](HANDLE handle, std::string& sink) {
    ++running;
    // The threads capture the locals by reference, which outlive them because every thread is
    // joined before Collect returns.
    readers.emplace_back([&, handle] {
      Drain(handle, sink);
      const std::lock_guard<std::mutex> lock(mutex);
      --running;
      changed.notify_all();
    });
  };
  std::string ignored;
  // std::exchange takes each handle out of Handles: the reader thread closes it, so WaitUntil and
  // the destructor find null.
  if (handles_->output != nullptr) read_into(std::exchange(handles_->output, nullptr), out);
  if (handles_->error != nullptr) read_into(std::exchange(handles_->error, nullptr), err != nullptr ? *err : ignored);
  // The writer is not counted in `running`: the wait ends when both outputs end, whether or not
  // all input was written.
  std::thread writer([input, handle = std::exchange(handles_->input, nullptr)] {
    if (handle == nullptr) return;
    std::size_t done = 0;
    while (done < input.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - done, kChunk));
      // A failed write, as from a child that stopped reading, ends the writing; closing the handle
      // lets the child see the end of its input.
      if (!WriteFile(handle, input.data() + done, chunk, &n, nullptr) || n == 0) break;
      done += n;
    }
    CloseHandle(handle);
  });
  bool in_time = true;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (deadline == Deadline::max()) {
      // The predicate makes spurious wake-ups go back to waiting.
      changed.wait(lock, [&] { return running == 0; });
    } else {
      // wait_until returns the predicate's value: false when readers still run at the deadline.
      in_time = changed.wait_until(lock, deadline, [&] { return running == 0; });
    }
  }
  // A child that outlived its time is ended: its pipes close and the threads finish.
  if (!in_time) Kill();
  // The threads block in ReadFile and WriteFile until the child's ends close, so these joins come
  // after any Kill.
  for (auto& reader : readers) reader.join();
  writer.join();
  return in_time;
}

std::optional<int> ChildProcess::WaitUntil(Deadline deadline, std::string& description) {
  if (handles_ == nullptr || handles_->process == nullptr) {
    description = "no process was started";
    return -1;
  }
  CloseOne(handles_->input);
  CloseOne(handles_->output);
  CloseOne(handles_->error);
  if (!handles_->waited) {
    // Only a timeout leaves waited false, so a later call waits again.
    if (WaitForSingleObject(handles_->process, MillisecondsUntil(deadline)) == WAIT_TIMEOUT) return std::nullopt;
    handles_->waited = true;
    DWORD code = 0;
    if (!GetExitCodeProcess(handles_->process, &code)) {
      handles_->exit_description = "cannot read the exit code: error " + std::to_string(GetLastError());
    } else {
      handles_->exit_description = ExitDescription(code, 32);
      // Only the low byte, to match POSIX's 0..255: exit(-3) gives 4294967293 and so 253, while
      // the words keep the full 32-bit code.
      handles_->exit_code = static_cast<int>(code & 0xFF);
    }
  }
  description = handles_->exit_description;
  return handles_->exit_code;
}

void ChildProcess::Kill() {
  if (handles_ == nullptr || handles_->process == nullptr || handles_->waited) return;
  // The ended child's exit code is 1, which a later Wait reports.
  TerminateProcess(handles_->process, 1);
}

std::uint32_t ChildProcess::id() const {
  return handles_ != nullptr && handles_->process != nullptr ? GetProcessId(handles_->process) : 0;
}

}  // namespace sb::process
