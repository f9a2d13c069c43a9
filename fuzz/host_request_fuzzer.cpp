// Fuzzes the host's input path: the bytes are a stream of request frames, read as the host reads
// standard input and handed to a request processor until it stops or the input ends. The reply
// of every request is serialised as for the browser. No signing service is registered, so the
// processor exercises routing, option parsing and the error paths.
//
// Input: byte 0 is the grow byte of fuzz/long_texts.h (one string of the frames grows to 64 KiB
// or past 1 MiB, so that the frame reader's long-text path runs); the rest is the stream. Every
// request read is checked against JsonCpp's classic reader (the same value, whole exactly when
// the reader says so), and a request that is not whole must be refused.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "com/com.h"
#include "fuzz/long_texts.h"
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
  if (size < 2) return 0;
  std::vector<std::uint8_t> stream(data + 1, data + size);
  (void)sb::fuzz::GrowOneText(stream, data[0]);
  const std::vector<std::string_view> texts = sb::fuzz::FrameTexts(stream);
  std::FILE* in = fmemopen(stream.data(), stream.size(), "rb");
  if (in == nullptr) return 0;
  {
    sb::host::TRequestProcessor processor;
    sb::host::TFrameReader reader(in);
    sb::host::TRequest request;
    for (std::size_t frame = 0; !processor.stopRequested(); ++frame) {
      if (reader.Read(request) != sb::host::ReadStatus::kOk) break;
      if (frame >= texts.size()) sb::fuzz::Violated("a request is read only from a complete frame");
      sb::fuzz::CheckAgainstReader(request, texts[frame]);
      const bool whole = request.whole();
      const bool was_initialised = processor.contextInitialised();
      const bool succeeded = processor.ProcessRequest(request);
      const Json::Value& reply = processor.reply();
      if (!reply.isMember("id") || !reply.isMember("context") || !reply["data"].isMember("result")) std::abort();
      if (reply["data"]["result"].asInt() != 0 && !reply["data"]["error"].isString()) std::abort();
      if (!whole) {
        if (succeeded || reply["data"]["error"].asString() != "Не удалось разобрать текст запроса") {
          sb::fuzz::Violated("a request that is not whole is refused");
        }
        if (processor.stopRequested() == was_initialised) sb::fuzz::Violated("a refused first request stops the host");
      }
      (void)sb::host::SerializeReply(reply);
      request.Clear();
    }
  }
  std::fclose(in);
  return 0;
}
