// Browsers installed as Snap or Flatpak packages, and what each needs to reach the host.
//
// Such a browser runs in a sandbox and cannot start a program outside it. Firefox asks someone
// outside to do it: the desktop portal's WebExtensions part (org.freedesktop.portal.WebExtensions,
// in the xdg-desktop-portal that Ubuntu ships; Firefox uses it when its preference
// widget.use-xdg-desktop-portal.native-messaging is 1, which Ubuntu's Snap sets) or, in newer
// Firefox releases, xdg-native-messaging-proxy (D-Bus name org.freedesktop.NativeMessagingProxy,
// preference widget.use-xdg-desktop-portal.native-messaging-proxy). Both read the host manifests
// in ~/.mozilla/native-messaging-hosts and /usr/lib/mozilla/native-messaging-hosts (the portal of
// older Ubuntu releases only the latter; for Chromium-family browsers ~/.config/chromium,
// ~/.config/google-chrome, /etc/chromium and /etc/opt/chrome, never Edge's folders) and start
// the host with the manifest's path and the add-on ID as arguments. The portal asks the user once
// whether the browser may start the host and remembers the answer in its permission store.
//
// Chromium as a Snap has no native messaging at all; Flatpak builds of the Chromium family start
// hosts only inside their sandbox unless they talk to the proxy.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/browser_registration.h"

namespace sb::tools::browser {

// One line of doctor's report.
struct Finding {
  enum class Kind { kOk, kNote, kProblem };
  Kind kind;
  std::string text;
};

enum class Confinement { kSnap, kFlatpak };

struct ConfinedBrowser {
  const char* label;  // as the report names it: "Firefox (Snap)"
  Confinement confinement;
  const char* package;  // the snap's name, or the Flatpak application ID
  BrowserKind family;
  const char* app_id;  // the application ID the desktop portal knows it by
};

inline constexpr ConfinedBrowser kConfinedBrowsers[] = {
    {"Firefox (Snap)", Confinement::kSnap, "firefox", BrowserKind::kFirefox, "snap.firefox"},
    {"Chromium (Snap)", Confinement::kSnap, "chromium", BrowserKind::kChromium, "snap.chromium"},
    {"Firefox (Flatpak)", Confinement::kFlatpak, "org.mozilla.firefox", BrowserKind::kFirefox, "org.mozilla.firefox"},
    {"Chromium (Flatpak)", Confinement::kFlatpak, "org.chromium.Chromium", BrowserKind::kChromium,
     "org.chromium.Chromium"},
    {"Google Chrome (Flatpak)", Confinement::kFlatpak, "com.google.Chrome", BrowserKind::kChrome,
     "com.google.Chrome"},
    {"Microsoft Edge (Flatpak)", Confinement::kFlatpak, "com.microsoft.Edge", BrowserKind::kEdge,
     "com.microsoft.Edge"},
};

// Where the package of `browser` is installed (below `places.system_root`, or in the user's
// Flatpak installation), or an empty path when it is not.
std::filesystem::path InstalledAt(const ConfinedBrowser& browser, const Places& places);

// What can start the host for a confined browser: the desktop portal with its WebExtensions part,
// and xdg-native-messaging-proxy. Each is the file that shows it is installed, or empty.
struct Mediators {
  std::filesystem::path portal;
  std::filesystem::path proxy;
};
Mediators FindMediators(const Places& places);

// doctor's lines for every confined browser found; none when there is none. `host` is the host
// program beside the tool (may be empty).
std::vector<Finding> CheckConfinedBrowsers(const Places& places, const std::string& host);

}  // namespace sb::tools::browser
