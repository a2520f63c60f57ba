"""Hostile payloads and conditions: hundreds of damaged blocks, names that try to leave the
unpack directory, links left by the application, many launches at once, long and
non-ASCII paths, and a full disk."""

import os
import random
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from harness import (BUILD, MESSAGES, PROBE_DLL, WIN_BUILD, WINE_RUN, LauncherTest, block_of, build_exe, entry, pack, run,
                     stream_of, windows_path, zstd_frame)

ALLOWED_MESSAGES = {(m + "\r\n").encode() for m in MESSAGES.values()}
SEED = 20261213


def decoded_prefix(block):
    """What zstd's own tool decodes from a block's frame (stopping at the first error)."""
    done = subprocess.run(["zstd", "-d", "-c", "-q"], input=block[3:], capture_output=True)
    return done.stdout


def frame_length(block):
    return int.from_bytes(block[-8:], "little") - 3  # frame + padding; the padding is zeros


def mutations(base, rng):
    """(kind, block) pairs derived from a good checksummed block."""
    n = len(base)
    frame_end = 3 + frame_length(base)
    out = []

    def flip(at, bit):
        b = bytearray(base)
        b[at] ^= 1 << bit
        return bytes(b)

    for at in range(3):
        for bit in range(8):
            out.append(("flip header", flip(at, bit)))
    for at in range(3, 17):
        for bit in range(8):
            out.append(("flip frame header", flip(at, bit)))
    for _ in range(60):
        out.append(("flip first entry", flip(rng.randrange(17, min(600, frame_end)), rng.randrange(8))))
    for _ in range(140):
        out.append(("flip anywhere in the frame", flip(rng.randrange(3, frame_end), rng.randrange(8))))
    for _ in range(30):
        out.append(("flip padding or trailer", flip(rng.randrange(frame_end, n), rng.randrange(8))))
    cuts = [0, 1, 2, 3, 4, 8, 17, 100, frame_end - 4, frame_end - 1, frame_end, n - 8, n - 1]
    cuts += [rng.randrange(3, frame_end) for _ in range(50)]
    for cut in cuts:
        out.append(("truncated", base[:cut]))
    for _ in range(60):
        b = bytearray(base)
        at = rng.randrange(3, frame_end)
        for i in range(rng.randrange(1, 17)):
            if at + i < n:
                b[at + i] = rng.randrange(256)
        out.append(("random overwrite", bytes(b)))
    return out


def crafted(probe):
    """Streams no builder would write, from an independent writer."""
    huge = "probe.dll".encode("utf-16-le") + b"\0\0" + (2**63).to_bytes(8, "little") + probe[:100]
    cases = [
        ("size far beyond the stream", huge),
        ("name over the buffer", ("x" * 1500).encode("utf-16-le") + b"\0\0"),
        ("no end marker", entry("probe.dll", probe)),
        ("empty stream", b""),
        ("end marker only", b"\0\0"),
        ("bytes after the end marker", stream_of([("probe.dll", probe)]) + b"trailing"),
    ]
    for name in ["..\\escape.txt", "a\\..\\..\\escape.txt", "C:\\escape.txt", "\\escape.txt", "/escape.txt",
                 "a\\\\b.txt", "x:stream", ".. \\escape.txt", "NUL", "sub\\com1.txt", "NUL .txt", "aux .c",
                 "a/b.txt", "CONOUT$", "lpt\u00b9.log"]:
        cases.append((f"hostile name {name!r}", stream_of([("probe.dll", probe), (name, b"escaped!")])))
        cases.append((f"hostile main {name!r}", stream_of([(name, probe)])))
    # Streams that decode but that the launcher cannot write as they are: one file written
    # over another, or a first entry it would not load as a library.
    odd = [
        ("two entries with one name", [("probe.dll", probe), ("a.txt", b"first"), ("a.txt", b"second")]),
        ("names differing only in case", [("probe.dll", probe), ("data.txt", b"x"), ("DATA.TXT", b"y")]),
        ("the main module again, in another case", [("probe.dll", probe), ("PROBE.DLL", b"not a library")]),
        ("a file where a folder is needed", [("probe.dll", probe), ("sub", b"x"), ("SUB\\x.txt", b"y")]),
        ("names differing only in Unicode case", [("probe.dll", probe), ("\u00e9t\u00e9", b"x"), ("\u00c9T\u00c9", b"y")]),
        ("first entry not named *.dll", [("probe.exe", probe)]),
        ("first entry without an extension", [("probe", probe)]),
        ("first entry a data file", [("readme.txt", b"hello"), ("probe.dll", probe)]),
    ]
    cases += [(what, stream_of(entries)) for what, entries in odd]
    blocks = [(what, block_of(zstd_frame(stream, checksum=True))) for what, stream in cases]
    # Without a checksum the end of the frame is still checked.
    trailing = stream_of([("probe.dll", probe)]) + b"trailing"
    blocks.append(("bytes after the end marker, no checksum", block_of(zstd_frame(trailing, checksum=False))))
    return blocks


