// Browser registration on Windows: the host manifests beside the host and, per browser, a registry
// key whose default value names the manifest file:
//
//   HKCU or HKLM\Software\Chromium\NativeMessagingHosts\<name>
//   HKCU or HKLM\Software\Google\Chrome\NativeMessagingHosts\<name>
//   HKCU or HKLM\Software\Microsoft\Edge\NativeMessagingHosts\<name>
//   HKCU or HKLM\Software\Mozilla\NativeMessagingHosts\<name>
//
// The Chromium-family browsers share "<name>.json"; Firefox reads "<name>.firefox.json", which
// admits the add-on ID of the Firefox build.

#include <windows.h>

#include <json/reader.h>
#include <json/writer.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "com/win/class_registry.h"
#include "service_api/sign_service.h"
#include "platform/system_message.h"
#include "platform/text_conversion.h"
#include "services/openssl/settings_schema.h"
#include "tools/browser_registration.h"
#include "tools/command_args.h"
#include "tools/doctor_checks.h"
#include "tools/file_io.h"
#include "tools/printable.h"
#include "tools/program.h"
#include "tools/utf8_path.h"

namespace sb::tools::browser {
namespace {

namespace fs = std::filesystem;

using sb::platform::WideFromUtf8;
using sb::platform::Utf8FromWide;

// The path is relative to whichever root the caller opens, HKCU or HKLM. For example, kEdge gives
// "Software\Microsoft\Edge\NativeMessagingHosts\" followed by the host name.
std::wstring KeyOf(BrowserKind kind) {
  const wchar_t* vendor = L"";
  switch (kind) {
    case BrowserKind::kChromium: vendor = L"Software\\Chromium"; break;
    case BrowserKind::kChrome: vendor = L"Software\\Google\\Chrome"; break;
    case BrowserKind::kEdge: vendor = L"Software\\Microsoft\\Edge"; break;
    case BrowserKind::kFirefox: vendor = L"Software\\Mozilla"; break;
  }
  return std::wstring(vendor) + L"\\NativeMessagingHosts\\" + WideFromUtf8(kHostManifestName);
}

// Only Firefox gets the ".firefox.json" name, so Chromium, Chrome and Edge write and name the same
// file in dir. With an empty dir the result is the bare file name, which IsOurManifest compares
// against.
fs::path ManifestIn(const fs::path& dir, BrowserKind kind) {
  return dir / PathFromUtf8(std::string(kHostManifestName) + (kind == BrowserKind::kFirefox ? ".firefox.json" : ".json"));
}

// Reads the key's default value and accepts only REG_SZ. A missing key, a value of another type,
// or a value longer than the 2048-character buffer all give nullopt rather than a partial path.
// bytes is a size in bytes, not characters.
std::optional<std::wstring> KeyValue(HKEY root, BrowserKind kind) {
  wchar_t buffer[2048] = {};
  DWORD bytes = sizeof buffer;
  if (RegGetValueW(root, KeyOf(kind).c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

// Whether `file` is a host manifest as install-browser writes it: named as ours, a regular file of
// a manifest's size holding a JSON object whose "name" is the host's.
bool IsOurManifest(const fs::path& file) {
  // Only the file name is compared, case-insensitively, against both names ManifestIn produces, so
  // the file may sit in any folder.
  const std::wstring name = file.filename().wstring();
  if (_wcsicmp(name.c_str(), ManifestIn(fs::path(), BrowserKind::kChromium).filename().wstring().c_str()) != 0 &&
      _wcsicmp(name.c_str(), ManifestIn(fs::path(), BrowserKind::kFirefox).filename().wstring().c_str()) != 0) {
    return false;
  }
  // A file with the right name still goes only if its content parses to an object whose "name"
  // equals the host's name.
  Json::Value m;
  std::string error;
  return ReadJsonFile(Utf8(file), false, m, error) && m.isObject() && m["name"].isString() &&
         m["name"].asString() == kHostManifestName;
}

}  // namespace

// ReplaceFile's result and error text pass straight back to the caller, which reports the error
// for one browser and moves on to the next.
bool WriteManifest(const fs::path& file, const Json::Value& manifest, std::string& error) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return ReplaceFile(Utf8(file), Json::writeString(builder, manifest) + "\n", 0644, 0755, error);
}

// Exit codes are 2 for usage errors (bad options, a relative host path, a malformed ID) and 1 for
// a host that is not found or any browser left unregistered. Otherwise the code is 0.
int InstallBrowserCommand(const std::vector<std::string>& args) {
  BrowserOptions o;
  if (!ParseBrowserOptions(args, true, o, std::cerr)) return 2;
  // Without --host, the host found beside this tool is used.
  if (o.host.empty()) o.host = FindHostBinary();
  if (o.host.empty()) {
    std::cerr << "signbridge: signbridge-host.exe is not beside this tool; name it with --host PATH\n";
    return 1;
  }
  const fs::path host = PathFromUtf8(o.host);
  // The relative-path check comes before the existence check, so a relative path is refused even
  // when it would resolve from the current directory.
  if (!host.is_absolute()) {
    std::cerr << "signbridge: the host path must be absolute (browsers ignore a relative one): " << o.host << "\n";
    return 2;
  }
  std::error_code ec;
  if (!fs::is_regular_file(host, ec)) {
    std::cerr << "signbridge: the host " << o.host << " does not exist\n";
    return 1;
  }
  // The ID must be exactly 32 characters from a to p. "abc" fails on its size; a 32-character ID
  // holding 'q' or an uppercase letter fails on find_first_not_of.
  if (o.extension_id.size() != 32 || o.extension_id.find_first_not_of("abcdefghijklmnop") != std::string::npos) {
    std::cerr << "signbridge: an extension ID is 32 letters a to p: " << o.extension_id << "\n";
    return 2;
  }
  // Without --dir, the manifests go into the host's own folder.
  const fs::path dir = o.dir.empty() ? host.parent_path() : PathFromUtf8(o.dir);
  // --system writes under HKLM, for every user; otherwise the keys go under HKCU.
  const HKEY root = o.system ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  int result = 0;
  // Each browser is handled on its own. A failure sets result to 1 and continues, so browsers
  // registered earlier stay registered.
  for (BrowserKind kind : o.browsers) {
    if (!IsRegistrable(kind)) {
      // Neither a key nor a manifest: a manifest must name the extension it admits.
      std::cerr << "signbridge: " << BrowserName(kind) << ": not registered: no build of the extension runs in it\n";
      result = 1;
      continue;
    }
    // The manifest is written before its key, so a key is set only after its file was written. If
    // the key then fails, the written manifest stays on disk.
    const fs::path file = ManifestIn(dir, kind);
    std::string error;
    if (!WriteManifest(file, MakeHostManifest(kind, o.host, o.extension_id), error)) {
      std::cerr << "signbridge: " << BrowserName(kind) << ": " << error << "\n";
      result = 1;
      continue;
    }
    // The size passed counts the terminating null. For example, a 40-character path gives 41 × 2 =
    // 82 bytes. RegSetKeyValueW creates the key if it does not exist.
    const std::wstring value = file.wstring();
    const LSTATUS status = RegSetKeyValueW(root, KeyOf(kind).c_str(), nullptr, REG_SZ, value.c_str(),
                                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
      std::cerr << "signbridge: " << BrowserName(kind) << ": cannot write the registry key (error " << status << ")"
                << (status == ERROR_ACCESS_DENIED ? "; --system needs administrator rights" : "") << "\n";
      result = 1;
      continue;
    }
    std::cout << BrowserName(kind) << ": " << Utf8(file) << "\n";
  }
  return result;
}

// Returns 0 whenever the options parse, because failures to delete keys or files are not reported
// as errors.
int UninstallBrowserCommand(const std::vector<std::string>& args) {
  BrowserOptions o;
  if (!ParseBrowserOptions(args, false, o, std::cerr)) return 2;
  const HKEY root = o.system ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  for (BrowserKind kind : o.browsers) {
    // The value is read before the key is deleted, because it is the only record of which manifest
    // file this browser used.
    const auto manifest = KeyValue(root, kind);
    // The result is ignored, so a browser that was never registered is passed over without
    // complaint.
    RegDeleteTreeW(root, KeyOf(kind).c_str());
    // "removed" is printed only for a key that held a string value.
    if (!manifest) continue;
    // A manifest file goes with the last key that names it.
    bool still_named = false;
    // This runs after the key for kind is deleted, so only the other browsers under the same root
    // can still name the file. For example, uninstalling Chrome alone keeps "<name>.json" while
    // Edge's key names it.
    for (BrowserKind other : kAllBrowsers) {
      const auto named = KeyValue(root, other);
      still_named = still_named || (named && _wcsicmp(named->c_str(), manifest->c_str()) == 0);
    }
    std::cout << BrowserName(kind) << ": removed\n";
    if (still_named) continue;
    // The value may have been changed to name any file: only a manifest of ours goes.
    const fs::path file(*manifest);
    if (!IsOurManifest(file)) {
      std::cout << BrowserName(kind) << ": left " << Printable(Utf8(file))
                << " in place: it is not a host manifest that signbridge writes\n";
      continue;
    }
    std::error_code ec;
    // A removal failure is ignored, just like the key deletion.
    fs::remove(file, ec);
  }
  return 0;
}

namespace {

// The signing service as object creation finds it: its registration, its library, an object of
// its class, and for the default service its key settings.
void CheckSigningService(const std::string& host, DoctorReport& report) {
  using sb::com::RegistryScope;
  const std::wstring prog_id = WideFromUtf8(kSignServiceProgId);
  // Without a CLSID behind the ProgID, none of the checks below can run.
  const auto clsid = sb::com::ReadClassesText(prog_id + L"\\CLSID", L"");
  if (!clsid) {
    report.Missing(std::string("no signing service is registered under ") + kSignServiceProgId +
                   " (signbridge register service LIBRARY)");
    return;
  }
  // A value found in the user scope marks the registration as per-user. Otherwise it is reported
  // as being for every user, and class_key names the matching hive in messages.
  const bool for_user = sb::com::ReadClassesText(RegistryScope::kUser, prog_id + L"\\CLSID", L"").has_value();
  const std::wstring class_key = std::wstring(for_user ? L"HKEY_CURRENT_USER" : L"HKEY_LOCAL_MACHINE") +
                                 L"\\Software\\Classes\\CLSID\\" + *clsid;
  report.Ok("signing service registered " + std::string(for_user ? "for this user" : "for every user") + " as " +
            Utf8FromWide(*clsid));

  // The library is the default value of the class's InprocServer32 key.
  const auto library = sb::com::ReadClassesText(L"CLSID\\" + *clsid + L"\\InprocServer32", L"");
  if (!library || library->empty()) {
    report.Problem("the signing service's class " + Utf8FromWide(class_key) + " names no library");
    return;
  }
  const std::string library_text = Printable(Utf8FromWide(*library));
  // A bare file name is looked for the way the system looks for libraries.
  const bool absolute = fs::path(*library).is_absolute();
  std::error_code ec;
  // Only an absolute path can be checked for existence here. A bare name is left to
  // LoadLibraryExW's search.
  if (absolute && !fs::is_regular_file(fs::path(*library), ec)) {
    report.Problem("the signing service library " + library_text + " does not exist");
    return;
  }
  // For an absolute path, LOAD_WITH_ALTERED_SEARCH_PATH makes the library's own folder the place
  // its dependencies are looked for.
  HMODULE module = LoadLibraryExW(library->c_str(), nullptr, absolute ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (module == nullptr) {
    const DWORD error = GetLastError();
    report.Problem("the signing service library " + library_text + " cannot be loaded: " +
                   Utf8FromWide(sb::platform::SystemMessage(error)) + " (error " + std::to_string(error) + ")");
    return;
  }
  const bool has_entry_point = GetProcAddress(module, "DllGetClassObject") != nullptr;
  // The library is freed at once; CoCreateInstance below loads it again through the class
  // registration.
  FreeLibrary(module);
  if (!has_entry_point) {
    report.Problem("the signing service library " + library_text + " is no component library (no DllGetClassObject)");
    return;
  }
  report.Ok("signing service library " + library_text);

  bool created = false;
  // CoInitializeEx returns S_FALSE when this thread is already initialized, which still needs a
  // matching CoUninitialize. It returns RPC_E_CHANGED_MODE for a thread in another apartment,
  // which must not be uninitialized. The SUCCEEDED test before CoUninitialize covers both cases.
  const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CLSID class_id{};
  HRESULT hr = CLSIDFromString(clsid->c_str(), &class_id);
  IUnknown* object = nullptr;
  // CLSCTX_INPROC_SERVER limits creation to the in-process library checked above.
  if (SUCCEEDED(hr)) hr = CoCreateInstance(class_id, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
  if (SUCCEEDED(hr) && object != nullptr) {
    object->Release();
    created = true;
    report.Ok("the signing service makes objects of its class");
  } else {
    // The system text for hr is the fallback, with its trailing newlines stripped. A description
    // from the thread's error info replaces it when one is set.
    std::string reason = Utf8FromWide(sb::platform::SystemMessage(static_cast<std::uint32_t>(hr)));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
      BSTR description = nullptr;
      if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
        reason = Utf8FromWide(std::wstring(description, SysStringLen(description)));
        SysFreeString(description);
      }
      info->Release();
    }
    char code[16];
    // The code is printed as eight hex digits, for example 0x80040154 for a class that is not
    // registered.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    report.Problem("the signing service cannot make an object of its class: " + std::string(code) +
                   (reason.empty() ? "" : " " + reason));
  }
  if (SUCCEEDED(joined)) CoUninitialize();

  // The default service reads its key from its settings; other services keep their own.
  if (_wcsicmp(clsid->c_str(), WideFromUtf8(openssl_service::settings_schema::kClsid).c_str()) == 0) {
    Json::Value settings(Json::objectValue);
    const std::string where = "the value Settings of " + Utf8FromWide(class_key);
    // A missing Settings value leaves an empty object that is still checked. Only text that is
    // present but invalid ends the check here, which also skips the host session check.
    if (const auto text = sb::com::ReadClassesText(L"CLSID\\" + *clsid, L"Settings")) {
      Json::CharReaderBuilder builder;
      std::string errors;
      std::istringstream in(Utf8FromWide(*text));
      if (!Json::parseFromStream(builder, in, &settings, &errors) || !settings.isObject()) {
        report.Problem(where + " is not a JSON object");
        return;
      }
    }
    CheckServiceSettings(settings, {where, where}, report);
    // The library's folder is passed to CheckKeySettings as the base directory.
    CheckKeySettings(settings, fs::path(*library).parent_path(), {where, where}, report);
  } else {
    report.Note("the registered signing service is not the default one: its key settings are its own affair");
  }
  // The session check needs both a created object and a found host. Every earlier return skips it.
  if (created && !host.empty()) CheckHostSession(host, report);
}

}  // namespace

// The host, each browser's registration (the key, the manifest it names, the host that names),
// and the signing service.
int DoctorCommand(const std::vector<std::string>& args) {
  std::string extension_id;
  if (!ParseDoctorArgs(args, extension_id, std::cerr)) return 2;
  DoctorReport report(std::cout);

  const std::string host = FindHostBinary();
  if (host.empty()) {
    report.Missing("the host program signbridge-host.exe is not installed beside this tool");
  } else {
    report.Ok("host program " + host);
  }

  // Counts usable registrations across both roots, so a browser registered in both HKCU and HKLM
  // counts twice. The count is used only to tell zero from more than zero.
  int usable = 0;
  for (BrowserKind kind : kAllBrowsers) {
    bool found = false;
    // Each browser is checked under the user root first, then the machine root, and each
    // registration gets its own report line.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      const auto manifest = KeyValue(root, kind);
      if (!manifest) continue;
      found = true;
      const std::string name = std::string(BrowserName(kind)) + (root == HKEY_CURRENT_USER ? " (user)" : " (machine)");
      const std::string file = Printable(Utf8FromWide(*manifest));
      const ManifestCheck check = CheckManifest(fs::path(*manifest), kind, extension_id);
      if (check.state == ManifestCheck::State::kMissing) {
        report.Problem(name + ": the registry names the host manifest " + file + ", which does not exist");
      } else if (check.state == ManifestCheck::State::kBroken) {
        report.Problem(name + ": the host manifest " + file + " " + check.detail);
      } else {
        ++usable;
        report.Ok(name + ": registered (" + file + ")");
        std::error_code ec;
        // A usable manifest may start a different host than the one found beside this tool. An
        // error from equivalent also leads to this note.
        if (!host.empty() && !fs::equivalent(PathFromUtf8(check.host_path), PathFromUtf8(host), ec)) {
          report.Note(name + " starts " + Printable(check.host_path) + ", not " + Printable(host));
        }
      }
    }
    if (!found) report.Note(std::string(BrowserName(kind)) + ": the host is not registered for this browser");
  }
  if (usable == 0) {
    report.Missing("no browser knows the host: run \"signbridge install-browser\" (or with --system as administrator)");
  }

