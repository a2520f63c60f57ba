"""Which revision of libzstd's Debian source scripts/fetch-zstd-source.sh unpacks: the
newest of 1.5.4 that apt can fetch, else the pinned one with a warning naming the security
revision; never an older one in place of a newer; exactly the one ONEFILE_ZSTD_REVISION
names. apt-get and apt-cache are stand-ins here that list and "fetch" what a case says."""

import os
import subprocess
import tempfile
import textwrap
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "fetch-zstd-source.sh"
SRCDIR = "libzstd-1.5.4+dfsg2"
PINNED = "1.5.4+dfsg2-5"
SECURITY = "1.5.4+dfsg2-5+deb12u1"

# apt-get: "indextargets" says a deb-src entry exists; "source libzstd=V" unpacks a tree of
# revision V when V is in $FAKE_FETCHABLE, else fails as a missing file on the mirror does.
FAKE_APT_GET = textwrap.dedent("""\
    #!/usr/bin/env bash
    case "$1" in
      indextargets) echo Packages; echo Sources; exit 0 ;;
      source) ;;
      *) exit 0 ;;
    esac
    version=${@: -1}; version=${version#libzstd=}
    echo "$version" >>"$FAKE_LOG"
    if ! grep -qxF "$version" <<<"$FAKE_FETCHABLE"; then
      echo "E: Failed to fetch http://mirror/libzstd_$version.dsc  404  Not Found" >&2
      exit 100
    fi
    mkdir -p "%(srcdir)s/lib" "%(srcdir)s/debian"
    echo "/* zstd.h */" >"%(srcdir)s/lib/zstd.h"
    printf 'libzstd (%%s) bookworm; urgency=medium\\n' "$version" >"%(srcdir)s/debian/changelog"
    touch "libzstd_$version.dsc"
    """) % {"srcdir": SRCDIR}
FAKE_APT_CACHE = textwrap.dedent("""\
    #!/usr/bin/env bash
    for v in $FAKE_LISTED; do printf 'Package: libzstd\\nVersion: %s\\n\\n' "$v"; done
    """)


