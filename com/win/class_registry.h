// Registration of in-process COM servers in the Windows registry: the ProgID key, the class key
// with its InprocServer32 library and threading model, and a settings text for the component.
//
//   <root>\<ProgID>                       (default) description; \CLSID (default) {clsid}
//   <root>\CLSID\{clsid}                   (default) description; value "Settings" (optional)
//   <root>\CLSID\{clsid}\ProgID            (default) ProgID
//   <root>\CLSID\{clsid}\InprocServer32    (default) library path; "ThreadingModel"
//
// <root> is HKEY_CURRENT_USER\Software\Classes for the user or HKEY_LOCAL_MACHINE\Software\Classes
// for every user; lookups read the merged view HKEY_CLASSES_ROOT, where the user's keys win.
//
// Every ProgID registered here is also named in the list of the project's registrations, so that
// they can be told from the system's other classes:
//
//   HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE\Software\signbridge\Components   value <ProgID> = {clsid}
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "com/com.h"

namespace sb::com {

enum class RegistryScope { kUser, kMachine };

struct ClassRegistration {
  std::wstring prog_id;
  std::wstring clsid;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::wstring library;
  std::wstring description;
  std::wstring threading_model = L"Both";
  std::optional<std::wstring> settings;  // written as the value "Settings" of the class key
};

// Writes every key and value above, replacing an older registration of the ProgID (its class
// key goes when it named another class). S_OK or the HRESULT of the failing registry call.
[[nodiscard]] HRESULT RegisterServerClass(RegistryScope scope, const ClassRegistration& registration);

// Removes the ProgID key and the class key it names. S_FALSE when the ProgID was not registered.
[[nodiscard]] HRESULT UnregisterServerClass(RegistryScope scope, const std::wstring& prog_id);

// A text value in the merged view: `key` below HKEY_CLASSES_ROOT, `name` empty for the default
// value. Nothing when the key or value is missing or not text.
std::optional<std::wstring> ReadClassesText(const std::wstring& key, const std::wstring& name);
// The same in the classes of one scope only.
std::optional<std::wstring> ReadClassesText(RegistryScope scope, const std::wstring& key, const std::wstring& name);

// The ProgIDs registered in `scope` by RegisterServerClass and not unregistered since, sorted.
std::vector<std::wstring> RegisteredProgIds(RegistryScope scope);

// "{...}" for a class identifier.
std::wstring GuidText(REFGUID guid);

}  // namespace sb::com
