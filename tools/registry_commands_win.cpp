// register, unregister and list on Windows: classes in the registry (see com/win/class_registry.h).

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "com/win/class_registry.h"
#include "service_api/sign_service.h"
#include "platform/text_conversion.h"
#include "tools/commands.h"
#include "tools/printable.h"
#include "tools/registry_commands.h"
#include "tools/utf8_path.h"

namespace sb::tools {
namespace {

namespace fs = std::filesystem;

using sb::platform::WideFromUtf8;
using sb::platform::Utf8FromWide;

// Formats the HRESULT as eight upper-case hex digits. For example, 5 becomes "0x00000005": 11
// characters with the terminator, within the 16-byte buffer.
std::string HResultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

}  // namespace

GUID NewClassId() {
  GUID guid{};
  CoCreateGuid(&guid);
  return guid;
}

// The UTF-8 text is widened first, because the COM parser takes a wide string; the result only
// records whether parsing succeeded.
bool ParseClassId(const std::string& text, GUID& clsid) {
  return SUCCEEDED(CLSIDFromString(WideFromUtf8(text).c_str(), &clsid));
}

int RegisterCommand(const std::vector<std::string>& args) {
  RegistrationArgs parsed;
  if (const int code = ParseRegisterArgs(args, parsed); code != kExitOk) return code;
  const std::string& prog_id = parsed.prog_id;
  const std::optional<std::string>& settings_file = parsed.settings_file;
  const std::optional<std::string>& clsid_text = parsed.clsid_text;
  const bool system = parsed.system;

  // Holds the registry text form of the identifier. Empty means none has been chosen yet.
  std::wstring clsid;
  if (clsid_text) {
    GUID guid{};
    if (const int code = ClassIdOption(*clsid_text, guid); code != kExitOk) return code;
    clsid = sb::com::GuidText(guid);
  }

  std::error_code ec;
  // PathFromUtf8 keeps non-ASCII paths intact. library_text is the UTF-8 form used by the probe
  // and in every message.
  const fs::path library = fs::absolute(PathFromUtf8(parsed.library), ec).lexically_normal();
  const std::string library_text = Utf8FromWide(library.wstring());
  // Here one check covers both a missing path and a path that is not a regular file.
  if (ec || !fs::is_regular_file(library, ec)) return Fail(kExitFailed, "the library ", library_text, " does not exist");
  LibraryProbe probe;
  if (const int code = ProbeComponentLibrary(library_text, probe); code != kExitOk) return code;

  // The settings are written compactly (empty indentation) as one wide string. nullopt means no
  // --settings was given, and that is passed on as null.
  std::optional<std::wstring> settings;
  if (settings_file) {
    Json::Value value;
    if (const int code = ReadSettingsFile(*settings_file, probe, value); code != kExitOk) return code;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    settings = WideFromUtf8(Json::writeString(writer, value));
  }

  // GetModuleHandleW finds the library only while it is still loaded, so this depends on the probe
  // leaving it loaded.
  HMODULE module = GetModuleHandleW(library.wstring().c_str());  // loaded by the probe
  using RegisterComponent = HRESULT(STDAPICALLTYPE*)(LPCWSTR, LPCWSTR, LPCWSTR, BOOL);
  const auto register_component = reinterpret_cast<RegisterComponent>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "SignbridgeRegisterComponent")));
  const std::wstring wide_prog_id = WideFromUtf8(prog_id);
  HRESULT hr;
  // When the library exports its own registration function, that function gets the --clsid text or
  // null. The library's suggestion and the "names no class" check below do not apply on this path.
  if (register_component != nullptr) {
    // The component writes its own registration, settings included.
    hr = register_component(wide_prog_id.c_str(), clsid.empty() ? nullptr : clsid.c_str(),
                            settings ? settings->c_str() : nullptr, system ? TRUE : FALSE);
  } else {
    if (clsid.empty() && !probe.suggested_clsid.empty()) clsid = WideFromUtf8(probe.suggested_clsid);
    if (clsid.empty()) {
      return Fail(kExitFailed, library_text,
                  " does not name its class identifier (no SignbridgeComponentClsid); pass --clsid {GUID} or --clsid new");
    }
    sb::com::ClassRegistration registration;
    registration.prog_id = wide_prog_id;
    registration.clsid = clsid;
    registration.library = library.wstring();
    // The ProgID doubles as the class description.
    registration.description = wide_prog_id;
    registration.settings = settings;
    hr = sb::com::RegisterServerClass(system ? sb::com::RegistryScope::kMachine : sb::com::RegistryScope::kUser,
                                      registration);
  }
  if (FAILED(hr)) {
    return Fail(kExitFailed, "cannot register ", prog_id, ": ", HResultText(hr),
                hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) ? " (--system needs administrator rights)" : "");
  }
  // The identifier is read back from the registry rather than taken from `clsid`, because the
  // component's own function may have chosen it. "?" is printed when it cannot be read.
  const auto registered = sb::com::ReadClassesText(wide_prog_id + L"\\CLSID", L"");
  std::printf("registered %s: %s -> %s (%s)\n", prog_id.c_str(), registered ? Utf8FromWide(*registered).c_str() : "?",
              library_text.c_str(), system ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER");
  return kExitOk;
}