def snapshot(folder, skip):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if skip not in p.parents and p != skip)


class MutatedPayloads(LauncherTest):
    def test_damaged_blocks_never_run_damaged_content_nor_escape_and_verify_agrees(self):
        probe = PROBE_DLL.read_bytes()
        data = self.scratch / "appdata"
        (data / "sub").mkdir(parents=True)
        (data / "readme.txt").write_text("hello\n" * 50)
        (data / "sub" / "table.bin").write_bytes(bytes(range(256)) * 40)
        base_file = self.scratch / "base.block"
        pack("pack", "--main", PROBE_DLL, "--dir", data, "-o", base_file)
        base = base_file.read_bytes()
        original = decoded_prefix(base)
        self.assertTrue(original.startswith("probe.dll".encode("utf-16-le")))

        rng = random.Random(SEED)
        cases = mutations(base, rng) + crafted(probe)
        self.assertGreaterEqual(len(cases), 500)
        counts, failures, lock = {}, [], threading.Lock()

        def one(index, what, block, worker_dir):
            temp, canary = worker_dir / "temp", worker_dir / "canary"
            # A new file for every case: no run starts an executable that was just written
            # over one whose processes may still be ending.
            exe = worker_dir / f"m{index}.exe"
            (worker_dir / "m.block").write_bytes(block)
            build_exe(exe, block=worker_dir / "m.block")
            before = snapshot(worker_dir, temp)
            try:
                result = run(exe, temp=temp, timeout=30)
            except subprocess.TimeoutExpired:
                return "hung", f"{what}: no end within 30 s"
            ran = b'"pid"' in result.stdout
            # `verify` is to say what the launcher does: it accepts exactly the blocks the
            # application runs from.
            verified = pack("verify", exe, check=False)
            problem = None
            if (verified.returncode == 0) != ran:
                problem = (f"{what}: verify says {(verified.stdout + verified.stderr).strip()!r}, "
                           f"the launcher {'ran' if ran else 'refused'}: {result!r}")
            if problem:
                pass
            elif snapshot(worker_dir, temp) != before or [p for p in temp.iterdir() if not p.name.startswith("onefile_")]:
                problem = f"{what}: a file appeared outside the unpack directory"
            elif not (canary / "keep.txt").exists():
                problem = f"{what}: the canary was touched"
            elif ran:
                if result.code != 0:
                    problem = f"{what}: ran but exit code {result.code:#x}"
                elif not decoded_prefix(block).startswith(original):
                    problem = f"{what}: the application ran on damaged content"
            elif result.code != 2 or (result.stdout + result.stderr) and not (
                    result.stdout in ALLOWED_MESSAGES or result.stderr.startswith(b"Error, ")):
                problem = f"{what}: unexpected end {result!r}"
            for p in temp.iterdir():
                shutil.rmtree(p, ignore_errors=True)
            said = re.sub(r"'[^']*'", "'...'", (result.stdout + result.stderr).decode(errors="replace").strip())
            outcome = "ran (exit 0)" if ran else f"refused: {said}"
            return outcome, problem

        def worker(worker_index):
            worker_dir = self.scratch / f"w{worker_index}"
            (worker_dir / "temp").mkdir(parents=True)
            (worker_dir / "canary").mkdir()
            (worker_dir / "canary" / "keep.txt").write_text("keep\n")
            for index in range(worker_index, len(cases), 2):
                what, block = cases[index]
                outcome, problem = one(index, what, block, worker_dir)
                with lock:
                    counts[outcome] = counts.get(outcome, 0) + 1
                    if problem:
                        failures.append(problem)

        with ThreadPoolExecutor(2) as pool:
            list(pool.map(worker, range(2)))
        summary = [f"{len(cases)} blocks (seed {SEED}):"]
        summary += [f"  {count:5d}  {outcome}" for outcome, count in sorted(counts.items(), key=lambda kv: -kv[1])]
        summary.append(f"  problems: {len(failures)}")
        print("\n".join(summary))
        (BUILD / "hostile-summary.txt").write_text("\n".join(summary + failures) + "\n")
        self.assertEqual(failures, [])


