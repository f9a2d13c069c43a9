// install-browser, uninstall-browser and doctor on Linux: host manifests in each browser's folders,
// the component registry's files, and the browsers in Snap and Flatpak packages.

#include "tools/browser_registration.h"

#include <json/reader.h>
#include <json/writer.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "com/posix/component_registry.h"
#include "service_api/sign_service.h"
#include "services/openssl/settings_schema.h"
#include "tools/command_args.h"
#include "tools/confined_browsers.h"
#include "tools/doctor_checks.h"
#include "tools/file_io.h"
#include "tools/doctor_pinentry_posix.h"
#include "tools/library_probe.h"
#include "tools/printable.h"
#include "tools/program.h"

namespace sb::tools::browser {
namespace {

namespace fs = std::filesystem;

// relative_path() drops the leading "/", because operator/ with an absolute right side would throw
// `root` away. For example, root "/tmp/r" with "/etc/chromium/native-messaging-hosts" gives
// "/tmp/r/etc/chromium/native-messaging-hosts".
fs::path Below(const fs::path& root, const char* absolute) {
  return root / fs::path(absolute).relative_path();
}

// A manifest, read within the limits of every JSON file the tool reads (file_io.h): a FIFO or a
// device planted under a manifest's name is refused at once.
bool ReadManifestFile(const fs::path& file, Json::Value& out, std::string& error) {
  return ReadJsonFile(file.string(), false, out, error);
}

// Applies the rules a browser holds a manifest's "name" to: lower-case letters, digits, '_' and
// '.', with no dot at either end and never two dots in a row. For example, "org.signbridge.host"
// passes, while "a..b", ".a" and "Org.x" fail.
bool IsValidHostName(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    // The test for a trailing dot above means a '.' is never the last character here, so name[i +
    // 1] is always a real character.
    if (!ok || (c == '.' && name[i + 1] == '.')) return false;
  }
  return true;
}

// Whether the Firefox manifest at `file` admits the add-on ID that no shipped extension owns.
bool AdmitsUnownedFirefoxId(const fs::path& file) {
  Json::Value m;
  std::string error;
  // A file that is missing, unreadable, not an object or without an array counts as not admitting
  // the ID. Neither caller then replaces or removes anything because of it.
  if (!ReadManifestFile(file, m, error) || !m.isObject() || !m["allowed_extensions"].isArray()) return false;
  for (const Json::Value& item : m["allowed_extensions"]) {
    if (item.isString() && item.asString() == kUnownedFirefoxExtensionId) return true;
  }
  return false;
}

// --dir is one browser's folder (for example a profile's NativeMessagingHosts).
bool OneBrowserForDir(const BrowserOptions& o, std::ostream& err) {
  // With --dir, TargetFile ignores the browser and always gives the same file name in that folder.
  // Several browsers would therefore overwrite one another's manifest there.
  if (!o.dir.empty() && o.browsers.size() != 1) {
    err << "signbridge: --dir needs one --browser\n";
    return false;
  }
  return true;
}

fs::path TargetFile(BrowserKind kind, const BrowserOptions& o, const Places& places) {
  // --dir overrides both the browser's usual folder and --system.
  if (!o.dir.empty()) return fs::path(o.dir) / (std::string(kHostManifestName) + ".json");
  return ManifestFile(kind, o.system, places);
}

// access() checks with the real user and group IDs, not the effective ones.
bool Readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

// If $HOME is unset or empty, the password database entry for the real user ID is used. If neither
// gives a folder, `home` stays empty and the per-user paths built from it come out relative.
Places CurrentPlaces() {
  Places places;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    places.home = home;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    places.home = pw->pw_dir;
  }
  // Chromium, Chrome and Edge keep their user data, and with it the user's host manifests, in
  // $XDG_CONFIG_HOME/<browser>. A relative value is not a valid XDG folder and is not followed.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    places.config_home = config;
  }
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    places.data_home = data;
  }
  return places;
}

fs::path ConfigHome(const Places& places) {
  // For example, home "/home/u" with config_home empty gives "/home/u/.config"; config_home
  // "/data/cfg" is used as it stands.
  return places.config_home.empty() ? places.home / ".config" : places.config_home;
}

