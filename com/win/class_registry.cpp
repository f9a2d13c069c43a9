/*
 * Writes and removes the registry keys of in-process COM classes under Software\Classes of the
 * current user or the machine, and keeps a per-scope list of the ProgIDs it registered.
 * RegisterServerClass first drops any class the ProgID named before and the old class key, then
 * writes the keys one after another. UnregisterServerClass reads the ProgID's CLSID before
 * deleting the ProgID tree, so that it can still find and delete the class key. Every text read
 * goes through ReadText, which asks RegGetValueW for the size first and then reads into a buffer
 * of that size.
 */
#include "com/win/class_registry.h"

#include <algorithm>
#include <vector>

namespace sb::com {
namespace {

// kUser gives HKEY_CURRENT_USER; any other scope gives HKEY_LOCAL_MACHINE.
HKEY RootOf(RegistryScope scope) { return scope == RegistryScope::kUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

std::wstring ClassesPath(const std::wstring& key) { return L"Software\\Classes\\" + key; }

constexpr wchar_t kComponentsKey[] = L"Software\\signbridge\\Components";

LSTATUS SetText(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY handle = nullptr;
  LSTATUS status = RegCreateKeyExW(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                   &handle, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // The byte count includes the terminating zero: "abc" gives (3 + 1) * 2 = 8 bytes.
  status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
  return status;
}

std::optional<std::wstring> ReadText(HKEY root, const std::wstring& key, const std::wstring& name) {
  DWORD type = 0;
  DWORD bytes = 0;
  // An empty name means the key's default value, which RegGetValueW takes as a null name.
  const wchar_t* value_name = name.empty() ? nullptr : name.c_str();
  if (RegGetValueW(root, key.c_str(), value_name, RRF_RT_REG_SZ, &type, nullptr, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The buffer has one element more than the reported size, so 8 bytes give room for 5 characters.
  // If the value grew between the two calls, the second call fails and nothing is returned.
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1);
  bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key.c_str(), value_name, RRF_RT_REG_SZ, &type, buffer.data(),
                   &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The text ends at the first zero, so anything after an embedded zero is dropped.
  return std::wstring(buffer.data());
}

HRESULT FromStatus(LSTATUS status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

}  // namespace

HRESULT RegisterServerClass(RegistryScope scope, const ClassRegistration& r) {
  const HKEY root = RootOf(scope);
  const std::wstring class_key = ClassesPath(L"CLSID\\" + r.clsid);
  // The comparison ignores case, so the same CLSID written in other letter case counts as
  // unchanged and nothing is unregistered.
  if (auto old = ReadText(root, ClassesPath(r.prog_id + L"\\CLSID"), L""); old && _wcsicmp(old->c_str(), r.clsid.c_str()) != 0) {
    // The class the ProgID named before goes first, as far as it can; the values written below
    // replace the ProgID's own either way.
    static_cast<void>(UnregisterServerClass(scope, r.prog_id));
  }
  // The result is ignored, because a class key that does not exist yet is the normal first
  // registration.
  RegDeleteTreeW(root, class_key.c_str());  // no value of an earlier registration survives
  // Each step runs only while every earlier one succeeded. Keys written before a failure are left
  // in place.
  LSTATUS status = SetText(root, ClassesPath(r.prog_id), nullptr, r.description);
  if (status == ERROR_SUCCESS) status = SetText(root, ClassesPath(r.prog_id + L"\\CLSID"), nullptr, r.clsid);
  if (status == ERROR_SUCCESS) status = SetText(root, class_key, nullptr, r.description);
  if (status == ERROR_SUCCESS) status = SetText(root, class_key + L"\\ProgID", nullptr, r.prog_id);
  if (status == ERROR_SUCCESS) status = SetText(root, class_key + L"\\InprocServer32", nullptr, r.library);
  if (status == ERROR_SUCCESS) {
    status = SetText(root, class_key + L"\\InprocServer32", L"ThreadingModel", r.threading_model);
  }
  if (status == ERROR_SUCCESS && r.settings) status = SetText(root, class_key, L"Settings", *r.settings);
  // The Components entry is written last, so RegisteredProgIds lists a ProgID only once all of its
  // keys were written.
  if (status == ERROR_SUCCESS) status = SetText(root, kComponentsKey, r.prog_id.c_str(), r.clsid);
  return FromStatus(status);
}

HRESULT UnregisterServerClass(RegistryScope scope, const std::wstring& prog_id) {
  const HKEY root = RootOf(scope);
  // Read before the ProgID tree is deleted, because that tree holds the CLSID.
  const auto clsid = ReadText(root, ClassesPath(prog_id + L"\\CLSID"), L"");
  RegDeleteKeyValueW(root, kComponentsKey, prog_id.c_str());
  const LSTATUS status = RegDeleteTreeW(root, ClassesPath(prog_id).c_str());
  // When the ProgID key is missing, the result is S_FALSE and no class key is touched.
  if (status == ERROR_FILE_NOT_FOUND) return S_FALSE;
  if (status != ERROR_SUCCESS) return FromStatus(status);
  if (clsid) {
    const LSTATUS class_status = RegDeleteTreeW(root, ClassesPath(L"CLSID\\" + *clsid).c_str());
    // A class key that is already gone counts as success.
    if (class_status != ERROR_SUCCESS && class_status != ERROR_FILE_NOT_FOUND) return FromStatus(class_status);
  }
  return S_OK;
}

std::optional<std::wstring> ReadClassesText(const std::wstring& key, const std::wstring& name) {
  return ReadText(HKEY_CLASSES_ROOT, key, name);
}

std::optional<std::wstring> ReadClassesText(RegistryScope scope, const std::wstring& key, const std::wstring& name) {
  return ReadText(RootOf(scope), ClassesPath(key), name);
}

std::vector<std::wstring> RegisteredProgIds(RegistryScope scope) {
  std::vector<std::wstring> names;
  HKEY handle = nullptr;
  if (RegOpenKeyExW(RootOf(scope), kComponentsKey, 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) return names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    const LSTATUS status = RegEnumValueW(handle, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    // A name longer than 255 characters is skipped, and enumeration goes on with the next index.
    if (status == ERROR_MORE_DATA) continue;  // no ProgID is that long
    if (status != ERROR_SUCCESS) break;
    // length counts the characters without the terminating zero.
    names.emplace_back(name, length);
  }
  RegCloseKey(handle);
  std::sort(names.begin(), names.end());
  return names;
}

std::wstring GuidText(REFGUID guid) {
  wchar_t text[40] = {};
  // 40 characters hold the 38-character braced form plus its zero.
  StringFromGUID2(guid, text, 40);
  return text;
}

}  // namespace sb::com