int UnregisterCommand(const std::vector<std::string>& args) {
  RegistrationArgs parsed;
  if (const int code = ParseUnregisterArgs(args, parsed); code != kExitOk) return code;
  const std::string& prog_id = parsed.prog_id;
  const bool system = parsed.system;
  const HRESULT hr = sb::com::UnregisterServerClass(
      system ? sb::com::RegistryScope::kMachine : sb::com::RegistryScope::kUser, WideFromUtf8(prog_id));
  // S_FALSE is a success code, so it must be tested before FAILED to report "not registered"
  // rather than success.
  if (hr == S_FALSE) {
    return Fail(kExitFailed, prog_id, " is not registered", system ? "" : " for this user (a machine registration needs --system)");
  }
  if (FAILED(hr)) return Fail(kExitFailed, "cannot unregister ", prog_id, ": ", HResultText(hr));
  std::printf("unregistered %s\n", prog_id.c_str());
  return kExitOk;
}

// Every registration, user entries first: ProgID, class identifier, library, user or system, and
// what is worth knowing about it. The signing service is shown even when something else than this
// tool registered it.
int ListCommand(const std::vector<std::string>& args) {
  if (!args.empty()) return Fail(kExitUsage, "usage: signbridge list");
  using sb::com::RegistryScope;
  std::set<std::wstring> user_prog_ids;
  bool any = false;
  // The user scope is walked first, so `user_prog_ids` is complete before the machine entries are
  // marked as hidden.
  for (const RegistryScope scope : {RegistryScope::kUser, RegistryScope::kMachine}) {
    std::vector<std::wstring> prog_ids = sb::com::RegisteredProgIds(scope);
    const std::wstring service = WideFromUtf8(kSignServiceProgId);
    // The service ProgID is added when it has a CLSID key but was not among the listed ProgIDs,
    // and lower_bound places it in sorted position among them.
    if (sb::com::ReadClassesText(scope, service + L"\\CLSID", L"") &&
        std::find(prog_ids.begin(), prog_ids.end(), service) == prog_ids.end()) {
      prog_ids.insert(std::lower_bound(prog_ids.begin(), prog_ids.end(), service), service);
    }
    for (const std::wstring& prog_id : prog_ids) {
      any = true;
      const char* scope_name = scope == RegistryScope::kUser ? "user" : "system";
      // The lookup follows the ProgID's CLSID default value to the class key, then reads
      // InprocServer32 under it. A failure at either step gives an "incomplete" note.
      const auto clsid = sb::com::ReadClassesText(scope, prog_id + L"\\CLSID", L"");
      if (!clsid) {
        std::printf("%s\t-\t-\t%s\tincomplete: the ProgID names no class\n", Printable(Utf8FromWide(prog_id)).c_str(),
                    scope_name);
        continue;
      }
      const auto library = sb::com::ReadClassesText(scope, L"CLSID\\" + *clsid + L"\\InprocServer32", L"");
      std::string note;
      std::error_code ec;
      // Only absolute paths are checked for existence; a bare name may be resolved by the loader's
      // search and is not judged.
      if (!library) {
        note = "\tincomplete: the class names no library";
      } else if (fs::path(*library).is_absolute() && !fs::is_regular_file(fs::path(*library), ec)) {
        note = "\tthe library does not exist";
      }
      // Notes are appended, so one machine entry can carry both "does not exist" and "hidden by
      // the user entry".
      if (scope == RegistryScope::kUser) {
        user_prog_ids.insert(prog_id);
      } else if (user_prog_ids.count(prog_id) != 0) {
        note += "\thidden by the user entry";
      }
      // Registry texts may hold anything: a TAB or a line break stays inside its field.
      std::printf("%s\t%s\t%s\t%s%s\n", Printable(Utf8FromWide(prog_id)).c_str(), Printable(Utf8FromWide(*clsid)).c_str(),
                  library ? Printable(Utf8FromWide(*library)).c_str() : "-", scope_name, note.c_str());
    }
  }
  if (!any) std::fprintf(stderr, "signbridge: no components are registered\n");
  return kExitOk;
}

}  // namespace sb::tools
