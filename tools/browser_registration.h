// Registration of the host with web browsers, and a check of a whole installation.
//
// A browser finds a native messaging host through a small JSON file, the host manifest, named
// "<name>.json" in a folder of its own:
//
//   {"name": "org.signbridge.host", "description": "...", "path": "/usr/bin/signbridge-host",
//    "type": "stdio", "allowed_origins": ["chrome-extension://<extension id>/"]}
//
// Chromium-family browsers (Chromium, Google Chrome, Microsoft Edge) list the extensions that may
// start the host in "allowed_origins"; Firefox names add-ons in "allowed_extensions" instead, here
// exactly the add-on ID of signbridge's Firefox build. "name" must equal the file name, be lower
// case (letters, digits, dots, underscores) and "path" must be absolute; a browser treats a
// manifest that breaks these rules as missing.
//
// Earlier versions wrote Firefox manifests admitting an add-on ID that no shipped build carried
// (kUnownedFirefoxExtensionId); any add-on taking that ID would have reached the host without the
// extension's origin allow-list. install-browser replaces or removes such a manifest, and doctor
// reports one as a problem.
//
// Browsers installed as Snap or Flatpak packages cannot start programs outside their sandbox
// themselves. Firefox asks the desktop portal (org.freedesktop.portal.WebExtensions) or, in newer
// releases, xdg-native-messaging-proxy to do it; both read the usual manifest folders (not Edge's)
// and start the host with the manifest's path and the add-on ID as arguments, which the host
// ignores. doctor finds such browsers and says what each needs.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The lines of the tool's usage text for the commands below.
#define SB_BROWSER_USAGE                                                                          \
  "  install-browser [--system] [--browser chromium|chrome|edge|firefox|all] [--host PATH]\n"    \
  "                  [--extension-id ID] [--dir DIR]\n"                                          \
  "      Registers the host with web browsers (all by default): writes the host manifest\n"      \
  "      org.signbridge.host.json into each browser's folder for this user, or with --system for\n" \
  "      every user. PATH is the host (default: signbridge-host beside this tool); ID the\n"     \
  "      Chromium-family extension allowed to start it (Firefox's manifest admits the add-on\n"  \
  "      extension@signbridge.org). --dir DIR writes the manifest of one --browser into DIR\n"   \
  "      (for example <profile>/NativeMessagingHosts of a browser started with --user-data-dir).\n" \
  "  uninstall-browser [--system] [--browser chromium|chrome|edge|firefox|all] [--dir DIR]\n"   \
  "      Removes the host manifests that install-browser (or an earlier version) wrote.\n"      \
  "  doctor [--extension-id ID]\n"                                                               \
  "      Checks this machine: the host, its browser registrations (also for browsers installed as\n" \
  "      Snap or Flatpak), the signing service and its key settings, and starts the host once as a\n" \
  "      browser would; says in plain words what is missing. Exit code 0 when nothing is.\n"

