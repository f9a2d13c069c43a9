// A look into a component library before it is registered.
#pragma once

#include <string>

namespace sb::tools {

struct LibraryProbe {
  bool has_entry_point = false;  // exports DllGetClassObject
  std::string suggested_clsid;   // what its SignbridgeComponentClsid() returns, if it exports one
};

// Loads the library to look at its exports. On failure returns false and says why in `error`.
bool ProbeLibrary(const std::string& path, LibraryProbe& out, std::string& error);

// Calls `symbol`, an export `char* (const char*)` of the library at `path`, with `argument`, and
// gives the text it returns (which the export allocated with malloc). False with the reason in
// `error` when the library or the export is missing or the export returned nothing.
bool CallTextExport(const std::string& path, const char* symbol, const std::string& argument, std::string& out,
                    std::string& error);

namespace detail {

// The platform's part (library_probe_posix.cpp, library_probe_win.cpp). Loads the library at
// `path` (UTF-8) and leaves it loaded: unloading a component that started threads or registered
// destructors is not safe, and this process ends soon. Null with the reason in `error` when it
// cannot be loaded.
void* LoadLibraryToProbe(const std::string& path, std::string& error);
// The address of the loaded library's export `name`; null when it has none.
using TExport = void (*)();
TExport FindExport(void* library, const char* name);

}  // namespace detail
}  // namespace sb::tools
