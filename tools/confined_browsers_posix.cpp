// doctor's checks for browsers in Snap and Flatpak packages.

#include "tools/confined_browsers.h"

#include <algorithm>
#include <fstream>
#include <string_view>

namespace sb::tools::browser {
namespace {

namespace fs = std::filesystem;

// This text is searched for inside the portal program to tell whether that program offers the
// WebExtensions part.
constexpr char kPortalInterface[] = "org.freedesktop.portal.WebExtensions";
constexpr char kProxyName[] = "org.freedesktop.NativeMessagingProxy";

// Re-roots an absolute path under root by dropping its leading '/': root "/tmp/r" and "/snap" give
// "/tmp/r/snap", so every lookup follows places.system_root.
fs::path Below(const fs::path& root, const char* absolute) { return root / fs::path(absolute).relative_path(); }

// This and IsFile use the error-code overloads, so an absent or unreadable path counts as false
// instead of throwing.
bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Falls back to the XDG default ~/.local/share when no data home is given.
fs::path DataHome(const Places& places) {
  return places.data_home.empty() ? places.home / ".local/share" : places.data_home;
}

// Whether the file holds `text` (the portal names each interface it offers in its program).
bool FileContains(const fs::path& file, std::string_view text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // Reads in 1 MiB chunks and stops after at most 256 MiB, so a huge file cannot hold up the scan.
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kMaxRead = std::size_t{256} << 20;
  std::string window;
  std::string chunk(kChunk, '\0');
  for (std::size_t total = 0; total < kMaxRead && in;) {
    in.read(chunk.data(), static_cast<std::streamsize>(kChunk));
    const auto got = static_cast<std::size_t>(in.gcount());
    // A short read leaves the stream failed, so the loop ends after handling that last piece. A
    // read of zero bytes ends it at once.
    if (got == 0) break;
    total += got;
    // Keep the end of the previous chunk, so a text that spans two chunks is found too.
    window.erase(0, window.size() > text.size() ? window.size() - text.size() : 0);
    window.append(chunk, 0, got);
    if (window.find(text) != std::string::npos) return true;
  }
  return false;
}

// Whether `path` lies inside the home folder.
bool InHome(const fs::path& path, const Places& places) {
  // Both paths are normalized lexically, without touching the disk, so symlinks are not followed.
  // With home /home/u, /home/u/bin/host gives "bin/host" (inside) and /usr/bin/host gives
  // "../../usr/bin/host" (outside).
  if (places.home.empty() || !path.is_absolute()) return false;
  const fs::path relative = path.lexically_normal().lexically_relative(places.home.lexically_normal());
  // An empty result, which lexically_relative returns when no relative path exists, also counts as
  // outside.
  return !relative.empty() && *relative.begin() != "..";
}

std::string PortalPermissionAdvice(const ConfinedBrowser& browser) {
  // The advice names the same permission store entry twice, once through the flatpak program and
  // once through a raw D-Bus call. Both are keyed by the host manifest name and the application ID
  // the portal knows.
  const std::string app = browser.app_id;
  return std::string(browser.label) + ": the desktop asks once whether it may start \"signbridge: electronic " +
         "signatures for web pages\" (" + kHostManifestName + "). If that was refused, allow it with: flatpak " +
         "permission-set webextensions " + kHostManifestName + " " + app + " yes (without the flatpak program: " +
         "gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore --object-path " +
         "/org/freedesktop/impl/portal/PermissionStore --method " +
         "org.freedesktop.impl.portal.PermissionStore.SetPermission webextensions true " + kHostManifestName + " " +
         app + " \"['yes']\")";
}

// Runs three checks in order, appending each finding to out: which mediator can start the host,
// whether a manifest is registered where the mediators read, and whether the host that would be
// started lies in the home folder.
void CheckFirefox(const ConfinedBrowser& browser, const Places& places, const Mediators& mediators,
                  const std::string& host, std::vector<Finding>& out) {
  const std::string label = browser.label;
  const bool flatpak = browser.confinement == Confinement::kFlatpak;

  // Who starts the host for it.
  if (mediators.portal.empty() && mediators.proxy.empty()) {
    // This is a problem only when neither mediator was found. Each mediator that is found adds an
    // ok line and its notes instead.
    out.push_back({Finding::Kind::kProblem,
                   label + ": cannot start the host from inside its sandbox and nothing here can do it for it: " +
                       "install the desktop portal with its WebExtensions part (xdg-desktop-portal as Ubuntu " +
                       "ships it) or xdg-native-messaging-proxy"});
  }
  if (!mediators.portal.empty()) {
    out.push_back({Finding::Kind::kOk, label + ": the desktop portal can start the host for it (" +
                                           mediators.portal.string() + " offers " + kPortalInterface + ")"});
    out.push_back({Finding::Kind::kNote,
                   label + ": Firefox uses the portal when widget.use-xdg-desktop-portal.native-messaging is 1 in " +
                       "about:config (Ubuntu's Snap sets it)"});
    out.push_back({Finding::Kind::kNote, PortalPermissionAdvice(browser)});
  }
  if (!mediators.proxy.empty()) {
    out.push_back({Finding::Kind::kOk, label + ": xdg-native-messaging-proxy can start the host for it (" +
                                           mediators.proxy.string() + ")"});
    // The talk-name override is advised only for a Flatpak. A Snap gets the proxy note alone.
    out.push_back({Finding::Kind::kNote,
                   label + ": Firefox releases that have widget.use-xdg-desktop-portal.native-messaging-proxy use " +
                       "the proxy when it is 1 in about:config" +
                       (flatpak ? std::string("; the Flatpak must also be allowed to talk to it: flatpak override ") +
                                      "--user --talk-name=" + kProxyName + " " + browser.package
                                : std::string())});
  }

  // The manifests the portal and the proxy read: the user's and the system's Firefox folders;
  // the portal of older releases reads only the system's.
  const fs::path user_file = ManifestFile(BrowserKind::kFirefox, false, places);
  const fs::path system_file = ManifestFile(BrowserKind::kFirefox, true, places);
  const ManifestCheck user = CheckManifest(user_file, BrowserKind::kFirefox);
  const ManifestCheck system = CheckManifest(system_file, BrowserKind::kFirefox);
  using State = ManifestCheck::State;
  // A manifest missing in both places is a problem. A usable user manifest with an unusable or
  // missing system one is only a note, since the newer mediators read the user folder. Any other
  // mix adds nothing here.
  if (user.state == State::kMissing && system.state == State::kMissing) {
    out.push_back({Finding::Kind::kProblem,
                   label + ": the host is not registered for Firefox: run \"signbridge install-browser --browser " +
                       "firefox\" (for every user: with --system, as root)"});
  } else if (system.state != State::kUsable && user.state == State::kUsable) {
    out.push_back({Finding::Kind::kNote,
                   label + ": the host is registered for Firefox only in " + user_file.string() +
                       "; the portal of older releases (Ubuntu 22.04) reads only " +
                       system_file.parent_path().string() +
                       ": if pages find no host, also run \"signbridge install-browser --system --browser firefox\" " +
                       "as root"});
  }

  // The host runs outside the sandbox: a browser that could change it could run anything there.
  std::vector<std::string> hosts;
  // Takes the hosts named by usable manifests, or the host beside the tool when none is usable. It
  // stops at the first one in the home folder, so at most one note is added.
  for (const ManifestCheck* check : {&user, &system}) {
    if (check->state == State::kUsable) hosts.push_back(check->host_path);
  }
  if (hosts.empty() && !host.empty()) hosts.push_back(host);
  for (const std::string& path : hosts) {
    if (InHome(path, places)) {
      out.push_back({Finding::Kind::kNote,
                     label + ": the host " + path + " lies in your home folder, where a Snap or Flatpak browser " +
                         "may be allowed to write; the portal and the proxy start it outside the sandbox: install " +
                         "it under /usr or /opt (the Debian package does)"});
      break;
    }
  }
}

void CheckChromiumFamily(const ConfinedBrowser& browser, std::vector<Finding>& out) {
  const std::string label = browser.label;
  // A Snap Chromium gets one note and nothing else, since no registration can help it.
  if (browser.confinement == Confinement::kSnap) {
    out.push_back({Finding::Kind::kNote,
                   label + ": Chromium installed as a Snap has no native messaging: it cannot start the signbridge " +
                       "host, whatever is registered. Sign in a browser from a Debian package (Debian's own " +
                       "chromium; on Ubuntu the chromium package installs this Snap), Google Chrome or Microsoft " +
                       "Edge from their .deb packages, or in Firefox, also as a Snap or as a Flatpak with the " +
                       "native messaging proxy"});
    return;
  }
  out.push_back({Finding::Kind::kNote,
                 label + ": a Flatpak browser of the Chromium family starts native messaging hosts only inside its " +
                     "sandbox, where the signbridge host is not. A build that talks to xdg-native-messaging-proxy " +
                     "reaches it once allowed (flatpak override --user --talk-name=" + kProxyName + " " +
                     browser.package + "); the proxy reads the manifests in the Chromium and Google Chrome " +
                     "folders, not Edge's. Otherwise sign in a browser from a Debian package, or in Firefox"});
}

}  // namespace

fs::path InstalledAt(const ConfinedBrowser& browser, const Places& places) {
  std::vector<fs::path> candidates;
  // Candidates are tried in order and the first existing directory wins: for a Snap /snap then
  // /var/lib/snapd/snap, for a Flatpak the system installation then the user's under the data
  // home.
  if (browser.confinement == Confinement::kSnap) {
    // The snap mount folder: /snap on Debian and Ubuntu, /var/lib/snapd/snap elsewhere.
    candidates = {Below(places.system_root, "/snap") / browser.package,
                  Below(places.system_root, "/var/lib/snapd/snap") / browser.package};
  } else {
    candidates = {Below(places.system_root, "/var/lib/flatpak/app") / browser.package,
                  DataHome(places) / "flatpak/app" / browser.package};
  }
  for (const fs::path& candidate : candidates) {
    if (IsDirectory(candidate)) return candidate;
  }
  return {};
}

Mediators FindMediators(const Places& places) {
  Mediators found;
  // The portal counts only if its program exists and contains the WebExtensions interface name,
  // since a portal without that part cannot start the host. The first matching place wins.
  for (const char* program : {"/usr/libexec/xdg-desktop-portal", "/usr/lib/xdg-desktop-portal"}) {
    const fs::path path = Below(places.system_root, program);
    if (IsFile(path) && FileContains(path, kPortalInterface)) {
      found.portal = path;
      break;
    }
  }
  // The proxy counts as soon as its D-Bus service file exists in either folder, without its
  // contents being read.
  for (const char* service : {"/usr/share/dbus-1/services/org.freedesktop.NativeMessagingProxy.service",
                              "/usr/local/share/dbus-1/services/org.freedesktop.NativeMessagingProxy.service"}) {
    const fs::path path = Below(places.system_root, service);
    if (IsFile(path)) {
      found.proxy = path;
      break;
    }
  }
  return found;
}

std::vector<Finding> CheckConfinedBrowsers(const Places& places, const std::string& host) {
  std::vector<Finding> out;
  // Mediators are looked up once and shared by every browser's checks.
  const Mediators mediators = FindMediators(places);
  for (const ConfinedBrowser& browser : kConfinedBrowsers) {
    const fs::path at = InstalledAt(browser, places);
    // Browsers that are not installed add no lines, so the result is empty when none is found.
    // Each installed one first gets a note saying where it is.
    if (at.empty()) continue;
    out.push_back({Finding::Kind::kNote, std::string(browser.label) + " is installed (" + at.string() + ")"});
    if (browser.family == BrowserKind::kFirefox) {
      CheckFirefox(browser, places, mediators, host, out);
    } else {
      CheckChromiumFamily(browser, out);
    }
  }
  return out;
}

}  // namespace sb::tools::browser
