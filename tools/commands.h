// The commands of the signbridge tool. Each takes the arguments after its name and returns the
// tool's exit code.
#pragma once

#include <string>
#include <vector>

namespace sb::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the command could not do what was asked
inline constexpr int kExitUsage = 2;   // the command line is wrong

int RegisterCommand(const std::vector<std::string>& args);
int UnregisterCommand(const std::vector<std::string>& args);
int ListCommand(const std::vector<std::string>& args);
// Exit code: the host's exit code, or kExitFailed when the host could not be started.
int ClientCommand(const std::vector<std::string>& args);

extern const char kUsage[];

}  // namespace sb::tools
