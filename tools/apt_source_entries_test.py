#!/usr/bin/env python3
"""apt-source-entries.py on small apt configurations: the deb-src entries it derives."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "apt-source-entries.py")

KEY_BLOCK = """Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZ0123456789
 -----END PGP PUBLIC KEY BLOCK-----"""


def derive(files, *origins):
    """Writes `files` ({path below etc/apt: text}) into a new root and runs the script on it."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, "etc", "apt", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        args = [sys.executable, SCRIPT, "--root", root]
        for uri, suite in origins:
            args += ["--origin", uri, suite]
        done = subprocess.run(args, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(done.stderr)
        return done.stdout


class OneLineEntries(unittest.TestCase):
    def test_binary_entries_become_source_entries_with_their_options(self):
        out = derive({"sources.list": """# a comment line
deb http://mirror.example/debian/ bookworm main contrib non-free-firmware
deb [arch=amd64,i386 signed-by=/usr/share/keyrings/example.gpg] http://mirror.example/debian bookworm-updates main # comment
deb-src http://mirror.example/debian bookworm main
# deb http://disabled.example/debian bookworm main
deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main
deb [ trusted=yes ] file:/srv/repo ./
"""})
        # bookworm has its source entry already.
        self.assertEqual(out, """Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/example.gpg

Types: deb-src
URIs: file:/srv/repo
Suites: ./
Trusted: yes
""")

    def test_list_files_of_the_parts_folder_are_read_and_others_not(self):
        out = derive({"sources.list.d/extra.list": "deb http://extra.example/debian bookworm main\n",
                      "sources.list.d/old.list.save": "deb http://saved.example/debian bookworm main\n",
                      "sources.list.d/off.list.disabled": "deb http://off.example/debian bookworm main\n"})
        self.assertIn("URIs: http://extra.example/debian\n", out)
        self.assertNotIn("saved.example", out)
        self.assertNotIn("off.example", out)


class Deb822Entries(unittest.TestCase):
    SOURCES = """Types: deb
# http://snapshot.example/archive/debian/20250520T000000Z
URIs: http://deb.example/debian
Suites: bookworm bookworm-updates
Components: main
Architectures: amd64
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
""" + KEY_BLOCK + """

Types: deb
URIs: http://off.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb deb-src
URIs: http://both.example/debian
Suites: bookworm
Components: main
"""

    def test_stanzas_keep_their_key_and_leave_out_architectures(self):
        out = derive({"sources.list.d/debian.sources": self.SOURCES})
        self.assertEqual(out, """Types: deb-src
URIs: http://deb.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
""" + KEY_BLOCK + "\n")

    def test_origins_keep_only_the_archive_and_suite_a_package_came_from(self):
        files = {"sources.list.d/debian.sources": self.SOURCES,
                 "sources.list.d/third-party.list": "deb [signed-by=/k.gpg] https://vendor.example/apt stable main\n",
                 "sources.list": "deb http://deb.example/debian/ bookworm main\n"}
        out = derive(files, ("http://deb.example/debian", "bookworm"))
        # The first entry that names it wins; the same suite is not listed twice.
        self.assertEqual(out, """Types: deb-src
URIs: http://deb.example/debian/
Suites: bookworm
Components: main
""")
        self.assertEqual(derive(files, ("http://nowhere.example/debian", "bookworm")), "")
        self.assertEqual(derive({}), "")


if __name__ == "__main__":
    unittest.main()