// `system` picks the folders that every user's browser reads, which are rooted at
// places.system_root. Otherwise the per-user folders are used. Chromium, Chrome and Edge take
// theirs under ConfigHome, while Firefox always uses home/.mozilla.
fs::path ManifestDirectory(BrowserKind kind, bool system, const Places& places) {
  if (system) {
    switch (kind) {
      case BrowserKind::kChromium: return Below(places.system_root, "/etc/chromium/native-messaging-hosts");
      case BrowserKind::kChrome: return Below(places.system_root, "/etc/opt/chrome/native-messaging-hosts");
      case BrowserKind::kEdge: return Below(places.system_root, "/etc/opt/edge/native-messaging-hosts");
      case BrowserKind::kFirefox: return Below(places.system_root, "/usr/lib/mozilla/native-messaging-hosts");
    }
  }
  switch (kind) {
    case BrowserKind::kChromium: return ConfigHome(places) / "chromium/NativeMessagingHosts";
    case BrowserKind::kChrome: return ConfigHome(places) / "google-chrome/NativeMessagingHosts";
    case BrowserKind::kEdge: return ConfigHome(places) / "microsoft-edge/NativeMessagingHosts";
    // Firefox does not follow XDG_CONFIG_HOME for these.
    case BrowserKind::kFirefox: return places.home / ".mozilla/native-messaging-hosts";
  }
  // This is reached only for a value outside the enumeration, which gets an empty path.
  return {};
}

fs::path ManifestFile(BrowserKind kind, bool system, const Places& places) {
  return ManifestDirectory(kind, system, places) / (std::string(kHostManifestName) + ".json");
}

// The JSON is indented by two spaces and ends with a newline. 0644 is the file's mode and 0755 the
// mode of any folder ReplaceFile creates.
bool WriteManifest(const fs::path& file, const Json::Value& manifest, std::string& error) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  // Browsers of every user read the system folders: the manifest and the folders made for it are
  // readable by all, writable by their owner only, whatever the umask.
  return ReplaceFile(file.string(), Json::writeString(builder, manifest) + "\n", 0644, 0755, error);
}

// The checks run in a fixed order and stop at the first failure, which gives one `detail` per
// broken file. State is set to kBroken as soon as the file exists, so every early return reports
// kBroken. Only the two ends that finish the Firefox or the Chromium-family checks set kUsable.
ManifestCheck CheckManifest(const fs::path& file, BrowserKind kind, const std::string& extension_id) {
  ManifestCheck check;
  std::error_code ec;
  // exists() with an error code returns false when the path cannot be examined too, so such a file
  // is reported as kMissing rather than kBroken.
  if (!fs::exists(file, ec)) return check;
  check.state = ManifestCheck::State::kBroken;
  Json::Value m;
  std::string error;
  if (!ReadManifestFile(file, m, error)) {
    check.detail = "cannot be read: " + error;
    return check;
  }
  if (!m.isObject()) {
    check.detail = "is not a JSON object";
    return check;
  }
  const std::string name = m["name"].isString() ? m["name"].asString() : "";
  if (!IsValidHostName(name)) {
    check.detail = "has no valid \"name\" (lower-case letters, digits, dots and underscores)";
    return check;
  }
  // The name must match the file's own name, for example "org.signbridge.host" in
  // "org.signbridge.host.json". This compares the file's name, not the folder, so a manifest
  // written with --dir is judged the same way.
  if (name + ".json" != file.filename().string()) {
    check.detail = "names \"" + name + "\", which does not match its file name";
    return check;
  }
  if (!m["type"].isString() || m["type"].asString() != "stdio") {
    check.detail = "does not say \"type\": \"stdio\"";
    return check;
  }
  check.host_path = m["path"].isString() ? m["path"].asString() : "";
  if (check.host_path.empty() || check.host_path.front() != '/') {
    check.detail = "has no absolute \"path\" to the host";
    return check;
  }
  if (!IsExecutable(check.host_path)) {
    check.detail = "points at " + Printable(check.host_path) + ", which does not exist or is not executable";
    return check;
  }
  // Firefox needs a non-empty "allowed_extensions" that lists kFirefoxExtensionId. The unowned ID
  // makes the file broken even when the right ID is also listed, whatever their order, because the
  // loop returns as soon as it meets the unowned ID.
  if (kind == BrowserKind::kFirefox) {
    const Json::Value& list = m["allowed_extensions"];
    if (!list.isArray() || list.empty()) {
      check.detail = "admits no add-on in \"allowed_extensions\", which Firefox refuses";
      return check;
    }
    bool ours = false;
    for (const Json::Value& item : list) {
      if (item.isString() && item.asString() == kUnownedFirefoxExtensionId) {
        check.detail = std::string("admits the add-on ID ") + kUnownedFirefoxExtensionId +
                       ", which no shipped extension owns: any add-on that takes it reaches the host";
        return check;
      }
      ours = ours || (item.isString() && item.asString() == kFirefoxExtensionId);
    }
    if (!ours) {
      check.detail = std::string("does not list ") + kFirefoxExtensionId + " in \"allowed_extensions\"";
      return check;
    }
    check.state = ManifestCheck::State::kUsable;
    return check;
  }
  const std::string wanted = "chrome-extension://" + extension_id + "/";
  bool allowed = false;
  if (m["allowed_origins"].isArray()) {
    for (const Json::Value& item : m["allowed_origins"]) {
      allowed = allowed || (item.isString() && item.asString() == wanted);
    }
  }
  if (!allowed) {
    check.detail = "does not list " + wanted + " in \"allowed_origins\"";
    return check;
  }
  check.state = ManifestCheck::State::kUsable;
  return check;
}

