// client: talks to the host by hand, one request per input line.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "process/child_process.h"
#include "tools/commands.h"
#include "tools/program.h"

namespace sb::tools {
namespace {

constexpr char kHostName[] = "signbridge-host";

// The host beside this tool, or in the build tree's host folder; where it should be when neither.
std::string DefaultHost() {
  const std::string found = FindHostBinary();
  if (!found.empty()) return found;
  const std::string dir = ExecutableDirectory();
  return dir.empty() ? kHostName : dir + "/" + kHostName;
}

}  // namespace

int ClientCommand(const std::vector<std::string>& args) {
  std::string host;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--host" && i + 1 < args.size()) {
      host = args[++i];
    } else {
      std::fprintf(stderr, "signbridge: usage: signbridge client [--host PATH]\n");
      return kExitUsage;
    }
  }
  if (host.empty()) host = DefaultHost();
  if (!IsExecutable(host)) {
    std::fprintf(stderr, "signbridge: the host %s does not exist or is not executable (use --host PATH)\n",
                 host.c_str());
    return kExitFailed;
  }
  process::ChildProcess child;
  std::string error;
  if (!child.Start({host}, {}, error)) {
    std::fprintf(stderr, "signbridge: %s\n", error.c_str());
    return kExitFailed;
  }

  std::size_t sent = 0;
  std::size_t answered = 0;
  bool host_gone = false;
  std::string line;
  while (!host_gone && std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    const auto length = static_cast<std::uint32_t>(line.size());
    const unsigned char prefix[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 24)};
    if (!child.Write(prefix, 4) || !child.Write(line.data(), line.size())) {
      std::fprintf(stderr, "signbridge: the host no longer reads; request %zu was not sent\n", sent + 1);
      break;
    }
    ++sent;
    unsigned char reply_prefix[4];
    if (child.Read(reply_prefix, 4) != 4) {
      std::fprintf(stderr, "signbridge: the host ended without answering request %zu\n", sent);
      host_gone = true;
      break;
    }
    const std::uint32_t reply_length = std::uint32_t{reply_prefix[0]} | (std::uint32_t{reply_prefix[1]} << 8) |
                                       (std::uint32_t{reply_prefix[2]} << 16) |
                                       (std::uint32_t{reply_prefix[3]} << 24);
    std::string reply;
    try {
      reply.resize(reply_length);
    } catch (const std::exception&) {
      std::fprintf(stderr, "signbridge: reply %zu announces %u bytes, more than this tool can hold\n", sent,
                   reply_length);
      break;
    }
    if (child.Read(reply.data(), reply.size()) != reply.size()) {
      std::fprintf(stderr, "signbridge: the host ended in the middle of reply %zu\n", sent);
      host_gone = true;
      break;
    }
    ++answered;
    std::cout << reply << '\n' << std::flush;
  }
  std::string description;
  const int code = child.Wait(description);
  std::fprintf(stderr, "signbridge: %zu request(s) sent, %zu answered; the host %s\n", sent, answered,
               description.c_str());
  return code < 0 ? kExitFailed : code;
}

}  // namespace sb::tools
