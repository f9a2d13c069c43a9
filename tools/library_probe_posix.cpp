#include "tools/library_probe.h"

#include <dlfcn.h>

#include <cstdlib>

namespace sb::tools {

bool ProbeLibrary(const std::string& path, LibraryProbe& out, std::string& error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : "cannot load " + path;
    return false;
  }
  out = LibraryProbe{};
  out.has_entry_point = ::dlsym(handle, "DllGetClassObject") != nullptr;
  if (void* symbol = ::dlsym(handle, "SignbridgeComponentClsid")) {
    const auto suggest = reinterpret_cast<const char* (*)()>(symbol);
    const char* text = suggest();
    if (text != nullptr) out.suggested_clsid = text;
  }
  // The library stays loaded: unloading a component that started threads or registered
  // destructors is not safe, and this process ends soon.
  return true;
}

bool CallTextExport(const std::string& path, const char* symbol, const std::string& argument, std::string& out,
                    std::string& error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : "cannot load " + path;
    return false;
  }
  void* found = ::dlsym(handle, symbol);
  if (found == nullptr) {
    error = path + " does not export " + symbol;
    return false;
  }
  char* text = reinterpret_cast<char* (*)(const char*)>(found)(argument.c_str());
  if (text == nullptr) {
    error = std::string(symbol) + " returned nothing";
    return false;
  }
  out = text;
  std::free(text);
  return true;
}

}  // namespace sb::tools
