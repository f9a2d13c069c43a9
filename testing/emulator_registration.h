// The emulated signing service (services/emulator) in tests: registering a component library for
// the tests' processes, and looking into a library. What differs per platform is behind this header.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>

#include "com/com.h"

namespace sb::test {

// Registrations made afterwards stay below `root` where the platform allows it (on Linux:
// XDG_CONFIG_HOME, also for the processes started afterwards).
void UseRegistryRoot(const std::filesystem::path& root);
// The folder that relative file names of a registration's settings start at.
std::filesystem::path SettingsDirectory(const std::filesystem::path& root, const std::string& emulator_library);
// Registers the emulator library under `prog_id` and `clsid` with `settings` for the current user
// (for the machine where the system's object creation reads only the machine's classes); with
// `library` other than the emulator, the registration names that library instead.
bool RegisterEmulator(const std::string& emulator_library, const std::string& prog_id, const std::string& clsid,
                      const Json::Value& settings, const std::string& library = {});
void UnregisterEmulator(const std::string& prog_id);
// Leaves the registration of `prog_id` unreadable for object creation.
void CorruptRegistration(const std::string& prog_id);

bool ParseClsid(const std::string& text, GUID& out);
std::string Utf8Path(const std::filesystem::path& path);

// A library loaded for a look at its exports.
class Library {
 public:
  explicit Library(const char* path);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool loaded() const { return handle_ != nullptr; }
  void (*Symbol(const char* name) const)();

 private:
  void* handle_ = nullptr;
};

}  // namespace sb::test
