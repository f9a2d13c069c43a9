// The component registry: where in-process COM servers are found on systems without the
// Windows registry.
//
// One JSON file per ProgID, named "<ProgID>.json", in the user's folder
// ${XDG_CONFIG_HOME:-~/.config}/signbridge/components/ and then in /etc/signbridge/components/;
// the user's entry wins. A file reads:
//
//   {
//     "progId":   "Vendor.Component",                         (must match the file name)
//     "clsid":    "{01234567-89ab-cdef-0123-456789abcdef}",
//     "library":  "/absolute/path/to/libcomponent.so",
//     "settings": { ...free-form, read by the component... }
//   }
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "com/posix/com_types.h"

namespace sb::com {

struct ComponentEntry {
  std::string prog_id;
  CLSID clsid{};
  std::string library;
  Json::Value settings{Json::objectValue};
  std::filesystem::path file;
};

// The user folder first, then the system folder.
std::vector<std::filesystem::path> RegistryDirectories();
std::filesystem::path UserRegistryDirectory();
std::filesystem::path SystemRegistryDirectory();

// A ProgID is 1..39 characters of letters, digits, '.', '_' and '-' that does not start with a
// digit or '.': it names a file, so nothing else is allowed.
bool IsValidProgId(std::string_view prog_id);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", braces optional on input, any letter case.
[[nodiscard]] bool ParseGuid(std::string_view text, GUID& out);
std::string GuidToString(REFGUID guid);

// Entry files are small: larger ones, and anything but regular files (or links to them), are
// not read. The JSON may nest this deep.
inline constexpr std::size_t kMaxEntryBytes = 1024 * 1024;
inline constexpr int kMaxEntryDepth = 256;

// Reads one entry file. On failure returns false and says why in `error` (naming the file); never
// throws for what a file holds, never waits for a FIFO's writer.
[[nodiscard]] bool ReadComponentEntry(const std::filesystem::path& file, ComponentEntry& out, std::string& error);

// Who can change a component decides what code its users run. The entry file, the entry's folder,
// the library and the library's folder must each belong to `user` or to root and be writable by
// nobody else (no write bit for group or others), the rule ssh applies to its own files. A path
// reached through a symbolic link is checked where the link lies and where it leads.
struct UnsafeComponentPath {
  std::filesystem::path path;
  std::string problem;  // follows the path in a sentence: "is writable by others"
  std::string fix;      // what mends it: "chmod go-w /path"
};
// Every path of `entry` that breaks the rule; empty when the component may be loaded. A path that
// does not exist breaks nothing (loading it fails by itself).
std::vector<UnsafeComponentPath> UnsafeComponentPaths(const ComponentEntry& entry, uid_t user);
// "PATH is writable by others (chmod go-w PATH)".
std::string DescribeUnsafePath(const UnsafeComponentPath& unsafe);

// Lookups. S_OK, or the HRESULT the platform gives: CO_E_CLASSSTRING for an unknown or invalid
// ProgID, REGDB_E_READREGDB for an entry that cannot be read (with `error`, why),
// REGDB_E_CLASSNOTREG for an unknown class identifier.
[[nodiscard]] HRESULT FindComponentByProgId(std::string_view prog_id, ComponentEntry& out, std::string* error = nullptr);
[[nodiscard]] HRESULT FindComponentByClsid(REFCLSID clsid, ComponentEntry& out, std::vector<std::string>* skipped = nullptr);

// Every readable entry, user entries first (a system entry with the same ProgID is left out).
// A broken entry (unreadable, not a regular file, too large, not valid JSON, a file name that does
// not match its ProgID) is skipped and never stops the others; with `skipped`, why each one was
// skipped is added there.
std::vector<ComponentEntry> ListComponents(std::vector<std::string>* skipped = nullptr);

}  // namespace sb::com
