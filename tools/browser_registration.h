// Registration of the host with web browsers, and a check of a whole installation.
//
// A browser finds a native messaging host through a small JSON file, the host manifest, named
// "<name>.json" in a folder of its own:
//
//   {"name": "org.signbridge.host", "description": "...", "path": "/usr/bin/signbridge-host",
//    "type": "stdio", "allowed_origins": ["chrome-extension://<extension id>/"]}
//
// Chromium-family browsers (Chromium, Google Chrome, Microsoft Edge) list the extensions that may
// start the host in "allowed_origins"; Firefox names add-ons in "allowed_extensions" instead.
// "name" must equal the file name, be lower case (letters, digits, dots, underscores) and "path"
// must be absolute; a browser treats a manifest that breaks these rules as missing.
//
// Only the Chromium-family build of the extension ships. A Firefox manifest would have to name an
// add-on ID, and any add-on that takes an ID named there reaches the host without the extension's
// origin allow-list; Firefox also refuses a manifest whose "allowed_extensions" is empty (it logs
// an error and treats the host as missing). So no Firefox manifest is written until a Firefox
// build ships under an ID this project controls; uninstall-browser and doctor still look at the
// Firefox folders, where earlier versions wrote a manifest naming an ID no shipped add-on owns.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The lines of the tool's usage text for the commands below.
#define SB_BROWSER_USAGE                                                                          \
  "  install-browser [--system] [--browser chromium|chrome|edge|all] [--host PATH]\n"            \
  "                  [--extension-id ID] [--dir DIR]\n"                                          \
  "      Registers the host with web browsers (all by default): writes the host manifest\n"      \
  "      org.signbridge.host.json into each browser's folder for this user, or with --system for\n" \
  "      every user. PATH is the host (default: signbridge-host beside this tool); ID the\n"     \
  "      extension allowed to start it. --dir DIR writes the manifest of one --browser into DIR\n" \
  "      (for example <profile>/NativeMessagingHosts of a browser started with --user-data-dir).\n" \
  "      Firefox is not registered: no Firefox build of the extension ships yet.\n"              \
  "  uninstall-browser [--system] [--browser chromium|chrome|edge|firefox|all] [--dir DIR]\n"   \
  "      Removes the host manifests that install-browser (or an earlier version) wrote.\n"      \
  "  doctor [--extension-id ID]\n"                                                               \
  "      Checks this machine: the host, its browser registrations, the signing service and its\n" \
  "      key settings, and starts the host once as a browser would; says in plain words what is\n" \
  "      missing. Exit code 0 when nothing is.\n"

namespace sb::tools::browser {

inline constexpr char kHostManifestName[] = "org.signbridge.host";
// The extension's ID, fixed by the public key in extension/manifest.json (see extension/README.md).
inline constexpr char kExtensionId[] = "gpmaflfgdhjfkiicfolfkfekkaigncoj";
// The add-on ID that Firefox manifests of earlier versions admitted. No shipped add-on owns it, so
// a manifest naming it is removed wherever the tool meets one.
inline constexpr char kUnownedFirefoxExtensionId[] = "signbridge@signbridge.org";

enum class BrowserKind { kChromium, kChrome, kEdge, kFirefox };

// The browsers the host is registered with ("all"): those a shipped build of the extension runs in.
inline constexpr BrowserKind kAllBrowsers[] = {BrowserKind::kChromium, BrowserKind::kChrome, BrowserKind::kEdge};
// Every browser whose manifest folders the tool knows: uninstall-browser and doctor look at these.
inline constexpr BrowserKind kKnownBrowsers[] = {BrowserKind::kChromium, BrowserKind::kChrome, BrowserKind::kEdge,
                                                 BrowserKind::kFirefox};

// Whether install-browser writes a manifest for `kind` (false for Firefox, see above).
constexpr bool IsRegistrable(BrowserKind kind) { return kind != BrowserKind::kFirefox; }

// "chromium", "chrome", "edge", "firefox".
const char* BrowserName(BrowserKind kind);
// Accepts one of the names above, or "all" for kAllBrowsers; false for anything else.
bool ParseBrowsers(std::string_view text, std::vector<BrowserKind>& out);

// Where manifests live. `home` is the user's home folder; `config_home` the folder that
// Chromium-family browsers keep their per-user data in (empty: `home`/.config); system folders are
// taken below `system_root` ("/" on a real machine).
struct Places {
  std::filesystem::path home;
  std::filesystem::path config_home;
  std::filesystem::path system_root = "/";
};
// The places of the current user: $HOME (or the password database), $XDG_CONFIG_HOME when it is
// an absolute path (the XDG rule; otherwise ~/.config), and "/".
Places CurrentPlaces();
// `places.config_home`, or `places.home`/.config when that is empty.
std::filesystem::path ConfigHome(const Places& places);

std::filesystem::path ManifestDirectory(BrowserKind kind, bool system, const Places& places);
std::filesystem::path ManifestFile(BrowserKind kind, bool system, const Places& places);

// The manifest for `kind` naming `host_path` (which must be absolute); `extension_id` is the
// Chromium-family extension allowed to start the host. For Firefox, which install-browser does not
// register, the manifest admits no add-on ("allowed_extensions" is empty).
Json::Value MakeHostManifest(BrowserKind kind, const std::string& host_path,
                             const std::string& extension_id = kExtensionId);

// Writes `manifest` to `file` (creating its folders; replacing the file atomically), mode 0644.
bool WriteManifest(const std::filesystem::path& file, const Json::Value& manifest, std::string& error);

// What a browser would make of the manifest file at `file`. A Firefox manifest that admits
// kUnownedFirefoxExtensionId is kBroken; one that admits other add-ons only is kUsable.
struct ManifestCheck {
  enum class State { kMissing, kUsable, kBroken } state = State::kMissing;
  std::string detail;    // for kBroken: what is wrong, in plain words
  std::string host_path; // the "path" it names, when readable
};
ManifestCheck CheckManifest(const std::filesystem::path& file, BrowserKind kind,
                            const std::string& extension_id = kExtensionId);

// The host binary this tool belongs to: signbridge-host beside the tool, or in the build tree's
// host folder; empty when neither exists.
std::string FindHostBinary();

// The commands. Each takes the arguments after its name, writes what it did to `out` and
// problems to `err`, and returns the tool's exit code (0 done, 1 failed, 2 wrong command line).
//   install-browser [--system] [--browser NAME|all] [--host PATH] [--extension-id ID] [--dir DIR]
//     (also removes a Firefox manifest of an earlier version from the same scope's folder)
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
