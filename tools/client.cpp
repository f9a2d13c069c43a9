// client: talks to the host by hand, one request per input line.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "process/child_process.h"
#include "protocol/frame.h"
#include "tools/commands.h"
#include "tools/host_exchange.h"
#include "tools/program.h"
#include "tools/readable_json.h"

namespace sb::tools {
namespace {

// The bare name is the last resort when the executable's directory is unknown.
constexpr char kHostName[] = "signbridge-host";

// The host beside this tool, or in the build tree's host folder; where it should be when neither.
std::string DefaultHost() {
  // The returned path may not exist; ClientCommand's IsExecutable check reports that case.
  const std::string found = FindHostBinary();
  if (!found.empty()) return found;
  const std::string dir = ExecutableDirectory();
  return dir.empty() ? kHostName : dir + "/" + kHostName;
}

}  // namespace

int ClientCommand(const std::vector<std::string>& args) {
  std::string host;
  bool raw = false;  // the replies' bytes as the host sent them
  // An unknown argument, or --host without a value after it, is a usage error.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--host" && i + 1 < args.size()) {
      host = args[++i];
    } else if (args[i] == "--raw") {
      raw = true;
    } else {
      std::fprintf(stderr, "signbridge: usage: signbridge client [--host PATH] [--raw]\n");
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
  std::string line;
  std::string reply;
  // Each non-blank line is one request, with a trailing CR removed for CRLF input. Lines of only
  // spaces or tabs are skipped.
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::uint32_t announced = 0;
    // announced is only reported for kTooLong, where it holds the size the reply claimed.
    const Exchange result = ExchangeFrames(child, line, reply, protocol::kMaxFrameText, announced);
    if (result == Exchange::kNotSent) {
      // sent counts only requests that went out, so a first request that cannot be sent is
      // reported as request 1.
      std::fprintf(stderr, "signbridge: the host no longer reads; request %zu was not sent\n", sent + 1);
      break;
    }
    ++sent;
    if (result == Exchange::kNoReply) {
      std::fprintf(stderr, "signbridge: the host ended without answering request %zu\n", sent);
      break;
    }
    if (result == Exchange::kTooLong) {
      std::fprintf(stderr, "signbridge: reply %zu announces %u bytes, more than this tool can hold\n", sent,
                   announced);
      break;
    }
    if (result == Exchange::kCutShort) {
      std::fprintf(stderr, "signbridge: the host ended in the middle of reply %zu\n", sent);
      break;
    }
    // Any failed exchange ends the loop, but the child is still waited on and the counts are
    // printed.
    ++answered;
    std::cout << (raw ? reply : ReadableJson(reply)) << '\n' << std::flush;
  }
  std::string description;
  const int code = child.Wait(description);
  std::fprintf(stderr, "signbridge: %zu request(s) sent, %zu answered; the host %s\n", sent, answered,
               description.c_str());
  // A negative Wait code becomes kExitFailed; otherwise the host's exit code is returned.
  return code < 0 ? kExitFailed : code;
}

}  // namespace sb::tools
