// The frame channel: where reply frames go.
//
// The browser reads frames from the host's standard output, so nothing else may ever be written
// there. Components run inside the host process, and anything they (or the C library, or the
// runtime) print on standard output would land inside the frame stream. So at start-up, before
// any component is loaded, the host takes the original standard output for itself as a private
// descriptor (a private handle on Windows) that child processes do not inherit, and points
// descriptor 1 (on Windows also the process's standard output handle, which each component's C
// runtime reads when it starts) at standard error, or at the null device when there is no
// standard error. Whatever else is written to standard output then ends on standard error.
//
// Writing to a pipe whose reader is gone fails instead of raising SIGPIPE.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>

namespace sb::host {

// Takes the frame channel away from standard output (see above). The returned stream writes to
// the channel unbuffered, every insertion at once; a write that fails (the reader is gone) sets
// badbit. If the channel cannot be separated, the stream writes to standard output as it is, and
// the reason goes to standard error.
[[nodiscard]] std::unique_ptr<std::ostream> TakeFrameChannel();

namespace detail {
// Platform parts: the descriptor of the separated channel, or -1 when standard output stays as it
// is (`error` then says why); the descriptor of standard output; writing a whole block.
int SeparateStandardOutput(const char*& error);
int StandardOutputDescriptor();
bool WriteAll(int descriptor, const char* data, std::size_t size);
}  // namespace detail

}  // namespace sb::host
