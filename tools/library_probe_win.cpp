/*
 * Loads a library for probing with LoadLibraryExW from a UTF-8 path converted to UTF-16, reporting
 * the Windows error number on failure, and finds exports with GetProcAddress.
 */
#include "tools/library_probe.h"

#include <windows.h>

#include "platform/text_conversion.h"

namespace sb::tools::detail {

void* LoadLibraryToProbe(const std::string& path, std::string& error) {
  HMODULE module =
      LoadLibraryExW(sb::platform::WideFromUtf8(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) error = "LoadLibrary failed with error " + std::to_string(GetLastError());
  return module;
}

TExport FindExport(void* library, const char* name) {
  return reinterpret_cast<TExport>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace sb::tools::detail
