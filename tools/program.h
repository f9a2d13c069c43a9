// The running program: its arguments, its folder, and whether a file can be run. (Programs that
// the tool starts are process/child_process.h.)
#pragma once

#include <string>
#include <vector>

namespace sb::tools {

// The program's arguments after its name, as UTF-8 text on every system (on Windows taken from
// the UTF-16 command line, which holds characters the ANSI code page lacks). On Windows the
// console shows the tool's UTF-8 output while it runs.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The folder of the running program (UTF-8), or an empty string when it cannot be found.
std::string ExecutableDirectory();

// Whether `path` (UTF-8) names a file that this process may execute.
bool IsExecutable(const std::string& path);

// The file name of the host program: "signbridge-host", on Windows "signbridge-host.exe".
extern const char kHostProgram[];

// The host program this tool belongs to (UTF-8, canonical): signbridge-host beside the tool, or in
// the build tree's host folder; empty when neither exists.
std::string FindHostBinary();

}  // namespace sb::tools
