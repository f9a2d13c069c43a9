// The parts of browser registration that are the same on every system: browser names and the
// host manifest.

#include "tools/browser_registration.h"

namespace sb::tools::browser {

// Gives the names used on the command line and in messages; "?" comes back only for a value
// outside the enumeration.
const char* BrowserName(BrowserKind kind) {
  switch (kind) {
    case BrowserKind::kChromium: return "chromium";
    case BrowserKind::kChrome: return "chrome";
    case BrowserKind::kEdge: return "edge";
    case BrowserKind::kFirefox: return "firefox";
  }
  return "?";
}

// When nothing matches, `out` keeps its old contents and false comes back. A match replaces the
// whole vector, so "edge" leaves exactly {kEdge}.
bool ParseBrowsers(std::string_view text, std::vector<BrowserKind>& out) {
  if (text == "all") {
    out.assign(std::begin(kAllBrowsers), std::end(kAllBrowsers));
    return true;
  }
  for (BrowserKind kind : kKnownBrowsers) {
    if (text == BrowserName(kind)) {
      out = {kind};
      return true;
    }
  }
  return false;
}

Json::Value MakeHostManifest(BrowserKind kind, const std::string& host_path, const std::string& extension_id) {
  Json::Value m(Json::objectValue);
  m["name"] = kHostManifestName;
  m["description"] = "signbridge: electronic signatures for web pages";
  m["path"] = host_path;
  m["type"] = "stdio";
  if (kind == BrowserKind::kFirefox) {
    m["allowed_extensions"].append(kFirefoxExtensionId);
  } else {
    m["allowed_origins"].append("chrome-extension://" + extension_id + "/");
  }
  return m;
}

}  // namespace sb::tools::browser
