#!/usr/bin/env python3
"""Source-package entries (deb-src) for the package archives this machine's apt already uses.

Reads the entries apt reads: one-line entries in /etc/apt/sources.list and
/etc/apt/sources.list.d/*.list, deb822 stanzas in /etc/apt/sources.list.d/*.sources. For every
enabled binary-package entry ("deb") that has no source entry yet it prints a deb822 stanza with "Types: deb-src" and the same
address, suites, components and options (Signed-By above all), so the sources come from the same
archive, checked with the same key. Architectures are left out: source packages have none.

    apt-source-entries.py [--root DIR] [--origin URI SUITE]...

--origin keeps only the entries of that address and suite (as `apt-cache policy` names them; the
option may repeat), so that an archive without source packages is not asked for them. --root reads
DIR/etc/apt/... instead (for tests). Prints nothing when no entry matches; exit code 0 either way,
2 on a wrong command line.
"""
import argparse
import glob
import os
import re
import sys

# One-line options ([key=value ...]) and the deb822 fields they stand for.
ONE_LINE_OPTIONS = {
    "arch": "Architectures", "lang": "Languages", "target": "Targets", "pdiffs": "PDiffs",
    "by-hash": "By-Hash", "allow-insecure": "Allow-Insecure", "allow-weak": "Allow-Weak",
    "allow-downgrade-to-insecure": "Allow-Downgrade-To-Insecure", "trusted": "Trusted",
    "signed-by": "Signed-By", "check-valid-until": "Check-Valid-Until", "valid-until-min": "Valid-Until-Min",
    "valid-until-max": "Valid-Until-Max", "check-date": "Check-Date", "date-max-future": "Date-Max-Future",
    "inrelease-path": "InRelease-Path",
}
# Fields that are the entry itself, or that mean nothing for source packages.
NOT_COPIED = {"types", "uris", "suites", "components", "enabled", "architectures"}


class Entry:
    def __init__(self, types, uris, suites, components, options):
        self.types = types            # ["deb", "deb-src"]
        self.uris = uris              # ["http://..."]
        self.suites = suites          # ["bookworm", ...]
        self.components = components  # ["main", ...]
        self.options = options        # [(field name, raw value)], in their order


def one_line_entries(text):
    entries = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        match = re.match(r"^(\S+)\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)((?:\s+\S+)*)$", line)
        if not match:
            continue
        kind, options_text, uri, suite, components = match.groups()
        if uri.startswith("cdrom:") or "cdrom:[" in line:  # a disc's name has spaces; no sources on it
            continue
        options = []
        for option in (options_text or "").split():
            key, sep, value = option.partition("=")
            if not sep or key.endswith(("+", "-")):  # "arch+=..." changes defaults: nothing to copy
                continue
            field = ONE_LINE_OPTIONS.get(key.lower(), "-".join(p.capitalize() for p in key.split("-")))
            if field.lower() not in NOT_COPIED:
                options.append((field, value.replace(",", " ")))
        entries.append(Entry([kind], [uri], [suite], components.split(), options))
    return entries


def deb822_entries(text):
    entries = []
    for stanza in re.split(r"\n[ \t]*\n", text):
        fields = []  # [name, raw value]
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t"):
                if fields:
                    fields[-1][1] += "\n" + line
                continue
            name, sep, value = line.partition(":")
            if sep:
                fields.append([name.strip(), value.strip()])
        if not fields:
            continue
        get = {name.lower(): value for name, value in fields}
        if get.get("enabled", "yes").strip().lower() == "no":
            continue
        entries.append(Entry(get.get("types", "").split(), get.get("uris", "").split(), get.get("suites", "").split(),
                             get.get("components", "").split(),
                             [(name, value) for name, value in fields if name.lower() not in NOT_COPIED]))
    return entries


def read_entries(root):
    apt = os.path.join(root, "etc", "apt")
    entries = []
    files = [os.path.join(apt, "sources.list")] + sorted(glob.glob(os.path.join(apt, "sources.list.d", "*.list")))
    for path in files:
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                entries += one_line_entries(f.read())
    for path in sorted(glob.glob(os.path.join(apt, "sources.list.d", "*.sources"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            entries += deb822_entries(f.read())
    return entries


def source_stanzas(entries, origins):
    def wanted(uri, suite):
        return not origins or (uri.rstrip("/"), suite) in origins

    # What apt already has source entries for is left alone (apt warns of entries given twice).
    seen = {(uri.rstrip("/"), suite) for entry in entries if "deb-src" in entry.types
            for uri in entry.uris for suite in entry.suites}
    stanzas = []
    for entry in entries:
        if "deb" not in entry.types:
            continue
        for uri in entry.uris:
            suites = [s for s in entry.suites if wanted(uri, s) and (uri.rstrip("/"), s) not in seen]
            if not suites:
                continue
            seen.update((uri.rstrip("/"), s) for s in suites)
            lines = ["Types: deb-src", "URIs: " + uri, "Suites: " + " ".join(suites)]
            if entry.components:
                lines.append("Components: " + " ".join(entry.components))
            lines += [name + ":" + ("" if value.startswith("\n") else " ") + value for name, value in entry.options]
            stanzas.append("\n".join(lines))
    return stanzas


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default="/")
    parser.add_argument("--origin", nargs=2, action="append", default=[], metavar=("URI", "SUITE"))
    args = parser.parse_args()
    origins = {(uri.rstrip("/"), suite) for uri, suite in args.origin}
    stanzas = source_stanzas(read_entries(args.root), origins)
    if stanzas:
        sys.stdout.write("\n\n".join(stanzas) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
