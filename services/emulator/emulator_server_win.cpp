// The class objects of the emulator library as an in-process COM server on Windows (its entry
// points and registration: com/server/exports_win.cpp).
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
#include "platform/text_conversion.h"
#include "service_api/sign_service.h"
#include "services/emulator/emulator_server.h"

namespace {

using sb::platform::Utf8FromWide;

bool ParseObject(std::istream& in, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::string errors;
  return Json::parseFromStream(builder, in, &out, &errors) && out.isObject();
}

// The settings of class `clsid`; false when they exist but are no JSON object.
bool LoadClassSettings(const std::wstring& clsid, const std::filesystem::path& library, Json::Value& out) {
  out = Json::Value(Json::objectValue);
  if (const auto text = sb::com::ReadClassesText(L"CLSID\\" + clsid, L"Settings")) {
    std::istringstream in(Utf8FromWide(*text));
    return ParseObject(in, out);
  }
  std::filesystem::path file = library;
  file.replace_extension(L".settings.json");
  std::ifstream in(file, std::ios::binary);
  return !in || ParseObject(in, out);
}

}  // namespace

const sb::com::ComponentInfo& sb::com::ThisComponent() { return sb::emulator::EmulatorComponent(); }

// Gives the class factory of any class registered with this library.
HRESULT sb::com::GetComponentClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  const std::wstring clsid_text = sb::com::GuidText(clsid);
  const auto prog_id = sb::com::ReadClassesText(L"CLSID\\" + clsid_text + L"\\ProgID", L"");
  if (!prog_id) return CLASS_E_CLASSNOTAVAILABLE;
  const std::filesystem::path library = ComponentLibraryPath();
  sb::emulator::ServiceConfig config;
  config.prog_id = Utf8FromWide(*prog_id);
  config.base_directory = library.parent_path();
  if (!LoadClassSettings(clsid_text, library, config.settings)) {
    // Reported when an object is made, like any other settings problem.
    config.settings_error = "the settings of " + config.prog_id + " are no JSON object";
  }
  return sb::emulator::GetFactory(std::move(config), riid, ppv);
}

void sb::emulator::PrintOnStandardOutput(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}
