// signbridge-host: the native messaging host. A browser starts it for its extension and talks to
// it over standard input and output, one framed JSON request and one framed reply at a time.
// Command-line arguments (the browser passes the caller's origin) are not used.

#include <cstdlib>
#include <iostream>

#include "com/com.h"
#include "host/framing.h"
#include "host/request_processor.h"
#include "host/stdio_mode.h"

int main() {
  sb::host::SetBinaryStdio();
  std::cout.setf(std::ios::unitbuf);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  // std::exit does not destroy the processor: the service and any context go with the process.
  sb::host::TRequestProcessor processor;
  while (!processor.stopRequested()) {
    const Json::Value request = sb::host::ReadMessage();
    processor.ProcessRequest(request);
    const Json::Value reply = processor.reply();
    sb::host::WriteMessage(reply);
  }
  CoUninitialize();
  std::exit(0);
}