class DeviceNames(LauncherTest):
    """Names that Windows turns into devices although they look like files: the launcher
    refuses them by the builder's own rule, before any byte of the entry is written and
    before the application runs."""

    def test_device_names_with_spaces_before_the_extension_are_refused(self):
        probe = PROBE_DLL.read_bytes()
        for name in ["NUL .txt", "aux .c", "COM1 .log", "CON .txt"]:
            for entries in ([(name, b"payload bytes")], [("probe.dll", probe), (name, b"payload bytes")]):
                with self.subTest(name=name, first=entries[0][0]):
                    exe = self.exe_for_entries(entries, checksum=True)
                    result = run(exe, temp=self.temp)
                    self.assertEqual(result.code, 2, result)
                    self.assertEqual(result.stdout, (MESSAGES["decode"] + "\r\n").encode(), result)
                    self.assertNotIn(b'"pid"', result.stdout)
                    # Only an entry before the refused one may have been written.
                    written = {p.name for p in self.temp.rglob("*") if p.is_file()}
                    self.assertLessEqual(written, set() if entries[0][0] == name else {"probe.dll"})
                    for p in self.temp.iterdir():
                        shutil.rmtree(p, ignore_errors=True)

    def test_the_builder_refuses_them_too(self):
        app = self.scratch / "app"
        app.mkdir()
        (app / "NUL .txt").write_text("x")
        done = pack("pack", "--main", PROBE_DLL, "--dir", app, "-o", self.scratch / "b.blk", check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("NUL .txt: reserved device name on Windows", done.stderr)


class HostileRoot(LauncherTest):
    def test_a_link_planted_at_the_unpack_directory_name_is_refused(self):
        # The directory and file cases run inside the unit tests; a link needs the Linux
        # side here, as Wine's API cannot make one.
        canary = self.scratch / "canary"
        canary.mkdir()
        (canary / "keep.txt").write_text("keep\n")
        link = self.scratch / "planted"
        os.symlink(canary, link)
        done = subprocess.run([str(WINE_RUN), str(WIN_BUILD / "onefile_unit_tests.exe"),
                               "--gtest_filter=UnpackRootDeathTest.AnExistingLinkIsRefused"],
                              env={**os.environ, "ONEFILE_TEST_LINK_ROOT": windows_path(link)},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace"))
        self.assertIn(b"[  PASSED  ] 1 test", done.stdout)
        self.assertEqual(sorted(p.name for p in canary.iterdir()), ["keep.txt"], "nothing written through it")


class Concurrency(LauncherTest):
    def test_twenty_launches_at_once(self):
        exe = build_exe(self.scratch / "app.exe")
        with ThreadPoolExecutor(20) as pool:
            results = list(pool.map(lambda i: run(exe, [str(i)], env={"PROBE_SLEEP_MS": "300"}, temp=self.temp,
                                                  timeout=120), range(20)))
        self.assertEqual([r.code for r in results], [0] * 20)
        reports = [r.json() for r in results]
        self.assertEqual(sorted(int(r["argv"][1]) for r in reports), list(range(20)))
        self.assertEqual(len({r["unpack"] for r in reports}), 20, "each run has its own directory")
        self.assertEqual(self.unpack_dirs(), [])


class Paths(LauncherTest):
    def test_non_ascii_and_long_temp_folders_and_long_target_paths(self):
        long_names = {
            ("d" * 120) + "\\" + ("e" * 120) + "\\" + ("f" * 60) + ".txt": b"long target path\n",
            "\u00fcn\u00efc\u00f8d\u00e9\\\u65e5\u672c\u8a9e.txt": b"non-ASCII\n",
        }
        data = self.scratch / "data"
        for name, content in long_names.items():
            path = data / name.replace("\\", "/")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        exe = build_exe(self.scratch / "app.exe", directory=data)
        deep = self.scratch / "deep"
        for i in range(6):
            deep = deep / (f"level{i}_" + "x" * 40)
        temps = {
            "non-ASCII temp": self.scratch / "t\u00e9mp \u00fc\u65e5\u672c",
            "temp deeper than 260": deep,
        }
        for what, temp in temps.items():
            with self.subTest(what):
                temp.mkdir(parents=True)
                self.assertGreater(len(windows_path(temp)), 260 if "deeper" in what else 0)
                result = run(exe, env={"PROBE_LIST": "1"}, temp=temp)
                self.assertEqual(result.code, 0, result)
                report = result.json()
                self.assertTrue(report["unpack"].startswith(windows_path(temp) + "\\onefile_"), report["unpack"])
                files = report["files"]
                for name, content in long_names.items():
                    self.assertIn(name, files)
                    self.assertTrue(files[name].startswith(f"{len(content)}:"))
                self.assertEqual([p for p in temp.iterdir()], [])


    def test_executable_in_a_folder_too_deep_to_start_a_program_from(self):
        # Windows starts no program by a path of 260 characters or more; the launcher
        # starts its child through the short form where that fits, and otherwise (as under
        # Wine, whose short names do not start anything) ends with a clear message and
        # leaves nothing behind. Run by Wine directly: exit_code.exe could not start it.
        exe = build_exe(self.scratch / "app.exe")
        for target, must_run in ((240, True), (339, False)):
            with self.subTest(length=target):
                deep = self.scratch / f"deep{target}"
                while len(windows_path(deep / "application.exe")) < target - 30:
                    deep = deep / "long folder name \u00e9 xxxxxxxx"
                deep = deep / ("y" * (target - len(windows_path(deep / "application.exe")) - 1))
                deep.mkdir(parents=True)
                copy = deep / "application.exe"
                shutil.copy(exe, copy)
                self.assertEqual(len(windows_path(copy)), target)
                env = dict(os.environ, TMP=windows_path(self.temp), TEMP=windows_path(self.temp))
                done = subprocess.run([str(WINE_RUN), str(copy), "a"], env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=120)
                if must_run or done.returncode == 0:
                    self.assertEqual(done.returncode, 0, done)
                    self.assertIn(b'"argv":[', done.stdout)
                else:
                    self.assertEqual((done.returncode, done.stdout), (2, b""))
                    self.assertRegex(done.stderr.decode(),
                                     r"^Error, couldn't launch child \(\[Error 206\] [^\r\n]+\)\r\n$")
                self.assertEqual(list(self.temp.iterdir()), [])


class LinksLeftByTheApplication(LauncherTest):
    def setUp(self):
        super().setUp()
        self.canary = self.scratch / "canary"
        (self.canary / "sub").mkdir(parents=True)
        (self.canary / "keep.txt").write_text("keep\n")
        (self.canary / "sub" / "deep.txt").write_text("deep\n")
        self.exe = build_exe(self.scratch / "app.exe")

    def canary_intact(self):
        return (self.canary / "keep.txt").exists() and (self.canary / "sub" / "deep.txt").exists()

    def test_junction_made_through_the_system(self):
        result = run(self.exe, env={"PROBE_LINK": "jn;" + windows_path(self.canary)}, temp=self.temp)
        self.assertEqual(result.code, 0, result)
        if result.json()["link_made"] == "none":
            self.skipTest("this Wine cannot make a junction or a symbolic link through its API")
        self.assertTrue(self.canary_intact())
        self.assertEqual(self.unpack_dirs(), [])

    def test_directory_link_is_never_followed(self):
        # Wine shows a Linux symbolic link to a directory as a reparse point: the closest a
        # test can come here to a junction. (It cannot remove such a link through its API,
        # so the directory stays, holding only the link.)
        stop = threading.Event()

        def plant():
            while not stop.is_set():
                for d in self.temp.iterdir():
                    if d.name.startswith("onefile_") and (d / "probe.dll").exists():
                        os.symlink(self.canary, d / "jn")
                        return
                time.sleep(0.02)

        planter = threading.Thread(target=plant)
        planter.start()
        result = run(self.exe, env={"PROBE_SLEEP_MS": "1500"}, temp=self.temp)
        stop.set()
        planter.join()
        self.assertEqual(result.code, 0, result)
        self.assertTrue(self.canary_intact(), "the deletion followed the link")
        left = [list(p.iterdir()) for p in self.temp.iterdir()]
        self.assertIn(left, ([], [[self.temp / self.unpack_dirs()[0] / "jn"]] if self.unpack_dirs() else []))


class DiskFull(LauncherTest):
    def test_write_failure_is_reported_with_the_system_error(self):
        small = self.scratch / "small"
        small.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(small)],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a small file system here: {mounted.stderr.decode().strip()}")
        try:
            data = self.scratch / "data"
            data.mkdir()
            (data / "big.bin").write_bytes(random.Random(1).randbytes(3 * 1024 * 1024))
            exe = build_exe(self.scratch / "app.exe", directory=data, extra=["--level", "1"])
            result = run(exe, temp=small)
            self.assertEqual(result.code, 2, result)
            self.assertEqual(result.stdout, b"")
            self.assertRegex(result.stderr.decode(),
                             r"^Error, couldn't unpack file to target path\. \(\[Error 112\] [^\r\n]+\)\r\n$")
            self.assertEqual(list(small.iterdir()), [], "a full disk does not stay full")
        finally:
            subprocess.run(["umount", str(small)], capture_output=True)


if __name__ == "__main__":
    unittest.main()
