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

}  // namespace sb::tools
