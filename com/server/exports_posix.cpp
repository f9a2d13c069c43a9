// The entry points of a component library on systems with the component registry.

#include <dlfcn.h>

#include "com/server/component.h"
#include "com/server/object.h"

#define SB_COMPONENT_EXPORT extern "C" __attribute__((visibility("default")))

SB_COMPONENT_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  return sb::com::GetComponentClassObject(clsid, riid, ppv);
}

SB_COMPONENT_EXPORT HRESULT DllCanUnloadNow() { return sb::com::ModuleCanUnload() ? S_OK : S_FALSE; }

// The class identifier that `signbridge register` uses when none is given.
SB_COMPONENT_EXPORT const char* SignbridgeComponentClsid() { return sb::com::ThisComponent().clsid; }

std::filesystem::path sb::com::ComponentLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ComponentLibraryPath), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}