// Exit code 2 means the command line is wrong (options, --dir without exactly one browser, a
// relative host, a malformed ID). Exit code 1 means a host that is missing or not executable, or
// any browser that could not be written or cleaned. A failing browser does not stop the others.
int InstallBrowser(const std::vector<std::string>& args, const Places& places, std::ostream& out, std::ostream& err) {
  BrowserOptions o;
  if (!ParseBrowserOptions(args, true, o, err) || !OneBrowserForDir(o, err)) return 2;
  if (o.host.empty()) {
    o.host = FindHostBinary();
    if (o.host.empty()) {
      err << "signbridge: signbridge-host is not beside this tool; name it with --host PATH\n";
      return 1;
    }
  }
  if (o.host.front() != '/') {
    err << "signbridge: the host path must be absolute (browsers ignore a relative one): " << o.host << "\n";
    return 2;
  }
  if (!IsExecutable(o.host)) {
    err << "signbridge: the host " << o.host << " does not exist or is not executable\n";
    return 1;
  }
  // The ID must be exactly 32 characters from 'a' to 'p'. For example,
  // "gpmaflfgdhjfkiicfolfkfekkaigncoj" passes, while "abc" (3 characters) or any upper-case letter
  // gives exit code 2.
  if (o.extension_id.size() != 32 || o.extension_id.find_first_not_of("abcdefghijklmnop") != std::string::npos) {
    err << "signbridge: an extension ID is 32 letters a to p: " << o.extension_id << "\n";
    return 2;
  }
  int result = 0;
  for (BrowserKind kind : o.browsers) {
    if (!IsRegistrable(kind)) {
      // A manifest must name the extension it admits; for a browser no build runs in, any name
      // would be one that someone else's extension could take.
      err << "signbridge: " << BrowserName(kind) << ": not registered: no build of the extension runs in it\n";
      result = 1;
      continue;
    }
    const fs::path file = TargetFile(kind, o, places);
    // This is checked before writing, because the write overwrites the old file and its list with
    // it.
    const bool replaces_unowned = kind == BrowserKind::kFirefox && AdmitsUnownedFirefoxId(file);
    std::string error;
    if (WriteManifest(file, MakeHostManifest(kind, o.host, o.extension_id), error)) {
      out << BrowserName(kind) << ": " << file.string();
      if (replaces_unowned) {
        out << " (replaces one that admitted the add-on ID " << kUnownedFirefoxExtensionId
            << ", which no shipped extension owns)";
      }
      out << "\n";
    } else {
      err << "signbridge: " << BrowserName(kind) << ": " << error << "\n";
      result = 1;
    }
  }
  // Earlier versions registered Firefox admitting an add-on ID that no shipped extension owns. When
  // Firefox is not written above, such a manifest in the same scope goes now (an upgraded package
  // runs this as it is configured).
  if (o.dir.empty()) {
    const fs::path stale = ManifestFile(BrowserKind::kFirefox, o.system, places);
    if (AdmitsUnownedFirefoxId(stale)) {
      std::error_code ec;
      if (fs::remove(stale, ec)) {
        out << "firefox: removed " << stale.string() << ", which admitted the add-on ID "
            << kUnownedFirefoxExtensionId << " that no shipped extension owns\n";
      } else {
        err << "signbridge: firefox: cannot remove " << stale.string() << " (" << ec.message()
            << "), which admits the add-on ID " << kUnownedFirefoxExtensionId << " that no shipped extension owns\n";
        result = 1;
      }
    }
  }
  return result;
}

