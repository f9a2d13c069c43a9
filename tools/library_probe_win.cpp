#include "tools/library_probe.h"

#include <windows.h>

#include <cstdlib>

#include "platform/text_conversion.h"

namespace sb::tools {

bool ProbeLibrary(const std::string& path, LibraryProbe& out, std::string& error) {
  HMODULE module =
      LoadLibraryExW(sb::platform::WideFromUtf8(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return false;
  }
  out = LibraryProbe{};
  out.has_entry_point = GetProcAddress(module, "DllGetClassObject") != nullptr;
  if (FARPROC symbol = GetProcAddress(module, "SignbridgeComponentClsid")) {
    const auto suggest = reinterpret_cast<const char* (*)()>(reinterpret_cast<void (*)()>(symbol));
    if (const char* text = suggest()) out.suggested_clsid = text;
  }
  // The library stays loaded, as on other systems: this process ends soon.
  return true;
}

bool CallTextExport(const std::string& path, const char* symbol, const std::string& argument, std::string& out,
                    std::string& error) {
  HMODULE module =
      LoadLibraryExW(sb::platform::WideFromUtf8(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return false;
  }
  FARPROC found = GetProcAddress(module, symbol);
  if (found == nullptr) {
    error = path + " does not export " + symbol;
    return false;
  }
  char* text = reinterpret_cast<char* (*)(const char*)>(reinterpret_cast<void (*)()>(found))(argument.c_str());
  if (text == nullptr) {
    error = std::string(symbol) + " returned nothing";
    return false;
  }
  out = text;
  std::free(text);
  return true;
}

}  // namespace sb::tools
