/*
 * Builds each process-wide stream once, on its first call, as a function-local static with its
 * writers in delivery order.
 */
#include "log/debug_stream.h"

namespace {
// Wraps a new writer of type W in a SmartPtr to the base class, the form the stream constructors
// take.
template <typename W, typename... Args>
SmartPtr<TStreamWriter> Make(Args&&... args) {
  return SmartPtr<TStreamWriter>(new W(std::forward<Args>(args)...));
}
}  // namespace

TDebugStream& DebuggerStream() {
  static TDebugStream stream(Make<TDebugWriter>());
  return stream;
}

TDebugStream& ErrorStream() {
  static TDebugStream stream(Make<TDebugWriter>(), Make<TConsoleWriter>(false),
                             Make<TFileWriter>(sb::log::ErrorLogPath(), true));
  return stream;
}

TDebugStream& ConsoleStream() {
  static TDebugStream stream(Make<TConsoleWriter>(false));
  return stream;
}
