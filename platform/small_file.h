// Reading a whole file from a place that others may share (a user's configuration, a registry
// folder): only a regular file (or a link to one) of a bounded size is read, so that a FIFO is
// never waited on and a device never read to its end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace sb::platform {

enum class SmallFileRead {
  kDone,            // `text` holds the whole file
  kNotRegularFile,  // a FIFO, a device, a folder: not read
  kTooLarge,        // more than `max_bytes` (checked as read too, for a file that grows)
  kFailed,          // the system refused: the thread's last error says why, and on POSIX errno too
};

// Reads the file at `path` into `text` (replacing what it held).
[[nodiscard]] SmallFileRead ReadSmallFile(const std::filesystem::path& path, std::size_t max_bytes, std::string& text);

}  // namespace sb::platform