// Each chosen browser's file is removed by name, whatever it contains. remove() returns false
// without an error when the file is absent, so a browser that was never registered passes silently
// and the result stays 0.
int UninstallBrowser(const std::vector<std::string>& args, const Places& places, std::ostream& out,
                     std::ostream& err) {
  BrowserOptions o;
  if (!ParseBrowserOptions(args, false, o, err) || !OneBrowserForDir(o, err)) return 2;
  int result = 0;
  for (BrowserKind kind : o.browsers) {
    const fs::path file = TargetFile(kind, o, places);
    std::error_code ec;
    if (fs::remove(file, ec)) {
      out << BrowserName(kind) << ": removed " << file.string() << "\n";
    } else if (ec) {
      err << "signbridge: " << BrowserName(kind) << ": cannot remove " << file.string() << ": " << ec.message() << "\n";
      result = 1;
    }
  }
  return result;
}

namespace {

// How the service asks the user before signing, and whether it can; the certificates of a token.
void CheckConsentSettings(const sb::com::ComponentEntry& entry, DoctorReport& report) {
  namespace schema = openssl_service::settings_schema;
  const Json::Value& settings = entry.settings;
  const std::string policy =
      settings[schema::kConsent].isString() ? settings[schema::kConsent].asString() : schema::kConsentAsk;
  if (policy == schema::kConsentAllow) {
    report.Note("consent is \"allow\": the service signs without asking the user (meant for unattended use)");
  } else if (policy == schema::kConsentDeny) {
    report.Note("consent is \"deny\": the service refuses every signing");
  } else {
    const std::string program =
        settings[schema::kPinentry].isString() ? settings[schema::kPinentry].asString() : schema::kDefaultPinentry;
    CheckPinentry(program, entry.file.string(), report);
  }
  const Json::Value& key = settings[schema::kKey];
  if (!key.isObject() || !key[schema::kSource].isString() || key[schema::kSource].asString() != schema::kSourcePkcs11) {
    return;
  }
  std::string text;
  std::string error;
  if (!CallTextExport(entry.library, "SignbridgeTokenCertificates", Json::writeString(Json::StreamWriterBuilder(), settings),
                      text, error)) {
    report.Note("the token's certificates cannot be listed: " + error);
    return;
  }
  Json::Value listed;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  if (!Json::parseFromStream(builder, in, &listed, &error) || !listed.isObject()) {
    report.Note("the token's certificates cannot be listed: the service's answer is not JSON");
    return;
  }
  // An "error" string in the answer is the service's own account of the token, so it is reported
  // as a problem and nothing else is read.
  if (listed["error"].isString()) {
    report.Problem("the token: " + listed["error"].asString());
    return;
  }
  const Json::Value& certificates = listed["certificates"];
  // empty() is also true for a missing "certificates" member (a null value), so an answer without
  // the list counts as a token without certificates.
  if (certificates.empty()) {
    report.Problem("the token \"" + (key[schema::kToken].isString() ? key[schema::kToken].asString() : std::string()) +
                   "\" holds no signing certificate");
    return;
  }
  for (const Json::Value& c : certificates) {
    report.Note("token certificate \"" + Printable(c["label"].asString()) + "\": " + Printable(c["subject"].asString()) + ", valid until " +
                c["notAfter"].asString());
  }
  // A choice made by either "object" or "certificateObject" counts, as long as it is a non-empty
  // string.
  const bool chosen = (key[schema::kObject].isString() && !key[schema::kObject].asString().empty()) ||
                      (key[schema::kCertificateObject].isString() && !key[schema::kCertificateObject].asString().empty());
  // For example, two certificates with neither setting made is a problem. One certificate, or any
  // number with "object" set, is not.
  if (certificates.size() > 1 && !chosen) {
    report.Problem("the token holds " + std::to_string(certificates.size()) +
                   " signing certificates and the key settings choose none: set \"object\" in the \"key\" settings of " +
                   Printable(entry.file.string()) + " to one of the labels above");
  }
}

// The key proved as the service would load it (through the service's SignbridgeCheckKey): opened
// with its password, belonging to its certificate, the certificate within its validity (a warning
// 30 days before it ends) and, with validateChain, chaining to the trust anchors; for a token, the
// module, the token and the certificate there.
void CheckKeyWorks(const sb::com::ComponentEntry& entry, DoctorReport& report) {
  // Nothing is tried unless "key" is an object. The service's answer is read in a fixed order: an
  // "error" string ends the check; otherwise which of keyOpened and pinAsked is true picks the Ok
  // line. Then comes the validity window, and last the chain, when the answer carries one.
  const Json::Value& key = entry.settings[openssl_service::settings_schema::kKey];
  if (!key.isObject()) return;
  std::string text, error;
  if (!CallTextExport(entry.library, "SignbridgeCheckKey", Json::writeString(Json::StreamWriterBuilder(), entry.settings),
                      text, error)) {
    report.Note("the signing key cannot be tried: " + Printable(error));
    return;
  }
  Json::Value proof;
  if (!ParseJsonText(text, false, proof, error) || !proof.isObject()) {
    report.Note("the signing key cannot be tried: the service's answer is not JSON");
    return;
  }
  if (proof["error"].isString()) {
    report.Problem("the signing key cannot be used: " + Printable(proof["error"].asString()));
    return;
  }
  const std::string subject = Printable(proof["subject"].asString());
  if (proof["keyOpened"].asBool()) {
    report.Ok("the signing key opens and belongs to its certificate (" + subject + ")");
  } else if (proof["pinAsked"].asBool()) {
    report.Ok("the token, its module and its certificate (" + subject +
              ") are there; the PIN will be asked at the first signing (key.pin is \"ask\"), so the key itself is not tried here");
  } else {
    report.Ok("the token, its module and its certificate (" + subject +
              ") are there; the PIN will be typed on the reader's own keypad at the first signing");
  }
  // A missing or non-integer "daysLeft" counts as 0 and is reported as expiring in 0 days.
  const int days = proof["daysLeft"].isInt() ? proof["daysLeft"].asInt() : 0;
  const std::string until = Printable(proof["notAfter"].asString());
  // notYetValid is checked first. Then days < 0 means expired, 0 to 30 gives a warning, and more
  // than 30 is fine. For example, 1 gives "in 1 day", 30 still warns, and 31 is Ok.
  if (proof["notYetValid"].asBool()) {
    report.Problem("the signer's certificate is not valid before " + Printable(proof["notBefore"].asString()));
  } else if (days < 0) {
    report.Problem("the signer's certificate expired on " + until + ": signatures made with it are not valid; renew it");
  } else if (days <= 30) {
    report.Note("the signer's certificate expires on " + until + ", in " + std::to_string(days) +
                (days == 1 ? " day" : " days") + ": renew it in time");
  } else {
    report.Ok("the signer's certificate is valid until " + until);
  }
  if (proof.isMember("chain")) {
    // An empty "chain" string means the chain was built; any text is the reason it was not.
    if (proof["chain"].asString().empty()) {
      report.Ok("the signer's certificate chains to the trust anchors (validateChain is on)");
    } else {
      report.Problem("the signer's certificate does not chain to the trust anchors in trustAnchorsFile (" +
                     Printable(proof["chain"].asString()) + "), and validateChain is on: its signatures do not verify");
    }
  }
}

}  // namespace