  CheckSigningService(host, report);
  // The exit code is whatever Finish returns for the report.
  return report.Finish();
}

ManifestCheck CheckManifest(const fs::path& file, BrowserKind kind, const std::string& extension_id) {
  ManifestCheck check;
  std::error_code ec;
  // When the file does not exist, or its existence cannot be determined, the check is returned in
  // its default-constructed state, which the doctor reports as missing.
  if (!fs::exists(file, ec)) return check;
  Json::Value m;
  std::string error;
  // From here on, every early return reports the manifest as broken with a detail.
  check.state = ManifestCheck::State::kBroken;
  if (!ReadJsonFile(Utf8(file), false, m, error)) {
    check.detail = "cannot be read: " + error;
    return check;
  }
  if (!m.isObject()) {
    check.detail = "not valid JSON";
    return check;
  }
  check.host_path = m["path"].isString() ? m["path"].asString() : "";
  // The expected manifest is built from the file's own path, so only "name" and the browser's
  // allow-list field are compared; other fields are not checked.
  const Json::Value expected = MakeHostManifest(kind, check.host_path, extension_id);
  const fs::path host = PathFromUtf8(check.host_path);
  if (m["name"] != expected["name"]) {
    check.detail = "the name is not " + std::string(kHostManifestName);
  } else if (check.host_path.empty() || !host.is_absolute() || !fs::is_regular_file(host, ec)) {
    check.detail = "the host " + Printable(check.host_path) + " does not exist";
  } else if (kind == BrowserKind::kFirefox ? m["allowed_extensions"] != expected["allowed_extensions"]
                                           : m["allowed_origins"] != expected["allowed_origins"]) {
    check.detail = "the extension is not allowed to start the host";
  } else {
    check.state = ManifestCheck::State::kUsable;
  }
  return check;
}

}  // namespace sb::tools::browser
