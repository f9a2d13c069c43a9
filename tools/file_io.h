// The tool's own files, as a careful program treats them in folders that others may share: files
// it reads are taken only when they are small regular files (a FIFO is never waited on, a device
// never read to its end), JSON only to a bounded depth; files it writes go through a temporary
// file that it creates itself (never one that is already there, never through a symbolic link),
// with the access it means to give whatever the umask says, and that then replaces the file.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace sb::tools {

// The bounds of every JSON file the tool reads (settings, host manifests): those of the component
// registry's reader (com/posix/component_registry.h), so that what the tool takes the registry
// takes too.
inline constexpr std::size_t kMaxJsonFileBytes = 1024 * 1024;
inline constexpr int kMaxJsonDepth = 256;

// The content of `path` (UTF-8) when it is a regular file (or a link to one) of at most `max_bytes`
// (platform/small_file.h). False with the reason in `error` ("is not a regular file", "is larger
// than 1024 KiB", the system's word), naming no path.
[[nodiscard]] bool ReadSmallFile(const std::string& path, std::size_t max_bytes, std::string& text, std::string& error);

// A JSON text within kMaxJsonDepth levels; with `strict`, also without a member twice in an object.
// False with the parser's first complaint in `error`. Never throws for what the text holds.
[[nodiscard]] bool ParseJsonText(const std::string& text, bool strict, Json::Value& value, std::string& error);

// The system's word for the last failed call of this thread (errno on Linux). Per system.
std::string LastSystemError();

// ReadSmallFile within kMaxJsonFileBytes, then ParseJsonText. `error` starts with "not valid JSON"
// when the file was read and the text is not JSON.
[[nodiscard]] bool ReadJsonFile(const std::string& path, bool strict, Json::Value& value, std::string& error);

// The deepest nesting of arrays and objects in `value` (a scalar: 0, {} or [1]: 1).
int JsonDepth(const Json::Value& value);

// Replaces `file` (UTF-8) with `text`: writes a temporary file beside it, created exclusively and
// not through a link, with exactly `mode` (on Linux; umask aside), and renames it over `file`.
// Missing folders are made with exactly `folder_mode`. False with the reason in `error`; the
// temporary file is gone then. Per system (Windows has no modes; the access of the folder holds).
[[nodiscard]] bool ReplaceFile(const std::string& file, const std::string& text, unsigned mode, unsigned folder_mode,
                               std::string& error);

}  // namespace sb::tools
