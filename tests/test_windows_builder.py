"""onefile-pack.exe, the builder built for Windows, run under Wine: it writes the very
bytes the Linux builder writes from the same inputs (blocks and executables, names in any
script, an icon, texts), reads executables back the same way (list, verify, extract), takes
Windows paths, refuses what the Linux one refuses, and what it builds runs."""

import filecmp
import os
import random
import re
import select
import subprocess
import time
import unittest

from harness import APPS, BUILD, PROBE_DLL, WINE_RUN, LauncherTest, icon_file, pack, run, windows_path

PACK_EXE = BUILD / "bin" / "onefile-pack.exe"


def pack_exe(*args):
    """onefile-pack.exe under Wine; paths are given as Windows paths by the caller."""
    return subprocess.run([str(WINE_RUN), str(PACK_EXE), *map(str, args)], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=300)


@unittest.skipUnless(PACK_EXE.exists(), "onefile-pack.exe was not built")
class WindowsBuilder(LauncherTest):
    def application(self):
        data = self.scratch / "data"
        (data / "d\u00e9j\u00e0 vu" / "\u65e5\u672c").mkdir(parents=True)
        (data / "d\u00e9j\u00e0 vu" / "\u65e5\u672c" / "\u00e9t\u00e9.txt").write_text("summer\n")
        (data / "settings.ini").write_text("[a]\nb=1\n")
        (data / "big.bin").write_bytes(bytes(range(256)) * 4000)
        (data / "empty").write_bytes(b"")
        return data, icon_file(self.scratch / "app.ico")

    def test_same_bytes_as_the_linux_builder(self):
        data, icon = self.application()
        texts = ["--company", "Soci\u00e9t\u00e9 \u65e5", "--product", "Tool", "--version", "2.7.1",
                 "--description", "Does \"things\"", "--level", "9", "--copyright", "\u00a9 Soci\u00e9t\u00e9 2026",
                 "--file-version", "2.7.1.9", "--product-version", "2.7", "--execution-level", "highestAvailable"]
        linux, windows = self.scratch / "linux", self.scratch / "windows"
        linux.mkdir()
        windows.mkdir()
        said = pack("build", "--main", PROBE_DLL, "--dir", data, "-o", linux / "app.exe", "--icon", icon, *texts).stdout
        done = pack_exe("build", "--main", windows_path(PROBE_DLL), "--dir", windows_path(data), "-o",
                        windows_path(windows / "app.exe"), "--icon", windows_path(icon), *texts)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode("utf-8"),
                         said.replace(str(linux / "app.exe"), windows_path(windows / "app.exe")))
        self.assertEqual((windows / "app.exe").read_bytes(), (linux / "app.exe").read_bytes())

        # The same block from pack, and the same block taken by build --block; --exclude
        # leaves out the same files on both (letter case ignored by Unicode's mappings).
        exclude = ["--exclude", "D\u00c9J\u00c0 VU/**/*.TXT", "--exclude", "empty"]
        pack("pack", "--main", PROBE_DLL, "--dir", data, "-o", linux / "app.block", *exclude)
        self.assertEqual(pack_exe("pack", "--main", windows_path(PROBE_DLL), "--dir", windows_path(data), "-o",
                                  windows_path(windows / "app.block"), *exclude).returncode, 0)
        self.assertEqual((windows / "app.block").read_bytes(), (linux / "app.block").read_bytes())
        self.assertEqual([line.split()[-1] for line in pack("list", linux / "app.block").stdout.splitlines()[1:-1]],
                         ["big.bin", "settings.ini"])
        pack("build", "--block", linux / "app.block", "-o", linux / "b.exe")
        self.assertEqual(pack_exe("build", "--block", windows_path(windows / "app.block"), "-o",
                                  windows_path(windows / "b.exe")).returncode, 0)
        self.assertEqual((windows / "b.exe").read_bytes(), (linux / "b.exe").read_bytes())

        result = run(windows / "app.exe", ["x"], temp=self.temp)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.json()["argv"][1:], ["x"])

    def test_reads_executables_back_as_the_linux_builder_does(self):
        data, _ = self.application()
        exe = self.scratch / "app.exe"
        pack("build", "--main", PROBE_DLL, "--dir", data, "-o", exe)
        for command in (["list"], ["verify"], ["info"], ["info", "--json"]):
            with self.subTest(command):
                done = pack_exe(*command, windows_path(exe))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.decode("utf-8"), pack(*command, exe).stdout)
        out_linux, out_windows = self.scratch / "out-linux", self.scratch / "out-windows"
        pack("extract", exe, out_linux)
        done = pack_exe("extract", windows_path(exe), windows_path(out_windows))
        self.assertEqual(done.returncode, 0, done.stderr)
        comparison = filecmp.dircmp(out_linux, out_windows)
        self.assertEqual(self.differences(comparison), [])
        self.assertEqual((out_windows / "d\u00e9j\u00e0 vu" / "\u65e5\u672c" / "\u00e9t\u00e9.txt").read_text(),
                         "summer\n")

    def differences(self, comparison):
        found = comparison.left_only + comparison.right_only + comparison.diff_files + comparison.funny_files
        for sub in comparison.subdirs.values():
            found += self.differences(sub)
        return found

    def test_rebuilds_and_extracts_in_any_spelling_of_a_path(self):
        # Each output is built twice with different texts: the second build must replace
        # the first, and give the Linux builder's bytes for the same inputs and file name.
        data, _ = self.application()
        folder = self.scratch / "Dossier \u00e9t\u00e9 \u00fc"
        folder.mkdir()
        plain = windows_path

        def unparsed(path):
            return "\\\\?\\" + windows_path(path)

        def slashes(path):
            return windows_path(path).replace("\\", "/")

        cases = [
            ("drive letter", self.scratch / "app.exe", plain),
            ("name in other scripts", self.scratch / "\u00e9 \u65e5\u672c.exe", plain),
            ("existing folder named in other scripts", folder / "app.exe", plain),
            ("\\\\?\\ path", self.scratch / "unparsed.exe", unparsed),
            ("\\\\?\\ path, names in other scripts", folder / "\u00e9t\u00e9.exe", unparsed),
            ("forward slashes", self.scratch / "slashes.exe", slashes),
        ]
        linux = self.scratch / "linux"
        linux.mkdir()
        for label, output, spell in cases:
            with self.subTest(label):
                expected = linux / output.name
                pack("build", "--main", PROBE_DLL, "--dir", data, "-o", expected, "--version", "2.0.0")
                for version in ("1.0.0", "2.0.0"):
                    done = pack_exe("build", "--main", spell(PROBE_DLL), "--dir", spell(data), "-o", spell(output),
                                    "--version", version)
                    self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8"))
                    self.assertTrue(done.stdout.decode("utf-8").startswith(f"built {spell(output)} ("), done.stdout)
                self.assertEqual(output.read_bytes(), expected.read_bytes())
                self.assertEqual([p.name for p in output.parent.iterdir() if p.name.startswith(".onefile-pack")], [])

                out_linux, out_windows = linux / (output.stem + "-out"), output.parent / (output.stem + "-out")
                # Several spellings name one output: its folder may hold the last round's files.
                pack("extract", "--force", expected, out_linux)
                done = pack_exe("extract", "--force", spell(output), spell(out_windows))
                self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8"))
                self.assertEqual(self.differences(filecmp.dircmp(out_linux, out_windows)), [])

    def test_builds_like_an_executable_of_the_linux_builder(self):
        # extract, then build --like under another name: the Linux builder's executable
        # again, byte for byte, its settings read back through Windows paths.
        data, icon = self.application()
        (data / "Bin").mkdir()
        (data / "Bin" / "Report.exe").write_bytes((APPS / "report" / "report.exe").read_bytes())
        cases = [
            ("main module", ["--main", PROBE_DLL, "--dir", data, "--icon", icon, "--product", "Tool \u65e5",
                             "--version", "3.1", "--unpack-template", "{CACHE_DIR}\\Acme\\{PRODUCT}"]),
            ("run mode", ["--run", "bin/report.exe", "--dir", data, "--arg", "-v", "--env", "A=1",
                          "--prepend-path", "Bin", "--windowed", "--uac-admin", "--company", "Acme"]),
        ]
        for label, options in cases:
            with self.subTest(label):
                folder = self.scratch / label.replace(" ", "-")
                folder.mkdir()
                pack("build", "-o", folder / "old.exe", *options)
                pack("extract", folder / "old.exe", folder / "files")
                done = pack_exe("build", "--like", windows_path(folder / "old.exe"), "--dir",
                                windows_path(folder / "files"), "-o", windows_path(folder / "New Name.exe"))
                self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8"))
                self.assertEqual((folder / "New Name.exe").read_bytes(), (folder / "old.exe").read_bytes())

    def test_extract_never_writes_through_a_link(self):
        # The packed folder "d\u00e9j\u00e0 vu" is already in the output folder, as a link to
        # a folder elsewhere: extraction stops there and nothing reaches the other folder.
        data, _ = self.application()
        exe = self.scratch / "app.exe"
        pack("build", "--main", PROBE_DLL, "--dir", data, "-o", exe)
        elsewhere, out = self.scratch / "elsewhere", self.scratch / "out"
        elsewhere.mkdir()
        out.mkdir()
        os.symlink(elsewhere, out / "d\u00e9j\u00e0 vu", target_is_directory=True)
        done = pack_exe("extract", "--force", windows_path(exe), windows_path(out))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("cannot enter " + windows_path(out) + "/d\u00e9j\u00e0 vu (a symbolic link or not a folder)",
                      done.stderr.decode("utf-8"))
        self.assertEqual(list(elsewhere.iterdir()), [])

    def test_ctrl_c_stops_packing_and_leaves_nothing(self):
        # Text that takes level 19 tens of seconds; Ctrl+C typed on the console once the
        # progress line shows.
        rng = random.Random(3)
        words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
                 for _ in range(5000)]
        data = self.scratch / "data"
        data.mkdir()
        with open(data / "text.txt", "wb") as f:
            for _ in range(250000):
                f.write(b" ".join(rng.choice(words) for _ in range(12)) + b"\n")
        out = self.scratch / "out"
        out.mkdir()
        import pty
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(str(WINE_RUN), [str(WINE_RUN), str(PACK_EXE), "pack", "--main", windows_path(PROBE_DLL),
                                     "--dir", windows_path(data), "-o", windows_path(out / "app.block"),
                                     "--level", "19"])
        seen, typed, deadline = b"", None, time.monotonic() + 120
        while time.monotonic() < deadline:
            if select.select([fd], [], [], 0.1)[0]:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            # The console draws each character with its own escape sequences around it.
            if typed is None and b"packing" in re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", seen):
                os.write(fd, b"\x03")
                typed = time.monotonic()
        else:
            os.kill(pid, 9)
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertIsNotNone(typed, seen)
        self.assertEqual(os.waitstatus_to_exitcode(status), 130, seen)
        self.assertLess(time.monotonic() - typed, 15, "stopped at once, not after the compression")
        self.assertEqual(list(out.iterdir()), [], "no output and no temporary file")

    def test_is_one_file_needing_only_windows_itself(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(PACK_EXE)], capture_output=True, text=True,
                              check=True).stdout
        imports = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}
        self.assertLessEqual(imports, {"kernel32.dll", "advapi32.dll", "msvcrt.dll"})

    def test_names_every_path_through_the_wide_api(self):
        # The runtime's narrow file calls take names in the ANSI code page, and its rename
        # does not replace: the builder must reach none of them.
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(PACK_EXE)], capture_output=True, text=True,
                              check=True).stdout
        imported = {fields[-1] for fields in (line.split() for line in dump.splitlines()) if len(fields) == 3
                    and re.fullmatch(r"[0-9a-f]+", fields[0]) and fields[1].isdigit()}
        self.assertIn("CreateFileW", imported)  # the listing was read
        narrow = {"rename", "remove", "_unlink", "unlink", "_mkdir", "mkdir", "_rmdir", "rmdir", "_open", "open",
                  "_access", "access", "_stat", "_stat64", "_stati64", "stat", "_chmod", "_findfirst",
                  "_findfirst64", "_fullpath", "CreateFileA", "MoveFileExA", "DeleteFileA", "CreateDirectoryA",
                  "GetFileAttributesA", "FindFirstFileA", "FindFirstFileExA"}
        self.assertEqual(imported & narrow, set())

    def test_matches_names_in_dir_as_windows_does(self):
        # --run and --prepend-path in any letter case: the same bytes as the Linux builder
        # writes from --dir's own spelling; --main inside --dir in another case is still
        # packed once.
        data = self.scratch / "app"
        (data / "Bin").mkdir(parents=True)
        (data / "Lib").mkdir()
        (data / "Bin" / "Report.exe").write_bytes((APPS / "report" / "report.exe").read_bytes())
        (data / "Lib" / "a.txt").write_text("a\n")
        (data / "Probe.dll").write_bytes(PROBE_DLL.read_bytes())
        linux, windows = self.scratch / "linux", self.scratch / "windows"
        linux.mkdir()
        windows.mkdir()
        pack("build", "--run", "Bin/Report.exe", "--dir", data, "--prepend-path", "Lib", "-o", linux / "app.exe")
        done = pack_exe("build", "--run", "bin\\REPORT.EXE", "--dir", windows_path(data), "--prepend-path", "LIB",
                        "-o", windows_path(windows / "app.exe"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((windows / "app.exe").read_bytes(), (linux / "app.exe").read_bytes())

        done = pack_exe("build", "--main", windows_path(data / "PROBE.DLL"), "--dir", windows_path(data), "-o",
                        windows_path(windows / "main.exe"))
        self.assertEqual(done.returncode, 0, done.stderr)
        names = [line.split()[-1] for line in pack("list", windows / "main.exe").stdout.splitlines()[:-1]]
        self.assertEqual([n for n in names if n.lower() == "probe.dll"], ["PROBE.DLL"], names)

        # A folder that --dir does not have is refused by both, exit 2, nothing written.
        for builder in ("linux", "windows"):
            with self.subTest(builder):
                out = self.scratch / builder / "refused.exe"
                if builder == "linux":
                    refused = pack("build", "--run", "Bin/Report.exe", "--dir", data, "--prepend-path", "Lib/x",
                                   "-o", out, check=False)
                    code, err = refused.returncode, refused.stderr
                else:
                    refused = pack_exe("build", "--run", "Bin/Report.exe", "--dir", windows_path(data),
                                       "--prepend-path", "Lib/x", "-o", windows_path(out))
                    code, err = refused.returncode, refused.stderr.decode("utf-8")
                self.assertEqual(code, 2, err)
                self.assertEqual(err.strip(), "onefile-pack: --prepend-path Lib/x names no folder of --dir that "
                                 "holds a packed file")
                self.assertFalse(out.exists())

    def test_refuses_what_the_linux_builder_refuses(self):
        notes = self.scratch / "notes.txt"
        notes.write_text("notes\n")
        cases = [
            (["build", "--main", windows_path(APPS / "no_entry.dll"), "-o", windows_path(self.scratch / "a.exe")],
             "does not export run_code"),
            (["build", "--main", windows_path(notes), "-o", windows_path(self.scratch / "a.exe")],
             "is not a PE file"),
            (["build", "--main", windows_path(PROBE_DLL), "-o", windows_path(self.scratch / "a.exe"), "--icon",
              windows_path(notes)], "not an icon file"),
            (["build", "--main", windows_path(PROBE_DLL), "-o", windows_path(self.scratch / "a.exe"), "--manifest",
              windows_path(notes)], "is not a manifest Windows can read: line 1: text before the root element"),
            (["verify", windows_path(notes)], "neither a payload block"),
        ]
        for args, message in cases:
            with self.subTest(message):
                done = pack_exe(*args)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr.decode("utf-8"))
        self.assertFalse((self.scratch / "a.exe").exists())


if __name__ == "__main__":
    unittest.main()
