// The demonstration program's tests: what each system checks of a written dump.
#pragma once

#include <string>

namespace sb::test {

// Checks the dump at `path` (relative to the current folder), written for an exception whose
// faulting or throwing function is `function`: the system's debugger (Linux: lldb-16) or its
// debug-help library (Windows) reads it, and the exception's thread names the function.
void CheckDumpNamesFunction(const std::string& path, const std::string& function, const std::string& signal);

}  // namespace sb::test
