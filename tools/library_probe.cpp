// The look into a component library, on the platform's loading of it.
#include "tools/library_probe.h"

#include <cstdlib>

namespace sb::tools {

bool ProbeLibrary(const std::string& path, LibraryProbe& out, std::string& error) {
  void* library = detail::LoadLibraryToProbe(path, error);
  if (library == nullptr) return false;
  // out is cleared first so a reused probe keeps nothing from another library.
  out = LibraryProbe{};
  out.has_entry_point = detail::FindExport(library, "DllGetClassObject") != nullptr;
  if (const detail::TExport symbol = detail::FindExport(library, "SignbridgeComponentClsid")) {
    const auto suggest = reinterpret_cast<const char* (*)()>(symbol);
    // A null from the export leaves suggested_clsid empty.
    if (const char* text = suggest()) out.suggested_clsid = text;
  }
  return true;
}

bool CallTextExport(const std::string& path, const char* symbol, const std::string& argument, std::string& out,
                    std::string& error) {
  // Each call loads the library again, and it stays loaded afterwards.
  void* library = detail::LoadLibraryToProbe(path, error);
  if (library == nullptr) return false;
  const detail::TExport found = detail::FindExport(library, symbol);
  if (found == nullptr) {
    error = path + " does not export " + symbol;
    return false;
  }
  char* text = reinterpret_cast<char* (*)(const char*)>(found)(argument.c_str());
  if (text == nullptr) {
    error = std::string(symbol) + " returned nothing";
    return false;
  }
  // The export allocated the text with malloc, so it is copied into out and then freed here.
  out = text;
  std::free(text);
  return true;
}

}  // namespace sb::tools
