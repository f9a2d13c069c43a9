// The entry points of a component library as an in-process COM server on Windows, with its
// registration in the registry (see com/win/class_registry.h).

#include <string>

#include "com/server/component.h"
#include "com/server/object.h"
#include "com/win/class_registry.h"

#define SB_COMPONENT_EXPORT extern "C" __declspec(dllexport)

namespace {

HMODULE g_module = nullptr;

std::wstring Widen(const char* ascii) { return std::wstring(ascii, ascii + std::char_traits<char>::length(ascii)); }

HRESULT Register(const wchar_t* prog_id, const wchar_t* clsid, const wchar_t* settings, BOOL machine) {
  if (prog_id == nullptr || *prog_id == 0) return E_INVALIDARG;
  const sb::com::ComponentInfo& component = sb::com::ThisComponent();
  CLSID parsed{};
  const std::wstring clsid_text = clsid != nullptr && *clsid != 0 ? std::wstring(clsid) : Widen(component.clsid);
  if (FAILED(CLSIDFromString(clsid_text.c_str(), &parsed))) return E_INVALIDARG;
  sb::com::ClassRegistration registration;
  registration.prog_id = prog_id;
  registration.clsid = sb::com::GuidText(parsed);
  registration.library = sb::com::ComponentLibraryPath().wstring();
  registration.description = component.description;
  registration.threading_model = component.threading_model;
  if (settings != nullptr) registration.settings = std::wstring(settings);
  return sb::com::RegisterServerClass(machine ? sb::com::RegistryScope::kMachine : sb::com::RegistryScope::kUser,
                                      registration);
}

// Registers under `prog_id` for every user, or for the current user when the machine's classes
// cannot be written (no administrator rights).
HRESULT RegisterAnywhere(const wchar_t* prog_id) {
  const HRESULT hr = Register(prog_id, nullptr, nullptr, TRUE);
  return hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) ? Register(prog_id, nullptr, nullptr, FALSE) : hr;
}

HRESULT UnregisterEverywhere(const wchar_t* prog_id) {
  HRESULT result = S_OK;
  for (const auto scope : {sb::com::RegistryScope::kUser, sb::com::RegistryScope::kMachine}) {
    const HRESULT hr = sb::com::UnregisterServerClass(scope, prog_id);
    if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) result = hr;
  }
  return result;
}

// The ProgID that regsvr32 registers when it names none; null when the library has none.
const wchar_t* DefaultProgId(const wchar_t* prog_id) {
  return prog_id != nullptr && *prog_id != 0 ? prog_id : sb::com::ThisComponent().default_prog_id;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

std::filesystem::path sb::com::ComponentLibraryPath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(g_module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

SB_COMPONENT_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  return sb::com::GetComponentClassObject(clsid, riid, ppv);
}

SB_COMPONENT_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() { return sb::com::ModuleCanUnload() ? S_OK : S_FALSE; }

// regsvr32 <library>: registers the library under its default ProgID.
SB_COMPONENT_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() {
  const wchar_t* prog_id = DefaultProgId(nullptr);
  return prog_id != nullptr ? RegisterAnywhere(prog_id) : E_UNEXPECTED;
}

SB_COMPONENT_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() {
  const wchar_t* prog_id = DefaultProgId(nullptr);
  return prog_id != nullptr ? UnregisterEverywhere(prog_id) : E_UNEXPECTED;
}

// regsvr32 /n /i:Vendor.ProgID <library>: the same under another ProgID.
SB_COMPONENT_EXPORT HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR prog_id) {
  prog_id = DefaultProgId(prog_id);
  if (prog_id == nullptr) return E_INVALIDARG;
  return install ? RegisterAnywhere(prog_id) : UnregisterEverywhere(prog_id);
}

// What `signbridge register` calls: registers the library under `prog_id` with class identifier
// `clsid` (null: the suggested one) and `settings` (a JSON object text, or null for none), for the
// current user or, with `machine`, for every user.
SB_COMPONENT_EXPORT HRESULT STDAPICALLTYPE SignbridgeRegisterComponent(LPCWSTR prog_id, LPCWSTR clsid,
                                                                     LPCWSTR settings, BOOL machine) {
  return Register(prog_id, clsid, settings, machine);
}

// The class identifier that `signbridge register` uses when none is given.
SB_COMPONENT_EXPORT const char* SignbridgeComponentClsid() { return sb::com::ThisComponent().clsid; }
