/*
 * POSIX side of the emulator registration for tests. A registration is a JSON file named after the
 * ProgID, in the signbridge/components folder below the root chosen by UseRegistryRoot, and
 * libraries are opened with dlopen. UseRegistryRoot must run first, because the other functions
 * build their paths from the stored root.
 */
#include <dlfcn.h>
#include <json/writer.h>

#include <cstdlib>
#include <fstream>

#include "com/posix/component_registry.h"
#include "testing/emulator_registration.h"

namespace sb::test {
namespace {
std::filesystem::path g_root;
}  // namespace

void UseRegistryRoot(const std::filesystem::path& root) {
  g_root = root;
  std::filesystem::create_directories(root / "signbridge" / "components");
  // The final argument 1 overwrites any existing XDG_CONFIG_HOME; processes started afterwards
  // inherit the environment.
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
}

std::filesystem::path SettingsDirectory(const std::filesystem::path& root, const std::string&) {
  return root / "signbridge" / "components";
}

bool RegisterEmulator(const std::string& emulator_library, const std::string& prog_id, const std::string& clsid,
                      const Json::Value& settings, const std::string& library) {
  Json::Value entry;
  entry["progId"] = prog_id;
  entry["clsid"] = clsid;
  entry["library"] = library.empty() ? emulator_library : library;
  entry["settings"] = settings;
  std::ofstream out(SettingsDirectory(g_root, {}) / (prog_id + ".json"));
  out << entry.toStyledString();
  // Reports whether opening the file and writing to it succeeded; the file is closed when out
  // leaves scope.
  return static_cast<bool>(out);
}

void UnregisterEmulator(const std::string& prog_id) {
  std::error_code ignored;
  // The error_code overload does not throw, so removing a registration that does not exist does
  // nothing.
  std::filesystem::remove(SettingsDirectory(g_root, {}) / (prog_id + ".json"), ignored);
}

void CorruptRegistration(const std::string& prog_id) {
  // Writes the start of a JSON object that is never closed, so the file is not valid JSON.
  std::ofstream(SettingsDirectory(g_root, {}) / (prog_id + ".json")) << R"({"progId": ")" << prog_id << R"(", )";
}

bool ParseClsid(const std::string& text, GUID& out) { return sb::com::ParseGuid(text, out); }

std::string Utf8Path(const std::filesystem::path& path) { return path.string(); }

// RTLD_NOW resolves every symbol at load time, so a library with unresolved references fails to
// load; RTLD_LOCAL keeps its symbols out of the global scope.
Library::Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
Library::~Library() {
  if (handle_ != nullptr) dlclose(handle_);
}
void (*Library::Symbol(const char* name) const)() {
  return reinterpret_cast<void (*)()>(dlsym(handle_, name));
}

}  // namespace sb::test
