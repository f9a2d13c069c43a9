#!/usr/bin/env python3
"""Builds the browser extension for both browser families from the one source tree.

    extension/build.py OUT_DIR

writes

    OUT_DIR/chromium/                 the extension for Chromium, Google Chrome and Microsoft Edge,
                                      ready for "Load unpacked"
    OUT_DIR/signbridge-chromium.zip   the same folder as one archive (for a web store)
    OUT_DIR/firefox/signbridge.xpi    the add-on for Firefox

The sources in this folder are the Chromium build as it is (manifest.json can be loaded unpacked
from here); the Firefox build differs only in its manifest:

- the add-on ID, browser_specific_settings.gecko.id = FIREFOX_ID, in place of Chromium's "key";
- a background script in place of a service worker (Firefox runs Manifest V3 background code as
  an event page, not as a service worker);
- options_ui in place of options_page;
- no storage.managed_schema: Firefox takes managed storage from enterprise policy or a
  managed-storage manifest, not from a schema in the add-on.

The archives are reproducible: fixed entry times and order, so a rebuild from the same sources
gives the same bytes.
"""

import copy
import json
import os
import shutil
import sys
import zipfile

SOURCE = os.path.dirname(os.path.abspath(__file__))

# The add-on ID of the Firefox build. It lies under signbridge.org, the project's own domain (the
# native messaging host's name, org.signbridge.host, is that domain reversed), so no one else can
# rightfully claim it. Host manifests for Firefox admit exactly this ID; tools/browser_registration.h
# carries the same value.
FIREFOX_ID = "extension@signbridge.org"
# The oldest Firefox ESR in Debian 12; the build is tested with the current one.
FIREFOX_MIN_VERSION = "140.0"

# The files of the extension proper; the page API, the demo and this script are not part of it.
FILES = [
    "manifest.json", "worker.js", "relay.js", "requests.js", "origins.js", "options.html", "options.js",
    "settings.json", "managed_schema.json",
]
CHROMIUM_ONLY = {"managed_schema.json"}

# 1980-01-01, the earliest time a zip entry can carry.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def firefox_manifest(chromium):
    m = copy.deepcopy(chromium)
    m.pop("key", None)
    worker = m["background"]["service_worker"]
    m["background"] = {"scripts": [worker], "type": m["background"].get("type", "classic")}
    m["options_ui"] = {"page": m.pop("options_page"), "open_in_tab": True}
    m.pop("storage", None)
    m["browser_specific_settings"] = {"gecko": {
        "id": FIREFOX_ID,
        "strict_min_version": FIREFOX_MIN_VERSION,
        # Nothing leaves the computer: requests go to the local host only.
        "data_collection_permissions": {"required": ["none"]},
    }}
    return m


def check_files(manifest, files):
    """Every file the manifest names must be part of the build."""
    named = [manifest.get("background", {}).get("service_worker")]
    named += manifest.get("background", {}).get("scripts", [])
    named.append(manifest.get("options_page") or manifest.get("options_ui", {}).get("page"))
    named.append(manifest.get("storage", {}).get("managed_schema"))
    for script in manifest.get("content_scripts", []):
        named += script.get("js", [])
    missing = sorted({n for n in named if n} - set(files))
    if missing:
        raise SystemExit("build.py: the manifest names files that are not in the build: " + ", ".join(missing))


def write_zip(path, contents):
    """contents: {name: bytes}; entries in name order with fixed times."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temp = path + ".tmp"
    with zipfile.ZipFile(temp, "w", zipfile.ZIP_DEFLATED) as z:
        for name in sorted(contents):
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, contents[name])
    os.replace(temp, path)


def manifest_bytes(manifest):
    return (json.dumps(manifest, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def build(out):
    with open(os.path.join(SOURCE, "manifest.json"), encoding="utf-8") as f:
        chromium = json.load(f)
    firefox = firefox_manifest(chromium)
    sources = {}
    for name in FILES:
        with open(os.path.join(SOURCE, name), "rb") as f:
            sources[name] = f.read()

    check_files(chromium, FILES)
    chromium_files = dict(sources)
    folder = os.path.join(out, "chromium")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in chromium_files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    write_zip(os.path.join(out, "signbridge-chromium.zip"), chromium_files)

    firefox_files = {n: d for n, d in sources.items() if n not in CHROMIUM_ONLY}
    firefox_files["manifest.json"] = manifest_bytes(firefox)
    check_files(firefox, list(firefox_files))
    shutil.rmtree(os.path.join(out, "firefox"), ignore_errors=True)
    write_zip(os.path.join(out, "firefox", "signbridge.xpi"), firefox_files)


def main():
    if len(sys.argv) != 2:
        print("usage: extension/build.py OUT_DIR", file=sys.stderr)
        return 2
    build(os.path.abspath(sys.argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
