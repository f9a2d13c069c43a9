// What a component library (an in-process COM server) supplies to the export set of the kit,
// com/server/exports_<platform>.cpp, which sb_com_component() in com/CMakeLists.txt builds into
// it:
//
//   DllGetClassObject          asks GetComponentClassObject
//   DllCanUnloadNow            no object of the library lives and no lock is held
//   SignbridgeComponentClsid   the class identifier `signbridge register` suggests
//
// and on Windows also DllRegisterServer, DllUnregisterServer, DllInstall and
// SignbridgeRegisterComponent, which register the library in the registry (com/win/class_registry.h).
#pragma once

#include <filesystem>

#include "com/com.h"

namespace sb::com {

struct ComponentInfo {
  const char* clsid;               // the suggested class identifier, "{...}"
  const wchar_t* description;      // Windows: the class's name in the registry
  const wchar_t* threading_model;  // Windows: the class's ThreadingModel ("Both", "Free", ...)
  const wchar_t* default_prog_id;  // Windows: what DllRegisterServer registers; null for nothing
};

// Supplied by the component library.
const ComponentInfo& ThisComponent();
// The class object for `clsid` as `riid` in `ppv` (not null; it holds null), usually through
// GetClassFactory (com/server/class_factory.h); CLASS_E_CLASSNOTAVAILABLE for a class the
// library does not serve.
HRESULT GetComponentClassObject(REFCLSID clsid, REFIID riid, void** ppv);

// The file of the component library that this code is part of; empty when it cannot be found.
std::filesystem::path ComponentLibraryPath();

}  // namespace sb::com
