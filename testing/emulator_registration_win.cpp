/*
 * Windows side of the emulator registration for tests. A class is registered in the registry
 * through the emulator library's own exported registration function, first for the current user.
 * When object creation does not see per-user classes, it is registered again for the machine.
 * Unregistering and corrupting act on both hives. Library wraps LoadLibraryA and GetProcAddress.
 */
#include <json/writer.h>

#include "platform/text_conversion.h"
#include "testing/emulator_registration.h"

namespace sb::test {
namespace {

using sb::platform::WideFromUtf8;

// Whether object creation finds a class registered for the user. Some systems' COM (Wine's) reads
// only the machine's classes.
bool UserClassesAreSeen(const std::wstring& prog_id) {
  // S_FALSE, meaning already initialised, also counts as success and needs its matching
  // CoUninitialize. A failure, such as a thread already set to another apartment mode, must not be
  // undone, hence the SUCCEEDED check below.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CLSID clsid{};
  IClassFactory* factory = nullptr;
  // The && stops at the first failure; the class object is requested only to check that it can be
  // created in process, and is released at once.
  const bool seen = CLSIDFromProgID(prog_id.c_str(), &clsid) == S_OK &&
                    CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                     reinterpret_cast<void**>(&factory)) == S_OK;
  if (factory != nullptr) factory->Release();
  if (SUCCEEDED(init)) CoUninitialize();
  return seen;
}

}  // namespace

// The registry is the machine's; each test uses its own ProgID and class identifier.
void UseRegistryRoot(const std::filesystem::path&) {}

// Relative names start at the library's folder.
std::filesystem::path SettingsDirectory(const std::filesystem::path&, const std::string& emulator_library) {
  return std::filesystem::path(emulator_library).parent_path();
}

// Through the library's own registration function, as `signbridge register` does.
bool RegisterEmulator(const std::string& emulator_library, const std::string& prog_id, const std::string& clsid,
                      const Json::Value& settings, const std::string& library) {
  UnregisterEmulator(prog_id);  // the machine's entry would hide a new one for the user
  // loaded must stay alive while reg is called, since reg points into the library.
  Library loaded(emulator_library.c_str());
  using Register = HRESULT(STDAPICALLTYPE*)(LPCWSTR, LPCWSTR, LPCWSTR, BOOL);
  const auto reg = reinterpret_cast<Register>(loaded.Symbol("SignbridgeRegisterComponent"));
  if (reg == nullptr) return false;
  Json::StreamWriterBuilder writer;
  // Empty indentation writes the settings as a single line of JSON.
  writer["indentation"] = "";
  const std::wstring id = WideFromUtf8(prog_id);
  const std::wstring text = WideFromUtf8(Json::writeString(writer, settings));
  // FALSE goes with the per-user registration; the TRUE call below goes with choosing
  // HKEY_LOCAL_MACHINE as the root.
  if (reg(id.c_str(), WideFromUtf8(clsid).c_str(), text.c_str(), FALSE) != S_OK) return false;
  HKEY root = HKEY_CURRENT_USER;
  // If per-user classes are not seen, the user entry is removed and the class is registered again
  // for the machine.
  if (!UserClassesAreSeen(id)) {
    UnregisterEmulator(prog_id);
    if (reg(id.c_str(), WideFromUtf8(clsid).c_str(), text.c_str(), TRUE) != S_OK) return false;
    root = HKEY_LOCAL_MACHINE;
  }
  if (library.empty()) return true;
  // When another library is requested, the class's InprocServer32 default value, under whichever
  // hive was used, is overwritten with that library's path.
  const std::wstring server = L"Software\\Classes\\CLSID\\" + WideFromUtf8(clsid) + L"\\InprocServer32";
  const std::wstring path = WideFromUtf8(library);
  // The size is in bytes and includes the terminating null: a path of 8 characters gives 9 × 2 =
  // 18.
  return RegSetKeyValueW(root, server.c_str(), nullptr, REG_SZ, path.c_str(),
                         static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

void UnregisterEmulator(const std::string& prog_id) {
  const std::wstring key = L"Software\\Classes\\" + WideFromUtf8(prog_id);
  // Both hives are cleared; failures, such as a missing key or no rights on the machine's hive,
  // are ignored.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t clsid[64] = {};
    DWORD bytes = sizeof clsid;
    // The class identifier is read from the ProgID's CLSID key before the ProgID tree is deleted,
    // since that key is where it is found; bytes carries the buffer size in and the stored length
    // out.
    if (RegGetValueW(root, (key + L"\\CLSID").c_str(), nullptr, RRF_RT_REG_SZ, nullptr, clsid, &bytes) ==
        ERROR_SUCCESS) {
      RegDeleteTreeW(root, (L"Software\\Classes\\CLSID\\" + std::wstring(clsid)).c_str());
    }
    RegDeleteTreeW(root, key.c_str());
  }
}

void CorruptRegistration(const std::string& prog_id) {
  const std::wstring key = L"Software\\Classes\\" + WideFromUtf8(prog_id) + L"\\CLSID";
  static const wchar_t kNotAClass[] = L"{not a class identifier}";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_SET_VALUE, &handle) != ERROR_SUCCESS) continue;
    // sizeof includes the terminating null; the value replaces the class identifier, so looking up
    // the ProgID no longer yields a valid class.
    RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kNotAClass), sizeof kNotAClass);
    RegCloseKey(handle);
  }
}

bool ParseClsid(const std::string& text, GUID& out) {
  return SUCCEEDED(CLSIDFromString(WideFromUtf8(text).c_str(), &out));
}

std::string Utf8Path(const std::filesystem::path& path) {
  // u8string gives the path as UTF-8 char8_t text, and copying it into std::string keeps those
  // bytes unchanged.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// LoadLibraryA takes the path in the system's ANSI code page.
Library::Library(const char* path) : handle_(LoadLibraryA(path)) {}
Library::~Library() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}
void (*Library::Symbol(const char* name) const)() {
  return reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace sb::test