// The report runs in order: host, manifests, browsers in packages, then the signing service with
// its settings, key and a host session. Each finding goes to `report`, and the exit code comes
// from report.Finish(); `err` takes only command-line problems.
int Doctor(const std::vector<std::string>& args, const Places& places, std::ostream& out, std::ostream& err) {
  std::string extension_id;
  if (!ParseDoctorArgs(args, extension_id, err)) return 2;
  DoctorReport report(out);

  // The host.
  const std::string host = FindHostBinary();
  if (host.empty()) {
    report.Missing("the host program signbridge-host is not installed beside this tool");
  } else {
    report.Ok("host program " + Printable(host));
  }

  // Browser registrations, in the folders each browser reads: one usable manifest per browser is
  // enough; a broken one is a fault, since a user-level file hides the system one.
  int usable = 0;
  for (BrowserKind kind : kKnownBrowsers) {
    const std::string name = BrowserName(kind);
    bool found = false;
    // The per-user file is checked before the system one, and both are reported when both exist.
    for (bool system : {false, true}) {
      const fs::path file = ManifestFile(kind, system, places);
      const ManifestCheck check = CheckManifest(file, kind, extension_id);
      if (check.state == ManifestCheck::State::kMissing) continue;
      found = true;
      if (check.state == ManifestCheck::State::kBroken) {
        report.Problem(name + ": the host manifest " + Printable(file.string()) + " " + check.detail +
                       "; write it anew with \"signbridge install-browser --browser " + name +
                       (system ? " --system\" as root" : "\""));
      } else {
        // This counts usable manifests rather than browsers, so one browser registered in both
        // scopes counts twice; only zero matters below.
        ++usable;
        report.Ok(name + ": registered (" + Printable(file.string()) + ")");
        // The manifest's path is resolved (symbolic links, "." and "..") before it is compared
        // with the host this tool found.
        if (!host.empty() && fs::weakly_canonical(check.host_path).string() != host) {
          report.Note(name + " starts " + Printable(check.host_path) + ", not " + Printable(host));
        }
      }
    }
    if (!found) report.Note(name + ": the host is not registered for this browser");
    // A manifest in ~/.config is not read while XDG_CONFIG_HOME moves the browser's folder (Firefox
    // keeps its own in ~/.mozilla).
    if (kind != BrowserKind::kFirefox && ConfigHome(places) != places.home / ".config") {
      Places unmoved = places;
      unmoved.config_home.clear();
      const fs::path ignored = ManifestFile(kind, false, unmoved);
      std::error_code ec;
      if (fs::exists(ignored, ec)) {
        report.Note(name + ": " + Printable(ignored.string()) + " is not read: XDG_CONFIG_HOME moves this browser's folder to " +
                    Printable(ManifestDirectory(kind, false, places).parent_path().string()));
      }
    }
  }
  // Missing only when no browser in either scope has a usable manifest.
  if (usable == 0) {
    report.Missing("no browser knows the host: run \"signbridge install-browser\" (or with --system as root)");
  }

  // Browsers in Snap and Flatpak packages, which cannot start the host by themselves.
  for (const Finding& finding : CheckConfinedBrowsers(places, host)) {
    switch (finding.kind) {
      case Finding::Kind::kOk: report.Ok(finding.text); break;
      case Finding::Kind::kNote: report.Note(finding.text); break;
      case Finding::Kind::kProblem: report.Problem(finding.text); break;
    }
  }

  // The signing service.
  sb::com::ComponentEntry entry;
  // Looks up the signing service's entry in the component registry by its program ID; the entry
  // gives the file, library and settings used below.
  const HRESULT found = sb::com::FindComponentByProgId(kSignServiceProgId, entry);
  if (FAILED(found)) {
    report.Missing(std::string("no signing service is registered under ") + kSignServiceProgId +
                   " (signbridge register service LIBRARY)");
  } else {
    const std::string entry_file = Printable(entry.file.string());
    report.Ok("signing service registered in " + entry_file);
    if (!Readable(entry.library)) {
      report.Problem("the signing service library " + Printable(entry.library) + " does not exist or cannot be read");
    } else {
      report.Ok("signing service library " + Printable(entry.library));
    }
    // A library that others can change is not loaded here either (listing a token's certificates
    // would run it).
    const bool loadable = CheckComponentPaths(entry.file, entry.library, report);
    // An entry whose settings carry "script" or "journal" skips every settings and key check.
    if (entry.settings.isMember("script") || entry.settings.isMember("journal")) {
      report.Note("the registered signing service looks like the test emulator: it does not really sign");
    } else {
      const SettingsPlace place{"the \"settings\" of " + entry_file, entry_file};
      // The key is tried only when CheckServiceSettings returned true and the library passed the
      // path checks, because trying it loads and calls into the library.
      const bool known = CheckServiceSettings(entry.settings, place, report);
      CheckKeySettings(entry.settings, entry.file.parent_path(), place, report);
      // From here on the settings as the service reads them: relative paths count from the entry's folder.
      entry.settings = openssl_service::WithAbsolutePaths(entry.settings, entry.file.parent_path());
      if (loadable) CheckConsentSettings(entry, report);
      if (known && loadable) CheckKeyWorks(entry, report);
    }
    // The host session runs only when a service is registered and the host was found.
    if (!host.empty()) CheckHostSession(host, report);
  }
  return report.Finish();
}

// These wrappers run the commands for the current user's folders, with standard output and
// standard error.
int InstallBrowserCommand(const std::vector<std::string>& args) {
  return InstallBrowser(args, CurrentPlaces(), std::cout, std::cerr);
}
int UninstallBrowserCommand(const std::vector<std::string>& args) {
  return UninstallBrowser(args, CurrentPlaces(), std::cout, std::cerr);
}
int DoctorCommand(const std::vector<std::string>& args) { return Doctor(args, CurrentPlaces(), std::cout, std::cerr); }

}  // namespace sb::tools::browser
