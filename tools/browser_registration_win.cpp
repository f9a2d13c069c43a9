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

#include "platform/text_conversion.h"
#include "tools/browser_registration.h"
#include "tools/process.h"

namespace sb::tools::browser {
namespace {

namespace fs = std::filesystem;

std::wstring Wide(const std::string& utf8) { return MultiByteToWide(utf8, kCodePageUtf8); }

std::wstring KeyOf(BrowserKind kind) {
  const wchar_t* vendor = L"";
  switch (kind) {
    case BrowserKind::kChromium: vendor = L"Software\\Chromium"; break;
    case BrowserKind::kChrome: vendor = L"Software\\Google\\Chrome"; break;
    case BrowserKind::kEdge: vendor = L"Software\\Microsoft\\Edge"; break;
    case BrowserKind::kFirefox: vendor = L"Software\\Mozilla"; break;
  }
  return std::wstring(vendor) + L"\\NativeMessagingHosts\\" + Wide(kHostManifestName);
}

fs::path ManifestIn(const fs::path& dir, BrowserKind kind) {
  return dir / (std::string(kHostManifestName) + (kind == BrowserKind::kFirefox ? ".firefox.json" : ".json"));
}

std::optional<std::wstring> KeyValue(HKEY root, BrowserKind kind) {
  wchar_t buffer[2048] = {};
  DWORD bytes = sizeof buffer;
  if (RegGetValueW(root, KeyOf(kind).c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

struct Options {
  bool system = false;
  std::vector<BrowserKind> browsers{std::begin(kAllBrowsers), std::end(kAllBrowsers)};
  std::string host;
  std::string extension_id = kExtensionId;
  std::string dir;
};

bool Parse(const std::vector<std::string>& args, bool install, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--system") {
      o.system = true;
    } else if (a == "--browser" && has_value) {
      if (!ParseBrowsers(args[++i], o.browsers)) {
        std::cerr << "signbridge: unknown browser \"" << args[i] << "\" (chromium, chrome, edge, firefox or all)\n";
        return false;
      }
    } else if (a == "--dir" && has_value) {
      o.dir = args[++i];
    } else if (install && a == "--host" && has_value) {
      o.host = args[++i];
    } else if (install && a == "--extension-id" && has_value) {
      o.extension_id = args[++i];
    } else {
      std::cerr << "signbridge: unexpected argument \"" << a << "\"\n\nusage:\n" << SB_BROWSER_USAGE;
      return false;
    }
  }
  return true;
}

}  // namespace

std::string FindHostBinary() {
  const std::string dir = ExecutableDirectory();
  if (dir.empty()) return {};
  for (const fs::path& candidate : {fs::path(dir) / "signbridge-host.exe", fs::path(dir) / ".." / "host" / "signbridge-host.exe"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return fs::weakly_canonical(candidate, ec).string();
  }
  return {};
}

bool WriteManifest(const fs::path& file, const Json::Value& manifest, std::string& error) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  const fs::path temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << Json::writeString(builder, manifest) << "\n";
    out.flush();
    if (!out) {
      error = "cannot write " + temp.string();
      fs::remove(temp, ec);
      return false;
    }
  }
  fs::rename(temp, file, ec);
  if (ec) {
    error = "cannot replace " + file.string() + ": " + ec.message();
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

int InstallBrowserCommand(const std::vector<std::string>& args) {
  Options o;
  if (!Parse(args, true, o)) return 2;
  if (o.host.empty()) o.host = FindHostBinary();
  if (o.host.empty()) {
    std::cerr << "signbridge: signbridge-host.exe is not beside this tool; name it with --host PATH\n";
    return 1;
  }
  if (!fs::path(o.host).is_absolute()) {
    std::cerr << "signbridge: the host path must be absolute (browsers ignore a relative one): " << o.host << "\n";
    return 2;
  }
  std::error_code ec;
  if (!fs::is_regular_file(o.host, ec)) {
    std::cerr << "signbridge: the host " << o.host << " does not exist\n";
    return 1;
  }
  if (o.extension_id.size() != 32 || o.extension_id.find_first_not_of("abcdefghijklmnop") != std::string::npos) {
    std::cerr << "signbridge: an extension ID is 32 letters a to p: " << o.extension_id << "\n";
    return 2;
  }
  const fs::path dir = o.dir.empty() ? fs::path(o.host).parent_path() : fs::path(o.dir);
  const HKEY root = o.system ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  int result = 0;
  for (BrowserKind kind : o.browsers) {
    if (!IsRegistrable(kind)) {
      // Neither a key nor a manifest: a manifest must name the extension it admits.
      std::cerr << "signbridge: " << BrowserName(kind) << ": not registered: no build of the extension runs in it\n";
      result = 1;
      continue;
    }
    const fs::path file = ManifestIn(dir, kind);
    std::string error;
    if (!WriteManifest(file, MakeHostManifest(kind, o.host, o.extension_id), error)) {
      std::cerr << "signbridge: " << BrowserName(kind) << ": " << error << "\n";
      result = 1;
      continue;
    }
    const std::wstring value = file.wstring();
    const LSTATUS status = RegSetKeyValueW(root, KeyOf(kind).c_str(), nullptr, REG_SZ, value.c_str(),
                                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
      std::cerr << "signbridge: " << BrowserName(kind) << ": cannot write the registry key (error " << status << ")"
                << (status == ERROR_ACCESS_DENIED ? "; --system needs administrator rights" : "") << "\n";
      result = 1;
      continue;
    }
    std::cout << BrowserName(kind) << ": " << file.string() << "\n";
  }
  return result;
}

int UninstallBrowserCommand(const std::vector<std::string>& args) {
  Options o;
  if (!Parse(args, false, o)) return 2;
  const HKEY root = o.system ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  for (BrowserKind kind : o.browsers) {
    const auto manifest = KeyValue(root, kind);
    RegDeleteTreeW(root, KeyOf(kind).c_str());
    if (!manifest) continue;
    // A manifest file goes with the last key that names it.
    bool still_named = false;
    for (BrowserKind other : kAllBrowsers) {
      const auto named = KeyValue(root, other);
      still_named = still_named || (named && _wcsicmp(named->c_str(), manifest->c_str()) == 0);
    }
    std::error_code ec;
    if (!still_named) fs::remove(fs::path(*manifest), ec);
    std::cout << BrowserName(kind) << ": removed\n";
  }
  return 0;
}

// Each browser's registration: the key, the manifest it names, the host that names.
int DoctorCommand(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cerr << "signbridge: usage: signbridge doctor\n";
    return 2;
  }
  int problems = 0;
  bool any = false;
  for (BrowserKind kind : kAllBrowsers) {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      const auto manifest = KeyValue(root, kind);
      if (!manifest) continue;
      any = true;
      const ManifestCheck check = CheckManifest(fs::path(*manifest), kind);
      std::cout << BrowserName(kind) << (root == HKEY_CURRENT_USER ? " (user): " : " (machine): ")
                << fs::path(*manifest).string() << ": ";
      if (check.state == ManifestCheck::State::kUsable) {
        std::cout << "usable, host " << check.host_path << "\n";
      } else {
        ++problems;
        std::cout << (check.state == ManifestCheck::State::kMissing ? "missing" : check.detail) << "\n";
      }
    }
  }
  if (!any) {
    std::cout << "no browser knows the host: run signbridge install-browser\n";
    ++problems;
  }
  return problems == 0 ? 0 : 1;
}

ManifestCheck CheckManifest(const fs::path& file, BrowserKind kind, const std::string& extension_id) {
  ManifestCheck check;
  std::ifstream in(file, std::ios::binary);
  if (!in) return check;
  Json::CharReaderBuilder builder;
  Json::Value m;
  std::string errors;
  check.state = ManifestCheck::State::kBroken;
  if (!Json::parseFromStream(builder, in, &m, &errors) || !m.isObject()) {
    check.detail = "not valid JSON";
    return check;
  }
  check.host_path = m["path"].isString() ? m["path"].asString() : "";
  std::error_code ec;
  const Json::Value expected = MakeHostManifest(kind, check.host_path, extension_id);
  if (m["name"] != expected["name"]) {
    check.detail = "the name is not " + std::string(kHostManifestName);
  } else if (check.host_path.empty() || !fs::path(check.host_path).is_absolute() ||
             !fs::is_regular_file(check.host_path, ec)) {
    check.detail = "the host " + check.host_path + " does not exist";
  } else if (kind == BrowserKind::kFirefox ? m["allowed_extensions"] != expected["allowed_extensions"]
                                           : m["allowed_origins"] != expected["allowed_origins"]) {
    check.detail = "the extension is not allowed to start the host";
  } else {
    check.state = ManifestCheck::State::kUsable;
  }
  return check;
}

}  // namespace sb::tools::browser