class FetchZstdSource(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="fetch_zstd_"))
        self.bin = self.work / "bin"
        self.bin.mkdir()
        for name, text in (("apt-get", FAKE_APT_GET), ("apt-cache", FAKE_APT_CACHE)):
            (self.bin / name).write_text(text)
            (self.bin / name).chmod(0o755)
        self.deps = self.work / "deps"
        self.log = self.work / "fetches"

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.work)], check=True)

    def fetch(self, listed, fetchable, revision=None):
        self.log.write_text("")
        env = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}", FAKE_LOG=str(self.log),
                   FAKE_LISTED=" ".join(listed), FAKE_FETCHABLE="\n".join(fetchable))
        env.pop("ONEFILE_ZSTD_REVISION", None)
        if revision:
            env["ONEFILE_ZSTD_REVISION"] = revision
        return subprocess.run(["bash", str(SCRIPT), str(self.deps)], env=env, capture_output=True, text=True)

    def unpacked(self):
        changelog = self.deps / SRCDIR / "debian" / "changelog"
        return changelog.read_text().split("(")[1].split(")")[0] if changelog.exists() else None

    def fetches(self):
        return self.log.read_text().split()

    def test_chooses_the_newest_fetchable_revision(self):
        newer = "1.5.4+dfsg2-5+deb12u2"
        cases = [
            # what, listed, fetchable, unpacked before, unpacked after, warning
            ("security revision there", [PINNED, SECURITY], [PINNED, SECURITY], None, SECURITY, None),
            ("security revision not fetchable", [PINNED, SECURITY], [PINNED], None, PINNED,
             "apt lists it but could not fetch its source"),
            ("no deb-src lists the security archive", [PINNED], [PINNED], None, PINNED,
             "no deb-src entry of apt lists it"),
            ("pinned one not listed, still fetched", [], [PINNED], None, PINNED, "no deb-src entry"),
            ("other upstream versions are not taken", [PINNED, "1.5.5+dfsg-1", "1.5.4+dfsg3-1"],
             [PINNED, "1.5.5+dfsg-1", "1.5.4+dfsg3-1"], None, PINNED, "no deb-src entry"),
            ("an unpacked older revision is replaced", [PINNED, SECURITY], [PINNED, SECURITY], PINNED,
             SECURITY, None),
            ("an unpacked newer revision is kept", [PINNED, SECURITY], [PINNED, SECURITY], newer, newer, None),
            ("a later update is taken", [PINNED, SECURITY, newer], [PINNED, SECURITY, newer], SECURITY,
             newer, None),
        ]
        for what, listed, fetchable, before, after, warning in cases:
            with self.subTest(what):
                subprocess.run(["rm", "-rf", str(self.deps)], check=True)
                if before:
                    self.fetch([before], [before])
                    self.assertEqual(self.unpacked(), before)
                done = self.fetch(listed, fetchable)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.unpacked(), after)
                if warning:
                    self.assertIn(f"WARNING: the launcher is built on libzstd {after}, without Debian's "
                                  f"security update {SECURITY}", done.stderr)
                    self.assertIn(warning, done.stderr)
                else:
                    self.assertNotIn("WARNING", done.stderr)
                if before == after:
                    self.assertEqual(self.fetches(), [], "nothing fetched when the newest is there")
                self.assertEqual([p.name for p in self.deps.glob(".fetch*")], [], "no scratch folders left")

    def test_a_failed_fetch_is_not_tried_on_every_build(self):
        first = self.fetch([PINNED, SECURITY], [PINNED])
        self.assertEqual(self.fetches(), [SECURITY, PINNED], first.stderr)
        second = self.fetch([PINNED, SECURITY], [PINNED])
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.fetches(), [])
        self.assertIn(f"could not fetch the source of libzstd {SECURITY} within the last hour", second.stderr)
        self.assertIn("404  Not Found", second.stderr)
        self.assertIn("WARNING", second.stderr)
        # An hour later it is tried again, and taken once it can be fetched.
        failure = self.deps / f"unfetchable-{SECURITY}"
        os.utime(failure, (failure.stat().st_mtime - 3700,) * 2)
        third = self.fetch([PINNED, SECURITY], [PINNED, SECURITY])
        self.assertEqual(self.fetches(), [SECURITY], third.stderr)
        self.assertEqual(self.unpacked(), SECURITY)
        self.assertFalse(failure.exists())

    def test_an_asked_for_revision_exactly(self):
        self.fetch([PINNED, SECURITY], [PINNED, SECURITY])
        self.assertEqual(self.unpacked(), SECURITY)
        older = self.fetch([PINNED, SECURITY], [PINNED, SECURITY], revision=PINNED)
        self.assertEqual(older.returncode, 0, older.stderr)
        self.assertEqual(self.unpacked(), PINNED)
        self.assertIn("ONEFILE_ZSTD_REVISION asks for", older.stderr)
        again = self.fetch([PINNED, SECURITY], [PINNED, SECURITY], revision=PINNED)
        self.assertEqual(self.fetches(), [], again.stderr)

        missing = self.fetch([PINNED, SECURITY], [PINNED, SECURITY], revision="1.5.4+dfsg2-4")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("could not fetch libzstd's source revision 1.5.4+dfsg2-4", missing.stderr)
        self.assertEqual(self.unpacked(), PINNED, "the tree there was is kept")

    def test_nothing_fetchable_is_an_error(self):
        done = self.fetch([PINNED, SECURITY], [])
        self.assertEqual(done.returncode, 1)
        self.assertIn("could not fetch libzstd's source package", done.stderr)
        self.assertIsNone(self.unpacked())


if __name__ == "__main__":
    unittest.main()
