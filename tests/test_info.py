"""onefile-pack info: what an executable will do, read before it runs. Its --json output
carries every name and setting through a JSON parser unchanged, whatever characters a
hostile block puts in them (controls, reordering characters, unpaired surrogates)."""

import json
import struct
import unittest

from harness import LauncherTest, block_of, pack, zstd_frame


def record(name, data):
    """A stream record whose name may hold unpaired surrogates."""
    return name.encode("utf-16-le", "surrogatepass") + b"\0\0" + struct.pack("<Q", len(data)) + data


def settings(pairs):
    """Run settings (runner/run_settings.h) from key and value pairs."""
    texts = ["onefile-run-settings-v1"] + [t for pair in pairs for t in pair] + [""]
    return b"".join(t.encode("utf-16-le", "surrogatepass") + b"\0\0" for t in texts)


class InfoJson(LauncherTest):
    def test_any_name_and_setting_round_trips_through_a_json_parser(self):
        hostile = ["quote \" back\\slash", "bell\x07 esc\x1b[31m del\x7f", "c1\x85\x9b", "rtl\u202egnp.exe",
                   "line\u2028sep", "\u00e9t\u00e9 \u65e5\U0001d11e", "lone \ud800 high", "lone \udc00 low", ""]
        run_pairs = [("program", "bin\\" + hostile[3]), *[("arg", h) for h in hostile],
                     *[("env", "V=" + h) for h in hostile], ("path", hostile[5]), ("workdir", "program"),
                     ("subsystem", "windows")]
        # Names hold what the launcher takes in a name: no controls, quotes or unpaired surrogates.
        names = ["app\\" + h for h in hostile[3:6]]
        stream = (record("onefile-run.dll", b"MZ") + record("onefile-run.settings", settings(run_pairs)) +
                  b"".join(record(n, n.encode("utf-16-le", "surrogatepass")) for n in names) + b"\0\0")
        block = self.scratch / "app.block"
        block.write_bytes(block_of(zstd_frame(stream)))
        exe = self.scratch / "app.exe"
        pack("build", "--block", block, "-o", exe, "--product", hostile[3], "--company", "Q \"Co\"")
        listed = pack("list", exe, check=False)
        self.assertEqual(listed.returncode, 0, listed.stderr)

        done = pack("info", "--json", exe)
        self.assertTrue(done.stdout.isascii())
        facts = json.loads(done.stdout)
        self.assertEqual([e["name"] for e in facts["entries"]], ["onefile-run.dll", "onefile-run.settings", *names])
        self.assertEqual([e["size"] for e in facts["entries"]][2:],
                         [len(n.encode("utf-16-le", "surrogatepass")) for n in names])
        run = facts["run"]
        self.assertEqual(run["program"], "bin\\" + hostile[3])
        self.assertEqual(run["arguments"], hostile)
        self.assertEqual(run["environment"], ["V=" + h for h in hostile])
        self.assertEqual(run["prepend_path"], [hostile[5]])
        self.assertEqual((run["workdir"], run["program_subsystem"], run["damaged"]), ("program", "windows", False))
        launcher = facts["launcher"]
        self.assertEqual((launcher["product"], launcher["company"]), (hostile[3], "Q \"Co\""))
        self.assertEqual((launcher["subsystem"], launcher["unpacks"], launcher["app_id"]), ("console", "per-run", None))

        # The text form shows the same settings escaped, none of them raw.
        text = pack("info", exe).stdout
        for raw in ("\x07", "\x1b", "\u202e"):
            self.assertNotIn(raw, text)
        self.assertIn("  argument         \"quote \\x22 back\\slash\"\n", text)
        self.assertIn("  argument         \"rtl\\u202Egnp.exe\"\n", text)

    def test_damaged_settings_are_named_as_such(self):
        stream = (record("onefile-run.dll", b"MZ") + record("onefile-run.settings", b"not settings") + b"\0\0")
        block = self.scratch / "app.block"
        block.write_bytes(block_of(zstd_frame(stream)))
        facts = json.loads(pack("info", "--json", block).stdout)
        self.assertEqual((facts["launcher"], facts["run"]), (None, {"damaged": True}))
        self.assertIn("run settings: damaged", pack("info", block).stdout)


if __name__ == "__main__":
    unittest.main()
