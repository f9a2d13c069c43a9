/*
 * Windows helpers for the emulator tests. Library loads the emulator DLL and looks up its exports.
 * RegisterEmulator hands the settings, serialized as one-line JSON, to the DLL's exported
 * registration function. UnregisterEmulator deletes the current user's registry keys for a ProgID
 * and its class. Wide converts the UTF-8 arguments for the wide-character Windows calls.
 */
#include <json/writer.h>

#include "services/emulator/emulator_test_support.h"

namespace sb::emulator::test {
namespace {

// Converts in two passes: the first call only measures the UTF-16 length, and the second fills a
// string of that size. Empty input returns early without calling the API.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), result.data(), size);
  return result;
}

}  // namespace

// The registry is the machine's; each test uses its own ProgID and class identifier.
void UseRegistryRoot(const std::filesystem::path&) {}

// Relative names start at the library's folder.
std::filesystem::path SettingsDirectory(const std::filesystem::path&) {
  return std::filesystem::path(SB_EMULATOR_LIBRARY).parent_path();
}

// Through the library's own registration function, as `signbridge register` does.
bool RegisterEmulator(const std::string& library, const std::string& prog_id, const std::string& clsid,
                      const Json::Value& settings) {
  Library loaded(library.c_str());
  using Register = HRESULT(STDAPICALLTYPE*)(LPCWSTR, LPCWSTR, LPCWSTR, BOOL);
  const auto reg = reinterpret_cast<Register>(loaded.Symbol("SignbridgeRegisterComponent"));
  // Null here means the library failed to load or lacks the export, and either case is reported as
  // a failed registration.
  if (reg == nullptr) return false;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  // Only exactly S_OK counts as success, so any other success code fails too. The DLL stays loaded
  // until `loaded` goes out of scope after this call.
  return reg(Wide(prog_id).c_str(), Wide(clsid).c_str(), Wide(Json::writeString(writer, settings)).c_str(), FALSE) ==
         S_OK;
}

void UnregisterEmulator(const std::string& prog_id) {
  const std::wstring key = L"Software\\Classes\\" + Wide(prog_id);
  wchar_t clsid[64] = {};
  DWORD bytes = sizeof clsid;
  // The CLSID value has to be read before the ProgID tree is deleted below. If the value is
  // missing or does not fit the 64-character buffer, only the ProgID key is removed.
  if (RegGetValueW(HKEY_CURRENT_USER, (key + L"\\CLSID").c_str(), nullptr, RRF_RT_REG_SZ, nullptr, clsid, &bytes) ==
      ERROR_SUCCESS) {
    RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\Classes\\CLSID\\" + std::wstring(clsid)).c_str());
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

bool ParseClsid(const std::string& text, GUID& out) { return SUCCEEDED(CLSIDFromString(Wide(text).c_str(), &out)); }

std::string Utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Library::Library(const char* path) : handle_(LoadLibraryA(path)) {}
Library::~Library() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}
void (*Library::Symbol(const char* name) const)() {
  return reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace sb::emulator::test
