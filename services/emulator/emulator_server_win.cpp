// The entry points of the emulator library as an in-process COM server on Windows.
//
// The objects of a class take their settings from the value "Settings" of its class key (a JSON
// object text, as written by SignbridgeRegisterComponent), else from the file
// "<library name>.settings.json" beside the library, else they use the defaults. Relative file
// names in the settings start at the library's folder.

#include <json/reader.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "com/win/class_registry.h"
#include "service_api/sign_service.h"
#include "services/emulator/emulator_server.h"

namespace {

HMODULE g_module = nullptr;

std::filesystem::path LibraryPath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(g_module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
  return result;
}

bool ParseObject(std::istream& in, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::string errors;
  return Json::parseFromStream(builder, in, &out, &errors) && out.isObject();
}

// The settings of class `clsid`; false when they exist but are no JSON object.
bool LoadClassSettings(const std::wstring& clsid, const std::filesystem::path& library, Json::Value& out) {
  out = Json::Value(Json::objectValue);
  if (const auto text = sb::com::ReadClassesText(L"CLSID\\" + clsid, L"Settings")) {
    std::istringstream in(Utf8(*text));
    return ParseObject(in, out);
  }
  std::filesystem::path file = library;
  file.replace_extension(L".settings.json");
  std::ifstream in(file, std::ios::binary);
  return !in || ParseObject(in, out);
}

HRESULT Register(const wchar_t* prog_id, const wchar_t* clsid, const wchar_t* settings, BOOL machine) {
  if (prog_id == nullptr || *prog_id == 0) return E_INVALIDARG;
  CLSID parsed{};
  const std::wstring clsid_text = clsid != nullptr && *clsid != 0
                                      ? std::wstring(clsid)
                                      : std::wstring(sb::emulator::kEmulatorClsid,
                                                     sb::emulator::kEmulatorClsid + sizeof sb::emulator::kEmulatorClsid - 1);
  if (FAILED(CLSIDFromString(clsid_text.c_str(), &parsed))) return E_INVALIDARG;
  sb::com::ClassRegistration registration;
  registration.prog_id = prog_id;
  registration.clsid = sb::com::GuidText(parsed);
  registration.library = LibraryPath().wstring();
  registration.description = L"Emulated signing service";
  registration.threading_model = L"Both";
  if (settings != nullptr) registration.settings = std::wstring(settings);
  return sb::com::RegisterServerClass(machine ? sb::com::RegistryScope::kMachine : sb::com::RegistryScope::kUser,
                                      registration);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
  }
  return TRUE;
}

// Gives the class factory of any class registered with this library.
SB_EMULATOR_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  const std::wstring clsid_text = sb::com::GuidText(clsid);
  const auto prog_id = sb::com::ReadClassesText(L"CLSID\\" + clsid_text + L"\\ProgID", L"");
  if (!prog_id) return CLASS_E_CLASSNOTAVAILABLE;
  const std::filesystem::path library = LibraryPath();
  sb::emulator::ServiceConfig config;
  config.prog_id = Utf8(*prog_id);
  config.base_directory = library.parent_path();
  if (!LoadClassSettings(clsid_text, library, config.settings)) {
    // Reported when an object is made, like any other settings problem.
    config.settings_error = "the settings of " + config.prog_id + " are no JSON object";
  }
  return sb::emulator::GetFactory(std::move(config), riid, ppv);
}

SB_EMULATOR_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() { return sb::emulator::CanUnload() ? S_OK : S_FALSE; }

namespace {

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

}  // namespace

// regsvr32 libsb_emulator.dll: registers "TarvServiceLibrary.TarvService".
SB_EMULATOR_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() { return RegisterAnywhere(kSignServiceProgIdW); }

SB_EMULATOR_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return UnregisterEverywhere(kSignServiceProgIdW); }

// regsvr32 /n /i:Vendor.ProgID libsb_emulator.dll: the same under another ProgID.
SB_EMULATOR_EXPORT HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR prog_id) {
  if (prog_id == nullptr || *prog_id == 0) prog_id = kSignServiceProgIdW;
  return install ? RegisterAnywhere(prog_id) : UnregisterEverywhere(prog_id);
}

// What `signbridge register` calls: registers the library under `prog_id` with class identifier
// `clsid` (null: the suggested one) and `settings` (a JSON object text, or null for none), for the
// current user or, with `machine`, for every user.
SB_EMULATOR_EXPORT HRESULT STDAPICALLTYPE SignbridgeRegisterComponent(LPCWSTR prog_id, LPCWSTR clsid,
                                                                     LPCWSTR settings, BOOL machine) {
  return Register(prog_id, clsid, settings, machine);
}

// The class identifier that `signbridge register` uses when none is given.
SB_EMULATOR_EXPORT const char* SignbridgeComponentClsid() { return sb::emulator::kEmulatorClsid; }

void sb::emulator::PrintOnStandardOutput(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}
