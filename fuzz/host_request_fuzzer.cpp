// Fuzzes the host's input path: the bytes are a stream of request frames, read as the host reads
// standard input and handed to a request processor until it stops or the input ends. The reply
// of every request is serialised as for the browser. No signing service is registered, so the
// processor exercises routing, option parsing and the error paths.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "com/com.h"
#include "host/framing.h"
#include "host/request_processor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::string empty_config = [] {
    char pattern[] = "/tmp/sb-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return std::string(dir != nullptr ? dir : "/nonexistent");
  }();
  setenv("XDG_CONFIG_HOME", empty_config.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;
  sb::host::TRequestProcessor processor;
  while (!processor.stopRequested()) {
    Json::Value request;
    if (sb::host::ReadFrame(in, request) != sb::host::ReadStatus::kOk) break;
    processor.ProcessRequest(request);
    const Json::Value& reply = processor.reply();
    if (!reply.isMember("id") || !reply.isMember("context") || !reply["data"].isMember("result")) std::abort();
    if (reply["data"]["result"].asInt() != 0 && !reply["data"]["error"].isString()) std::abort();
    (void)sb::host::SerializeReply(reply);
  }
  std::fclose(in);
  return 0;
}
