/*
 * Loads a shared library for probing with dlopen, resolving all its symbols at once and keeping
 * them local, and finds exports with dlsym.
 */
#include "tools/library_probe.h"

#include <dlfcn.h>

namespace sb::tools::detail {

void* LoadLibraryToProbe(const std::string& path, std::string& error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // dlerror may return null, so a message naming the path stands in.
    error = why != nullptr ? why : "cannot load " + path;
  }
  return handle;
}

TExport FindExport(void* library, const char* name) { return reinterpret_cast<TExport>(::dlsym(library, name)); }

}  // namespace sb::tools::detail
