// signbridge-host: the native messaging host. A browser starts it for its extension and talks to
// it over standard input and output, one framed JSON request and one framed reply at a time.
// Command-line arguments (the browser passes the caller's origin) are not used.

#include <cstdlib>
#include <memory>
#include <ostream>

#include "com/com.h"
#include "host/frame_channel.h"
#include "host/framing.h"
#include "host/request_processor.h"
#include "host/stdio_mode.h"

int main() {
  sb::host::SetBinaryStdio();
  // Before any component is loaded: replies get standard output to themselves, and whatever else
  // is printed there goes to standard error.
  const std::unique_ptr<std::ostream> frames = sb::host::TakeFrameChannel();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  // std::exit does not destroy the processor: the service and any context go with the process.
  sb::host::TRequestProcessor processor;
  sb::host::TFrameReader reader(stdin);
  sb::host::TFrameWriter writer(*frames);
  sb::host::TRequest request;
  while (!processor.stopRequested()) {
    sb::host::ReadMessage(reader, request);
    processor.ProcessRequest(request);
    sb::host::WriteMessage(writer, processor.reply());
    // The frame's memory goes back before the next request is read.
    request.Clear();
  }
  CoUninitialize();
  std::exit(0);
}