namespace sb::tools::browser {

inline constexpr char kHostManifestName[] = "org.signbridge.host";
// The extension's ID, fixed by the public key in extension/manifest.json (see extension/README.md).
inline constexpr char kExtensionId[] = "gpmaflfgdhjfkiicfolfkfekkaigncoj";
// The add-on ID of the Firefox build (browser_specific_settings.gecko.id, set by extension/build.py).
// It lies under signbridge.org, the project's own domain, whose reverse is the host's name.
inline constexpr char kFirefoxExtensionId[] = "extension@signbridge.org";
// The add-on ID that Firefox manifests of earlier versions admitted. No shipped add-on carried it,
// so a manifest naming it is replaced or removed wherever the tool meets one.
inline constexpr char kUnownedFirefoxExtensionId[] = "signbridge@signbridge.org";

enum class BrowserKind { kChromium, kChrome, kEdge, kFirefox };

// The browsers the host is registered with ("all"): those a shipped build of the extension runs in.
inline constexpr BrowserKind kAllBrowsers[] = {BrowserKind::kChromium, BrowserKind::kChrome, BrowserKind::kEdge,
                                               BrowserKind::kFirefox};
// Every browser whose manifest folders the tool knows: uninstall-browser and doctor look at these.
inline constexpr BrowserKind kKnownBrowsers[] = {BrowserKind::kChromium, BrowserKind::kChrome, BrowserKind::kEdge,
                                                 BrowserKind::kFirefox};

// Whether install-browser writes a manifest (and on Windows a registry key) for `kind`: only for a
// browser in kAllBrowsers, one that a shipped build of the extension runs in.
constexpr bool IsRegistrable(BrowserKind kind) {
  for (BrowserKind registrable : kAllBrowsers) {
    if (registrable == kind) return true;
  }
  return false;
}

// "chromium", "chrome", "edge", "firefox".
const char* BrowserName(BrowserKind kind);
// Accepts one of the names above, or "all" for kAllBrowsers; false for anything else.
bool ParseBrowsers(std::string_view text, std::vector<BrowserKind>& out);

// Where manifests live. `home` is the user's home folder; `config_home` the folder that
// Chromium-family browsers keep their per-user data in (empty: `home`/.config); `data_home` the
// user's data folder, where Flatpak keeps per-user installations (empty: `home`/.local/share);
// system folders are taken below `system_root` ("/" on a real machine).
struct Places {
  std::filesystem::path home;
  std::filesystem::path config_home;
  std::filesystem::path data_home;
  std::filesystem::path system_root = "/";
};
// The places of the current user: $HOME (or the password database), $XDG_CONFIG_HOME and
// $XDG_DATA_HOME when they are absolute paths (the XDG rule; otherwise the defaults), and "/".
Places CurrentPlaces();
// `places.config_home`, or `places.home`/.config when that is empty.
std::filesystem::path ConfigHome(const Places& places);

std::filesystem::path ManifestDirectory(BrowserKind kind, bool system, const Places& places);
std::filesystem::path ManifestFile(BrowserKind kind, bool system, const Places& places);

// The manifest for `kind` naming `host_path` (which must be absolute); `extension_id` is the
// Chromium-family extension allowed to start the host. A Firefox manifest admits exactly
// kFirefoxExtensionId.
Json::Value MakeHostManifest(BrowserKind kind, const std::string& host_path,
                             const std::string& extension_id = kExtensionId);

// Writes `manifest` to `file` (creating its folders; replacing the file atomically), mode 0644.
bool WriteManifest(const std::filesystem::path& file, const Json::Value& manifest, std::string& error);

// What a browser would make of the manifest file at `file`: kUsable when it lets signbridge's
// extension (`extension_id` for the Chromium family, kFirefoxExtensionId for Firefox) start the
// host. A Firefox manifest that admits kUnownedFirefoxExtensionId is kBroken.
struct ManifestCheck {
  enum class State { kMissing, kUsable, kBroken } state = State::kMissing;
  std::string detail;    // for kBroken: what is wrong, in plain words
  std::string host_path; // the "path" it names, when readable
};
ManifestCheck CheckManifest(const std::filesystem::path& file, BrowserKind kind,
                            const std::string& extension_id = kExtensionId);


// The commands. Each takes the arguments after its name, writes what it did to `out` and
// problems to `err`, and returns the tool's exit code (0 done, 1 failed, 2 wrong command line).
//   install-browser [--system] [--browser NAME|all] [--host PATH] [--extension-id ID] [--dir DIR]
//   uninstall-browser [--system] [--browser NAME|all] [--dir DIR]
//   doctor [--extension-id ID]
int InstallBrowser(const std::vector<std::string>& args, const Places& places, std::ostream& out,
                   std::ostream& err);
int UninstallBrowser(const std::vector<std::string>& args, const Places& places, std::ostream& out,
                     std::ostream& err);
int Doctor(const std::vector<std::string>& args, const Places& places, std::ostream& out, std::ostream& err);

// The same on the real machine, with standard output and error.
int InstallBrowserCommand(const std::vector<std::string>& args);
int UninstallBrowserCommand(const std::vector<std::string>& args);
int DoctorCommand(const std::vector<std::string>& args);


}  // namespace sb::tools::browser
