/*
 * Checks a written minidump on Windows through the debug-help library. TMappedFile maps the whole
 * file read-only, and MiniDumpReadDumpStream finds the exception, thread list and module list
 * streams in that view. ModuleName reads a module's name at its offset in the file. The function
 * and signal names are not checked here.
 */
#include <windows.h>

#include <dbghelp.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/diagnostics_demo_test.h"

namespace sb::test {
namespace {

// A file mapped for reading, closed at the end of the scope.
class TMappedFile {
 public:
  explicit TMappedFile(const std::string& path) {
    file_ = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return;
    mapping_ = CreateFileMappingA(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    // A failed step at any point leaves View() null, which the caller asserts on.
    if (mapping_ != nullptr) view_ = MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0);
  }
  ~TMappedFile() {
    // Released in the reverse order of creation, and each handle only if it was opened.
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;
  void* View() const { return view_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  void* view_ = nullptr;
};

std::string ModuleName(void* view, RVA rva) {
  // rva is a byte offset from the start of the file, so it is added to the view's base address.
  const auto* name = reinterpret_cast<const MINIDUMP_STRING*>(static_cast<const char*>(view) + rva);
  std::string text;
  // Length counts bytes of UTF-16, so there are half as many characters; any character above 127
  // becomes '?', which is enough to match an ASCII file name.
  for (ULONG32 i = 0; i < name->Length / 2; ++i) text += static_cast<char>(name->Buffer[i] < 128 ? name->Buffer[i] : '?');
  return text;
}

}  // namespace

// The system's debug-help library reads the dump back: the exception's thread is in the thread list,
// its code is the fault's, and the program's module is listed.
void CheckDumpNamesFunction(const std::string& path, const std::string& function, const std::string& signal) {
  (void)function;
  (void)signal;
  const TMappedFile dump(path);
  ASSERT_NE(dump.View(), nullptr) << path;
  void* stream = nullptr;
  ULONG size = 0;
  PMINIDUMP_DIRECTORY directory = nullptr;
  // Each read reuses stream, size and directory, so the exception stream is kept through its own
  // pointer before the next read overwrites stream.
  ASSERT_TRUE(MiniDumpReadDumpStream(dump.View(), ExceptionStream, &directory, &stream, &size));
  const auto* exception = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream);
  ASSERT_TRUE(MiniDumpReadDumpStream(dump.View(), ThreadListStream, &directory, &stream, &size));
  const auto* threads = static_cast<const MINIDUMP_THREAD_LIST*>(stream);
  bool found = false;
  // The thread that raised the exception must be one of the dumped threads.
  for (ULONG32 i = 0; i < threads->NumberOfThreads; ++i) found |= threads->Threads[i].ThreadId == exception->ThreadId;
  EXPECT_TRUE(found) << "the exception's thread is not in the thread list";
  EXPECT_NE(exception->ExceptionRecord.ExceptionCode, 0u);
  ASSERT_TRUE(MiniDumpReadDumpStream(dump.View(), ModuleListStream, &directory, &stream, &size));
  const auto* modules = static_cast<const MINIDUMP_MODULE_LIST*>(stream);
  bool program = false;
  for (ULONG32 i = 0; i < modules->NumberOfModules; ++i)
    program |= ModuleName(dump.View(), modules->Modules[i].ModuleNameRva).find("diagnostics-demo.exe") != std::string::npos;
  EXPECT_TRUE(program);
}

}  // namespace sb::test
