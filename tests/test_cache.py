"""The cache: an unpack template that names no per-run value keeps one folder per build
under its root, complete before it is used, never half-written at its name, private, and
never a link or a folder that someone else made.

What Wine cannot show: it reports the current user as the owner of everything Windows
programs make (only a folder that Linux gives to another user shows another owner, as
test_unpack_root's shared roots use); and renaming or removing a Linux-side link would act on its target, which is why the
launcher refuses links before it renames or removes anything."""

import json
import os
import re
import shutil
import struct
import subprocess
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from harness import (MESSAGES, PROBE_DLL, TOOLS, WINE_RUN, LauncherTest, build_exe, pack, run, run_in_terminal,
                     unix_path, wait_for, windows_path)

TEMPLATE = "{TEMP}\\{COMPANY}\\{PRODUCT}"
IDENTITY_FORM = r"^[0-9a-f]{32}$"
STATUS_CONTROL_C_EXIT = 0xC000013A
REFUSED = "Error, refusing cache directory '{}': a link, or not made by this launcher.\r\n"


def read_record(path):
    """A record's parts as the launcher writes them: (session, written, [(name, size, hash)])."""
    data = path.read_bytes()
    assert data[:8] == b"OFCACHE3", data[:8]
    units, = struct.unpack_from("<H", data, 8)
    at = 10 + 2 * units
    session, written, count = struct.unpack_from("<qqI", data, at)
    at += 20
    entries = []
    for _ in range(count):
        size, digest, units = struct.unpack_from("<QQH", data, at)
        at += 18
        entries.append((data[at:at + 2 * units].decode("utf-16-le"), size, digest))
        at += 2 * units
    assert at == len(data)
    return session, written, entries


def set_session(path, session, written):
    """The record as if its files had been written in another session of the system."""
    data = bytearray(path.read_bytes())
    units, = struct.unpack_from("<H", data, 8)
    struct.pack_into("<qq", data, 10 + 2 * units, session, written)
    path.write_bytes(bytes(data))


def earlier_form(path):
    """The record in the form an earlier launcher wrote: no session, time or hashes."""
    data = path.read_bytes()
    units, = struct.unpack_from("<H", data, 8)
    head = b"OFCACHE2" + data[8:10 + 2 * units]
    _, _, entries = read_record(path)
    body = struct.pack("<I", len(entries)) + b"".join(
        struct.pack("<QH", size, len(name)) + name.encode("utf-16-le") for name, size, _ in entries)
    path.write_bytes(head + body)


def unresolved(path):
    """The Wine path of `path` itself, not of what a link there points to."""
    return windows_path(path.parent) + "\\" + path.name


class CacheTest(LauncherTest):
    def setUp(self):
        super().setUp()
        self.data = self.scratch / "data"
        (self.data / "sub").mkdir(parents=True)
        (self.data / "a.txt").write_text("alpha\n")
        (self.data / "sub" / "b.bin").write_bytes(os.urandom(100000))
        self.exe = self.build("app.exe")
        self.root = self.temp / "Acme" / "Runner"

    def build(self, name, extra=()):
        return build_exe(self.scratch / name, directory=self.data,
                         extra=["--company", "Acme", "--product", "Runner", "--unpack-template", TEMPLATE, *extra])

    def folders(self):
        return sorted(p.name for p in self.root.iterdir()) if self.root.exists() else []

    def the_folder(self):
        [name] = self.folders()
        self.assertRegex(name, IDENTITY_FORM)
        return self.root / name

    def run_ok(self, exe=None, env=None):
        result = run(exe or self.exe, env={"PROBE_READ": "a.txt", **(env or {})}, temp=self.temp)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.json()["read"], "alpha\n")
        return result

    def start_running(self):
        """Starts the build in the background; returns once its application runs (the
        parent holds the folder then). The application runs on until join() lets it end;
        join() gives the start's result."""
        ready = self.scratch / f"ready-{time.monotonic_ns()}"
        go = self.scratch / f"go-{time.monotonic_ns()}"
        results = []
        thread = threading.Thread(target=lambda: results.append(run(
            self.exe, env={"PROBE_GO_FILE": windows_path(go), "PROBE_READ": "a.txt",
                           "PROBE_READY_FILE": windows_path(ready)}, temp=self.temp, timeout=180)))
        thread.start()
        wait_for(lambda: ready.exists() or not thread.is_alive())

        def join():
            go.touch()
            thread.join()
            self.assertEqual(len(results), 1, "the start ended by an exception")
            self.assertEqual(results[0].code, 0, results[0])
            self.assertEqual(results[0].json()["read"], "alpha\n")
            return results[0]
        if not ready.exists():
            join()
            self.fail("the application never ran")
        return join


class FirstAndLaterStarts(CacheTest):
    def test_the_folder_is_kept_and_a_later_start_rewrites_nothing(self):
        first = self.run_ok()
        folder = self.the_folder()
        self.assertEqual(first.json()["unpack"], windows_path(folder))
        files = {p: p.stat().st_mtime_ns for p in folder.rglob("*")}
        self.assertIn(folder / ".onefile-cache", files)
        self.assertEqual((folder / "sub" / "b.bin").read_bytes(), (self.data / "sub" / "b.bin").read_bytes())
        time.sleep(0.05)
        self.run_ok()
        self.assertEqual({p: p.stat().st_mtime_ns for p in folder.rglob("*")}, files)

    def test_a_deleted_and_a_truncated_file_are_written_again(self):
        self.run_ok()
        folder = self.the_folder()
        (folder / "a.txt").unlink()
        with open(folder / "sub" / "b.bin", "r+b") as f:
            f.truncate(10)
        kept = (folder / "probe.dll").stat().st_mtime_ns
        self.run_ok()
        self.assertEqual((folder / "a.txt").read_text(), "alpha\n")
        self.assertEqual((folder / "sub" / "b.bin").read_bytes(), (self.data / "sub" / "b.bin").read_bytes())
        self.assertEqual((folder / "probe.dll").stat().st_mtime_ns, kept, "what was whole is not written again")

    def test_twenty_first_starts_at_once(self):
        with ThreadPoolExecutor(20) as pool:
            results = list(pool.map(lambda _: run(self.exe, env={"PROBE_READ": "a.txt"}, temp=self.temp,
                                                  timeout=180), range(20)))
        for result in results:
            self.assertEqual(result.code, 0, result)
            self.assertEqual(result.json()["read"], "alpha\n")
        folder = self.the_folder()  # one folder, and no sibling of any first start left
        self.assertEqual(sorted(str(p.relative_to(folder)) for p in folder.rglob("*")),
                         [".onefile-cache", ".onefile-fill", "a.txt", "probe.dll", "sub", "sub/b.bin"])

    def test_a_rebuilt_application_runs_beside_a_running_old_one(self):
        old = self.start_running()
        try:
            (self.data / "a.txt").write_text("beta\n")
            (self.scratch / "v2").mkdir()
            new_exe = self.build("v2/app.exe")  # one application: the same file name, the same id
            result = run(new_exe, env={"PROBE_READ": "a.txt"}, temp=self.temp)
            self.assertEqual(result.code, 0, result)
            self.assertEqual(result.json()["read"], "beta\n")
            self.assertEqual(len(self.folders()), 2, "the old build's folder is in use")
        finally:
            old()  # reads "alpha\n"
        # Nobody uses the old build's folder now: a later start of the new one sweeps it (the
        # sweep runs beside the application, and a start does not wait for it).
        current = []

        def start_and_look():
            result = run(new_exe, temp=self.temp)
            self.assertEqual(result.code, 0, result)
            current[:] = [Path(result.json()["unpack"].replace("\\", "/")).name]
            return self.folders() == current

        self.assertTrue(wait_for(start_and_look), self.folders())


class SideBySide(CacheTest):
    """Any number of instances of one build run at once, whatever the order of their starts:
    the first start's hold on the folder it filled shares with the others' as theirs do."""

    def test_a_second_start_while_the_first_start_still_runs(self):
        first = self.start_running()
        self.run_ok()
        first()
        self.run_ok()

    def test_first_starts_at_once_whose_applications_keep_running(self):
        with ThreadPoolExecutor(8) as pool:
            results = list(pool.map(lambda _: run(self.exe, env={"PROBE_READ": "a.txt", "PROBE_SLEEP_MS": "7000"},
                                                  temp=self.temp, timeout=180), range(8)))
        for result in results:
            self.assertEqual(result.code, 0, result)
            self.assertEqual(result.json()["read"], "alpha\n")
        self.the_folder()  # one folder, no sibling left

    def test_a_record_a_cleaner_removed_while_an_instance_runs_is_made_again_in_place(self):
        # The folder cannot be set aside while it is in use: the start checks each entry
        # of the block against it, writes what is missing and writes the record again.
        self.run_ok()
        folder = self.the_folder()
        session, _, entries = read_record(folder / ".onefile-cache")
        first = self.start_running()
        (folder / ".onefile-cache").unlink()
        (folder / "sub" / "b.bin").unlink()
        self.run_ok()
        self.assertEqual(read_record(folder / ".onefile-cache")[::2], (session, entries))
        self.assertEqual((folder / "sub" / "b.bin").read_bytes(), (self.data / "sub" / "b.bin").read_bytes())
        self.assertFalse((folder / ".onefile-repair").exists())
        first()
        self.assertEqual(self.folders(), [folder.name])
        files = {p: p.stat().st_mtime_ns for p in folder.rglob("*")}
        self.run_ok()
        self.assertEqual({p: p.stat().st_mtime_ns for p in folder.rglob("*")}, files, "whole now")

    def test_a_folder_that_cannot_be_used_says_why(self):
        # Each is waited for a while (a probe is over in moments), then given up with what
        # is true: it is neither a link nor someone else's folder.
        self.run_ok()
        folder = self.the_folder()
        record = (folder / ".onefile-cache").read_bytes()
        canary = self.scratch / "canary"
        canary.mkdir()

        def mend():  # the folder as the first start left it
            if (folder / "sub").is_symlink():
                (folder / "sub").unlink()
                shutil.copytree(self.data / "sub", folder / "sub")
            (folder / ".onefile-cache").write_bytes(record)

        def link_inside_while_an_instance_runs(record_too=False):
            running = self.start_running()
            subprocess.run(["rm", "-rf", str(folder / "sub")], check=True)
            os.symlink(canary, folder / "sub")
            if record_too:  # found only by the walk that would mend it in place
                (folder / ".onefile-cache").unlink()
            return running, "Error, couldn't set aside cache directory '{}'. ([Error 32] "

        def link_inside_and_no_record_while_an_instance_runs():
            return link_inside_while_an_instance_runs(record_too=True)

        def another_program_holds_it_for_removal():
            ready, go = self.scratch / "held", self.scratch / "go"
            holder = subprocess.Popen([str(WINE_RUN), str(TOOLS / "holder.exe"), "-d", windows_path(folder),
                                       windows_path(go), windows_path(ready)])
            self.assertTrue(wait_for(ready.exists))
            return (lambda: (go.touch(), holder.wait(60))), "Error, couldn't open cache directory '{}'. ([Error 32] "

        for case in (another_program_holds_it_for_removal, link_inside_while_an_instance_runs,
                     link_inside_and_no_record_while_an_instance_runs):
            with self.subTest(case.__name__):
                mend()
                finish, expected = case()
                try:
                    result = run(self.exe, temp=self.temp)
                finally:
                    finish()
                self.assertEqual((result.code, result.stdout), (2, b""), result)
                self.assertTrue(result.stderr.decode().startswith(expected.format(windows_path(folder))), result)
                self.assertTrue(result.stderr.decode().endswith(")\r\n"), result)
                self.assertEqual(list(canary.iterdir()), [])
                self.assertEqual(self.folders(), [folder.name], "nothing set aside")


class Refused(CacheTest):
    def identity(self):
        self.run_ok()
        folder = self.the_folder()
        return folder.name

    def test_a_planted_folder_or_link_at_the_cache_path_is_refused(self):
        name = self.identity()
        folder = self.root / name
        subprocess.run(["rm", "-rf", str(folder)], check=True)
        canary = self.scratch / "canary"
        canary.mkdir()
        (canary / "keep.txt").write_text("keep\n")
        plants = {
            "a folder whose record is not valid": lambda: (
                folder.mkdir(), (folder / "probe.dll").write_bytes(b"evil"),
                (folder / ".onefile-cache").write_bytes(b"OFCACHE2 not a record")),
            "a link to a folder": lambda: os.symlink(canary, folder),
        }
        for what, plant in plants.items():
            with self.subTest(what):
                plant()
                result = run(self.exe, temp=self.temp)
                self.assertEqual((result.code, result.stdout), (2, b""), result)
                self.assertEqual(result.stderr.decode(), REFUSED.format(unresolved(folder)))
                self.assertEqual(sorted(p.name for p in canary.iterdir()), ["keep.txt"])
                self.assertTrue(os.path.lexists(folder), "nothing renamed or deleted")
                self.assertEqual(self.folders(), [name])
                subprocess.run(["rm", "-rf", str(folder)], check=True)

    def test_a_link_at_the_root_is_refused(self):
        canary = self.scratch / "canary"
        canary.mkdir()
        self.root.parent.mkdir(parents=True)
        os.symlink(canary, self.root)
        result = run(self.exe, temp=self.temp)
        self.assertEqual((result.code, result.stdout), (2, b""), result)
        self.assertEqual(result.stderr.decode(), REFUSED.format(unresolved(self.root)))
        self.assertEqual(list(canary.iterdir()), [])

    def test_the_builder_refuses_a_template_the_launcher_could_not_use(self):
        for template, reason in [("{TEMP}\\{NOPE}", "unknown variable {NOPE}"),
                                 ("{TEMP}\\{PROGRAM_BASE}", "{PROGRAM_BASE} cannot be used"),
                                 ("relative\\{PRODUCT}", "absolute"),
                                 ("{TEMP}", "a cache needs a folder of its own"),
                                 ("\\\\server\\share", "a cache needs a folder of its own"),
                                 ("{TEMP}\\x\\..", "level '..'"),
                                 # Per run, but each run would leave its app_<pid> behind.
                                 ("{TEMP}\\app_{PID}\\bin", "must be in its last level")]:
            with self.subTest(template):
                done = pack("build", "--main", PROBE_DLL, "--company", "Acme", "--product", "Runner",
                            "--unpack-template", template, "-o", self.scratch / "bad.exe", check=False)
                self.assertEqual(done.returncode, 2, done)  # a usage error
                self.assertIn(reason, done.stderr)
                self.assertFalse((self.scratch / "bad.exe").exists())


class Trusted(CacheTest):
    """What the cache must never do: run damaged bytes, let two repairs meet, delete what
    another application or the user made, write through a link, or refuse its own folder."""

    def test_a_repair_from_a_damaged_block_never_puts_its_bytes_in_place(self):
        self.run_ok()
        folder = self.the_folder()
        big = folder / "sub" / "b.bin"
        with open(big, "r+b") as f:
            f.truncate(10)
        # b.bin is random, so the frame stores it as it is: one flipped byte of it in the
        # executable decodes without complaint and only the frame's checksum tells.
        image = bytearray(self.exe.read_bytes())
        slice_ = (self.data / "sub" / "b.bin").read_bytes()[50000:50032]
        at = image.find(slice_)
        self.assertGreater(at, 0)
        image[at + 5] ^= 0xFF
        damaged = self.scratch / "damaged.exe"
        damaged.write_bytes(bytes(image))
        for attempt in range(2):  # the first repair fails; the next start must not run what it wrote
            with self.subTest(attempt=attempt):
                result = run(damaged, env={"PROBE_READ": "a.txt"}, temp=self.temp)
                self.assertEqual((result.code, result.stdout), (2, (MESSAGES["decode"] + "\r\n").encode()), result)
                self.assertEqual(big.stat().st_size, 10, "nothing decoded from the damaged block is in place")
        self.run_ok()
        self.assertEqual(big.read_bytes(), (self.data / "sub" / "b.bin").read_bytes())

    def big_app(self):
        self.big = os.urandom(6 * 1024 * 1024)
        (self.data / "sub" / "big.bin").write_bytes(self.big)
        self.exe = self.build("big.exe")
        self.run_ok()
        folder = self.the_folder()
        with open(folder / "sub" / "big.bin", "r+b") as f:
            f.truncate(0)
        return folder

    def test_starts_at_once_on_a_truncated_file_never_see_it_short(self):
        folder = self.big_app()
        with ThreadPoolExecutor(6) as pool:
            results = list(pool.map(lambda _: run(self.exe, env={"PROBE_LIST": "1"}, temp=self.temp, timeout=180),
                                    range(6)))
        for result in results:
            self.assertEqual(result.code, 0, result)
            self.assertEqual(result.json()["files"]["sub\\big.bin"].split(":")[0], str(len(self.big)))
        self.assertEqual((folder / "sub" / "big.bin").read_bytes(), self.big)
        self.assertFalse((folder / ".onefile-repair").exists())

    def test_a_repair_waits_for_the_one_in_progress(self):
        # The hand-off: while another holds the folder's repair lock, a start writes
        # nothing and runs nothing; once it is free, the start repairs and runs.
        folder = self.big_app()
        (folder / ".onefile-lock").touch()  # as a repairer leaves it
        held, done = self.scratch / "held", self.scratch / "releasing"
        holder = subprocess.Popen([str(WINE_RUN),
                                   str(TOOLS / "holder.exe"), windows_path(folder / ".onefile-lock"), "3000",
                                   windows_path(done), windows_path(held)])
        try:
            self.assertTrue(wait_for(held.exists), "the holder never held the lock")
            result = run(self.exe, env={"PROBE_LIST": "1"}, temp=self.temp)
        finally:
            holder.wait(60)
        self.assertEqual(result.code, 0, result)
        self.assertTrue(done.exists())
        # `done` is written while the lock is still held.
        self.assertGreaterEqual(result.ended, done.stat().st_mtime, "the start went on only after the release")
        self.assertEqual(result.json()["files"]["sub\\big.bin"].split(":")[0], str(len(self.big)))

    def test_a_repair_lock_that_cannot_be_opened_ends_the_start(self):
        # Another repairer is waited for; a lock that cannot be opened for any other reason
        # will not become openable.
        self.run_ok()
        folder = self.the_folder()
        lock = folder / ".onefile-lock"
        plants = {
            "a folder": lock.mkdir,
            "a link to a folder": lambda: os.symlink(self.scratch, lock, target_is_directory=True),
        }
        for what, plant in plants.items():
            with self.subTest(what):
                (folder / "a.txt").unlink()
                subprocess.run(["rm", "-rf", str(lock)], check=True)  # a repairer leaves a file
                plant()
                result = run(self.exe, temp=self.temp, timeout=30)
                self.assertEqual((result.code, result.stdout), (2, b""), result)
                self.assertRegex(result.stderr.decode(), "^" + re.escape(
                    f"Error, couldn't open the repair lock '{unresolved(lock)}'. ([Error 5] ") + r"[^\r\n]*\)\r\n$")
                self.assertFalse((folder / ".onefile-repair").exists())
                subprocess.run(["rm", "-rf", str(lock)], check=True)
                self.run_ok()

    def test_the_sweep_removes_only_this_applications_leftovers(self):
        shared = "{TEMP}\\Acme"
        self.root = self.temp / "Acme"
        mine = build_exe(self.scratch / "mine.exe", directory=self.data,
                         extra=["--product", "Mine", "--unpack-template", shared])
        theirs = build_exe(self.scratch / "theirs.exe", directory=self.data,
                           extra=["--product", "Theirs", "--unpack-template", shared])
        self.assertEqual(run(theirs, temp=self.temp).code, 0)
        [their_folder] = self.folders()
        self.assertEqual(run(mine, temp=self.temp).code, 0)
        [my_folder] = [name for name in self.folders() if name != their_folder]
        marker = (self.root / my_folder / ".onefile-fill").read_bytes()
        hexname = "0123456789abcdef0123456789abcdef"
        plants = {
            "Holiday photos.partial_4000000001_keep": None,     # a user's folder
            hexname: b"OFCACHE2 garbage",                     # a record of nobody's
            hexname + ".partial_4000000001_1": None,          # a sibling without a marker
            "x" + hexname[1:] + ".partial_4000000001_1": marker,  # not a strict name
        }
        for name, record in plants.items():
            (self.root / name).mkdir()
            (self.root / name / "keep.txt").write_text("keep\n")
            if record is not None:
                (self.root / name / (".onefile-cache" if record.startswith(b"OFCACHE") else ".onefile-fill")
                 ).write_bytes(record)
        dead = self.root / (hexname[:-1] + "0.partial_4000000001_2")  # my application's dead first start
        dead.mkdir()
        (dead / ".onefile-fill").write_bytes(marker)
        for exe in (mine, theirs, mine):
            self.assertEqual(run(exe, temp=self.temp).code, 0)

        def started_and_swept():
            self.assertEqual(run(mine, temp=self.temp).code, 0)
            return not dead.exists()

        # The sweep runs beside the application, and a start does not wait for it.
        self.assertTrue(wait_for(started_and_swept), self.folders())
        self.assertEqual(self.folders(), sorted([my_folder, their_folder, *plants]))
        for name in plants:
            self.assertEqual((self.root / name / "keep.txt").read_text(), "keep\n", name)

    def test_a_link_inside_the_folder_is_never_written_through(self):
        self.run_ok()
        folder = self.the_folder()
        canary = self.scratch / "canary"
        canary.mkdir()
        (canary / "b.bin").write_text("the user's own\n")
        subprocess.run(["rm", "-rf", str(folder / "sub")], check=True)
        os.symlink(canary, folder / "sub")
        result = run(self.exe, env={"PROBE_LIST": "1"}, temp=self.temp)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(sorted(p.name for p in canary.iterdir()), ["b.bin"])
        self.assertEqual((canary / "b.bin").read_text(), "the user's own\n")
        self.assertFalse((folder / "sub").is_symlink(), "the build's folder is filled anew")
        self.assertEqual((folder / "sub" / "b.bin").read_bytes(), (self.data / "sub" / "b.bin").read_bytes())
        # The folder with the link was set aside, not deleted: under Wine, as on Windows, it
        # stays with the link inside.
        [aside] = [name for name in self.folders() if name != folder.name]
        self.assertRegex(aside, "^" + folder.name + r"\.partial_\d+_\d+$")
        self.assertTrue((self.root / aside / "sub").is_symlink())

    def test_a_folder_whose_record_a_cleaner_removed_is_filled_anew(self):
        self.run_ok()
        folder = self.the_folder()
        (folder / ".onefile-cache").unlink()
        (folder / "a.txt").write_text("stale\n")  # same size as before: only a new fill mends it
        self.run_ok()
        self.assertEqual(self.folders(), [folder.name])
        self.assertTrue((folder / ".onefile-cache").exists())

    def test_a_probe_of_the_folder_does_not_make_a_start_refuse_it(self):
        self.run_ok()
        folder = self.the_folder()
        ready = self.scratch / "ready"
        holder = subprocess.Popen([str(WINE_RUN),
                                   str(TOOLS / "holder.exe"), "-x", windows_path(folder), "1500",
                                   windows_path(ready)])
        try:
            self.assertTrue(wait_for(ready.exists))
            self.run_ok()
        finally:
            holder.wait(60)


class WarmCheck(CacheTest):
    """A later start looks at each name of the record, whatever its letter case, as Windows
    finds it, and lists a folder written to since the fill for a name in two spellings;
    what it finds decides as a look at each entry would."""

    def test_what_a_later_start_finds_decides_what_it_writes(self):
        def replace_by_link(path, target):
            shutil.rmtree(path) if path.is_dir() else path.unlink()
            os.symlink(target, path)

        def longer(path):
            with open(path, "ab") as f:
                f.write(b"x")

        def zeroed(path):  # the right size, every byte zero: an edit that keeps the size
            path.write_bytes(bytes(path.stat().st_size))

        # (what is done to the folder, what the next start does: "nothing" (everything
        # kept), "repair" (the entry written again, the rest kept), "anew" (set aside and
        # filled anew))
        cases = [
            ("a.txt spelled A.TXT", lambda f, c: (f / "a.txt").rename(f / "A.TXT"), "nothing"),
            ("sub spelled SUB", lambda f, c: (f / "sub").rename(f / "SUB"), "nothing"),
            ("files of the application's own", lambda f, c: ((f / "new.txt").write_text("x"),
                                                           (f / "sub" / "more").mkdir()), "nothing"),
            ("a.txt zeroed", lambda f, c: zeroed(f / "a.txt"), "nothing"),
            ("a.txt removed", lambda f, c: (f / "a.txt").unlink(), "repair"),
            ("sub\\b.bin longer", lambda f, c: longer(f / "sub" / "b.bin"), "repair"),
            ("sub removed", lambda f, c: shutil.rmtree(f / "sub"), "repair"),
            # (A link to a file is no reparse point to Wine 8, by a listing or by a look at
            # its name alike: Windows shows both.)
            ("sub a link", lambda f, c: replace_by_link(f / "sub", c), "anew"),
            ("sub a file", lambda f, c: (shutil.rmtree(f / "sub"), (f / "sub").write_text("x")), "anew"),
            ("a.txt a folder", lambda f, c: ((f / "a.txt").unlink(), (f / "a.txt").mkdir()), "anew"),
            # Two spellings side by side, as only a file system that tells case apart holds.
            ("a.txt and A.txt", lambda f, c: (f / "A.txt").write_text("alpha\n"), "anew"),
            ("sub\\b.bin and sub\\B.BIN", lambda f, c: (f / "sub" / "B.BIN").write_bytes(b"x"), "anew"),
        ]
        canary = self.scratch / "canary"
        canary.mkdir()
        (canary / "a.txt").write_text("the user's own\n")
        for name, change, outcome in cases:
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                self.run_ok()
                folder = self.the_folder()
                kept = (folder / "probe.dll").stat().st_mtime_ns
                before = (folder / "sub" / "b.bin").stat().st_mtime_ns if outcome == "nothing" else None
                time.sleep(0.02)
                change(folder, canary)
                result = run(self.exe, env={"PROBE_LIST": "1"}, temp=self.temp)
                self.assertEqual(result.code, 0, result)
                self.assertEqual((canary / "a.txt").read_text(), "the user's own\n")
                self.assertFalse((folder / "sub").is_symlink() or (folder / "a.txt").is_symlink())
                self.assertEqual((folder / "probe.dll").stat().st_mtime_ns != kept, outcome == "anew",
                                 "filled anew exactly when the folder was tainted")
                if outcome == "nothing":
                    self.assertEqual(len([p for p in folder.iterdir() if p.name.lower() == "a.txt"]), 1,
                                     "no second spelling written")
                    sub = next(p for p in folder.iterdir() if p.name.lower() == "sub")
                    self.assertEqual((sub / "b.bin").stat().st_mtime_ns, before, "nothing written")
                else:
                    self.assertEqual((folder / "a.txt").read_text(), "alpha\n")
                    self.assertEqual((folder / "sub" / "b.bin").read_bytes(),
                                     (self.data / "sub" / "b.bin").read_bytes())


class Crashes(CacheTest):
    """A first start ended at any moment (TerminateProcess, as a crash ends it) never leaves
    a folder at the build's name that a later start takes for whole when it is not: the
    record is written after every file, and the record before the sibling takes the
    folder's name. (What a crashed process wrote stays in the system's cache; a power loss
    is AnotherSession's.)"""

    def test_a_first_start_ended_at_any_moment(self):
        self.ended_at_any_moment()

    def test_a_first_start_of_independent_frames_ended_at_any_moment(self):
        # Frames of 16 KiB: the fill reads frames that threads decode ahead of it, and files
        # span frames.
        self.ended_at_any_moment(["--frames", "16384"])

    def ended_at_any_moment(self, extra=()):
        for i in range(300):
            (self.data / f"d{i % 10}" / f"f{i}.txt").parent.mkdir(exist_ok=True)
            (self.data / f"d{i % 10}" / f"f{i}.txt").write_bytes(os.urandom(2000))
        self.exe = self.build("many.exe", extra)
        source = {str(p.relative_to(self.data)): p.read_bytes() for p in self.data.rglob("*") if p.is_file()}
        # The moments are the launcher's own steps, not times: exit_code.exe ends it as it
        # enters its Nth CreateFileW, one per file it opens or writes. A whole start first
        # counts them.
        count_file = self.scratch / "calls"
        whole = run(self.exe, env={"ONEFILE_TERMINATE_AT_CALL": "0", "ONEFILE_CALL_COUNT_FILE": windows_path(count_file),
                                   "PROBE_READ": "a.txt"}, temp=self.temp, timeout=120)
        self.assertEqual(whole.code, 0, whole)
        calls = int(count_file.read_text())
        self.assertGreater(calls, len(source), "a call for every file written")
        for rel, data in source.items():
            self.assertEqual((self.the_folder() / rel).read_bytes(), data, rel)
        # The first calls (before the sibling and its first file), a spread through the
        # fill, and each of the last ones (the record, the rename, the hold after it). A
        # start that makes fewer calls than the count runs to its end: checked the same.
        points = sorted({*range(1, 6), *range(1, calls, max(1, calls // 12)), *range(max(1, calls - 10), calls + 1)})
        seen = set()
        for point in points:
            shutil.rmtree(self.root, ignore_errors=True)
            ended = run(self.exe, env={"ONEFILE_TERMINATE_AT_CALL": str(point), "PROBE_READ": "a.txt"},
                        temp=self.temp, timeout=120)
            names = self.folders()
            siblings = [n for n in names if ".partial_" in n]
            placed = [n for n in names if ".partial_" not in n]
            with self.subTest(call=point, of=calls, code=ended.code, left=names):
                self.assertIn(ended.code, (0xDEAD, 0), ended)
                # A sibling's files may be anything: a crash may lose what was not flushed.
                for sibling in siblings:
                    seen.add("sibling")
                    for p in (self.root / sibling).rglob("*"):
                        if p.is_file() and p.name != ".onefile-fill":
                            p.write_bytes(bytes(p.stat().st_size))
                # A folder at the build's name holds its record and every file whole.
                for name in placed:
                    if ended.code == 0xDEAD:
                        seen.add("folder")
                    self.assertTrue((self.root / name / ".onefile-cache").is_file())
                    for rel, data in source.items():
                        self.assertEqual((self.root / name / rel).read_bytes(), data, rel)
                # A later start sweeps the dead sibling; the sweep runs beside the
                # application, and a start does not wait for it.
                def started_and_swept():
                    self.run_ok()
                    return not [n for n in self.folders() if ".partial_" in n]

                self.assertTrue(wait_for(started_and_swept), self.folders())
                [folder] = [self.root / n for n in self.folders() if ".partial_" not in n]
                self.assertRegex(folder.name, IDENTITY_FORM)
                for rel, data in source.items():
                    self.assertEqual((folder / rel).read_bytes(), data, rel)
        self.assertEqual(seen, {"sibling", "folder"}, "the ends fell before and after the sibling's rename")


class AnotherSession(CacheTest):
    """A fill flushes nothing: the record names the system's session (its boot time), and a
    start in another session reads every file back once, since a power loss may have left
    a file of the right size whose bytes never reached the disk."""

    def test_a_start_in_another_session_reads_every_file_once(self):
        source = {rel: (self.data / rel).read_bytes() for rel in ("a.txt", "sub/b.bin", )}
        zeroed = lambda folder: (folder / "sub" / "b.bin").write_bytes(bytes(100000))  # noqa: E731
        now = (time.time() + 11644473600) * 10**7  # 100 ns since 1601, as the record counts
        cases = [
            # (what, session, written, damage, the record's session after: "disk", "this")
            ("whole, the session began after the fill", 1, 2, None, "disk"),
            ("a file of zeros, the right size", 1, 2, zeroed, "this"),
            ("whole, written after the session began (a clock set back)", 1, int(now), None, "this"),
        ]
        for what, session, written, damage, after in cases:
            with self.subTest(what):
                shutil.rmtree(self.root, ignore_errors=True)
                self.run_ok()
                folder = self.the_folder()
                this_session, _, entries = read_record(folder / ".onefile-cache")
                self.assertNotEqual(this_session, 0, "a fill flushes nothing, so it names its session")
                set_session(folder / ".onefile-cache", session, written)
                if damage:
                    damage(folder)
                untouched = {p: p.stat().st_mtime_ns for p in folder.rglob("*") if p.is_file() and
                             p.name != ".onefile-cache" and not damage}
                self.run_ok()
                for rel, data in source.items():
                    self.assertEqual((folder / rel).read_bytes(), data, rel)
                found, _, found_entries = read_record(folder / ".onefile-cache")
                self.assertEqual(found_entries, entries)
                self.assertEqual(found, 0 if after == "disk" else this_session)
                self.assertEqual({p: p.stat().st_mtime_ns for p in untouched}, untouched, "nothing else written")
                self.assertFalse((folder / ".onefile-repair").exists())
                # Told once: later starts of this session compare sizes only.
                zeroed(folder)
                self.run_ok()
                self.assertEqual((folder / "sub" / "b.bin").read_bytes(), bytes(100000))

    def test_the_earlier_records_form_is_taken_and_repaired_into_this_one(self):
        self.run_ok()
        folder = self.the_folder()
        _, _, entries = read_record(folder / ".onefile-cache")
        earlier_form(folder / ".onefile-cache")
        earlier = (folder / ".onefile-cache").read_bytes()
        self.run_ok()
        self.assertEqual((folder / ".onefile-cache").read_bytes(), earlier, "whole as it is: nothing written")
        (folder / "sub" / "b.bin").unlink()
        self.run_ok()
        self.assertEqual((folder / "sub" / "b.bin").read_bytes(), (self.data / "sub" / "b.bin").read_bytes())
        session, _, found = read_record(folder / ".onefile-cache")
        self.assertEqual(found, entries)
        self.assertNotEqual(session, 0, "the file written again is not known to be on the disk")


class AnotherSessionHeldFile(CacheTest):
    """A file that another program holds open for reading and writing without sharing it
    (a database, a log) cannot be read back after a restart: nothing may vouch for it until
    a start has read it."""

    def test_a_file_that_could_not_be_read_back_is_read_back_by_the_next_start(self):
        source = (self.data / "sub" / "b.bin").read_bytes()
        cases = [
            # (what, damage besides the held file of zeros)
            ("only the held file", None),
            ("and a file of zeros that can be repaired", lambda folder: (folder / "a.txt").write_bytes(bytes(6))),
        ]
        for what, damage in cases:
            with self.subTest(what):
                shutil.rmtree(self.root, ignore_errors=True)
                self.run_ok()
                folder = self.the_folder()
                this_session, _, entries = read_record(folder / ".onefile-cache")
                set_session(folder / ".onefile-cache", 1, 2)  # written before this session began
                (folder / "sub" / "b.bin").write_bytes(bytes(len(source)))  # the right size, zeros
                if damage:
                    damage(folder)
                ready = self.scratch / f"holding-{time.monotonic_ns()}"
                holder = subprocess.Popen([str(WINE_RUN), str(TOOLS / "holder.exe"), "-rw",
                                           windows_path(folder / "sub" / "b.bin"), windows_path(ready)])
                try:
                    deadline = time.monotonic() + 60
                    while not ready.exists() and holder.poll() is None and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertTrue(ready.exists(), "the holder did not take the file")
                    self.run_ok()  # what it reads, a.txt, is whole (written again when damaged)
                    session, _, found = read_record(folder / ".onefile-cache")
                    self.assertEqual(found, entries)
                    self.assertEqual(session, 1, "the held file was not read back: the old session stays")
                finally:
                    ready.unlink(missing_ok=True)  # the holder lets go
                    holder.wait(60)
                self.assertEqual((folder / "sub" / "b.bin").read_bytes(), bytes(len(source)))
                # Let go: the next start reads it back, finds the zeros and writes it again.
                self.run_ok()
                self.assertEqual((folder / "sub" / "b.bin").read_bytes(), source)
                self.assertEqual(read_record(folder / ".onefile-cache")[0], this_session)


class CacheDirRoot(CacheTest):
    def test_local_app_data_is_the_root_when_it_is_a_folder_and_not_a_link(self):
        # {CACHE_DIR} is read from LOCALAPPDATA without the shell only when that names a
        # folder itself; a link there could lead anywhere, so the shell's folder is used.
        product = f"Runner{os.getpid()}"
        exe = build_exe(self.scratch / "home.exe", directory=self.data,
                        extra=["--company", "Acme", "--product", product, "--unpack-template",
                               "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}"])
        local, elsewhere = self.scratch / "local", self.scratch / "elsewhere"
        local.mkdir()
        elsewhere.mkdir()
        (self.scratch / "linked").symlink_to(elsewhere, target_is_directory=True)

        unpack = self.run_ok(exe, env={"ONEFILE_LOCALAPPDATA": windows_path(local)}).json()["unpack"]
        self.assertTrue(unpack.startswith(windows_path(local) + f"\\Acme\\{product}\\"), unpack)

        unpack = self.run_ok(exe, env={"ONEFILE_LOCALAPPDATA": unresolved(self.scratch / "linked")}).json()["unpack"]
        if unpack.upper().startswith("C:\\"):
            self.addCleanup(shutil.rmtree, unix_path(unpack).parent, ignore_errors=True)
        self.assertEqual(list(elsewhere.iterdir()), [])
        self.assertTrue(unpack.upper().startswith("C:\\USERS\\"), unpack)
        self.assertIn(f"\\AppData\\Local\\Acme\\{product}\\", unpack)


class ConsoleEvents(CacheTest):
    def test_ctrl_c_during_a_first_start_removes_the_half_written_sibling(self):
        zeros = self.scratch / "zeros"
        zeros.mkdir()
        for i in range(6):
            with open(zeros / f"part{i}.bin", "wb") as f:
                f.truncate(100 * 1024 * 1024)
        self.data = zeros
        exe = self.build("big.exe")
        for p in zeros.iterdir():
            p.unlink()
        state = {"typed": False}

        def on_output(text, write):
            if not state["typed"] and self.root.exists():
                partial = [p for p in self.root.iterdir() if ".partial_" in p.name]
                if partial and any(partial[0].glob("part*.bin")):
                    state["typed"] = True
                    write(b"\x03")

        result, elapsed = run_in_terminal(exe, {}, self.temp, on_output)
        self.assertIsNotNone(elapsed, "the first start was never seen writing")
        self.assertNotIn(b'"pid"', result.stdout, "no child may start after the event")
        self.assertTrue(wait_for(lambda: not self.folders()), self.folders())

    def test_ctrl_c_during_a_cached_start_gives_the_grace_and_deletes_nothing(self):
        self.run_ok()
        folder = self.the_folder()
        # (the child's sleep after the event, its exit code, the launcher's code, whether it
        # ran to its end): one ends within the grace, one is terminated after it.
        cases = [("2500", "7", 7, True), ("30000", "0", STATUS_CONTROL_C_EXIT, False)]
        for sleep_ms, exit_code, code, finished in cases:
            with self.subTest(sleep_ms=sleep_ms):
                ready, done = self.scratch / f"ready-{sleep_ms}", self.scratch / f"done-{sleep_ms}"

                def on_output(text, write):
                    if ready.exists():
                        ready.unlink()
                        write(b"\x03")

                env = {"PROBE_IGNORE_CTRL": "1", "PROBE_SLEEP_MS": sleep_ms, "PROBE_EXIT": exit_code,
                       "PROBE_READY_FILE": windows_path(ready), "PROBE_DONE_FILE": windows_path(done)}
                result, typed = run_in_terminal(self.exe, env, self.temp, on_output)
                self.assertIsNotNone(typed, result)
                self.assertEqual(result.code, code, result)
                self.assertEqual(done.exists(), finished, "the child got its grace, and no more")
                self.assertTrue((folder / "sub" / "b.bin").exists(), "the cache stays")
                self.assertEqual(self.folders(), [folder.name])


class FirstStartMessage(CacheTest):
    """`build --first-start-message TEXT`: the line on standard error once a fill or a
    repair has gone on for half a second; nothing for a start that finds the folder whole,
    nothing at all from a build without the option. A repair is kept going for as long as
    the test likes by holding the folder's repair lock, and the lock is let go only once
    the line has come: no guessed durations."""

    LINE = "Unpacking Runner for its first start \u2014 a moment, please"

    def start(self, exe, name):
        """Starts exe in the background with its standard error in a file the test can watch;
        returns (process, stdout file, stderr file, exit code file)."""
        out, err, code = (self.scratch / f"{name}.{part}" for part in ("out", "err", "code"))
        env = dict(os.environ, PROBE_READ="a.txt", ONEFILE_COMMAND_LINE=windows_path(exe),
                   ONEFILE_EXIT_CODE_FILE=windows_path(code), ONEFILE_TEMP=windows_path(self.temp))
        with open(out, "wb") as o, open(err, "wb") as e:
            process = subprocess.Popen([str(WINE_RUN), str(TOOLS / "exit_code.exe")], env=env,
                                       stdin=subprocess.DEVNULL, stdout=o, stderr=e)
        return process, out, err, code

    def finished(self, started):
        process, out, err, code = started
        process.wait(180)
        self.assertTrue(code.exists(), err.read_bytes())
        self.assertEqual(int(code.read_text().strip()), 0, err.read_bytes())
        report = [line for line in out.read_bytes().decode("utf-8").splitlines() if line.startswith("{")]
        self.assertEqual(len(report), 1, out.read_bytes())
        self.assertEqual(json.loads(report[0])["read"], "alpha\n")
        self.assertNotIn(b"Unpacking", out.read_bytes(), "the program's output is its own")
        return err.read_bytes()

    def test_a_slow_repair_says_so_once_a_whole_folder_and_a_build_without_it_never(self):
        silent = self.build("silent.exe", extra=["--app-id", "acme.runner", "--no-first-start-message"])
        speaking = self.build("speaking.exe", extra=["--app-id", "acme.runner", "--first-start-message", self.LINE])
        self.run_ok(silent)
        folder = self.the_folder()
        # Both builds carry the same block and id: one cache folder.
        for exe in (silent, speaking):
            self.assertIn(folder.name.encode(), pack("info", exe).stdout.encode())

        whole = run(speaking, env={"PROBE_READ": "a.txt"}, temp=self.temp)
        self.assertEqual((whole.code, whole.stderr), (0, b""), "the folder is whole: no first start")

        (folder / "sub" / "b.bin").write_bytes(b"short")  # a repair's to mend
        (folder / ".onefile-lock").touch()  # as a repairer leaves it
        held, go = self.scratch / "held", self.scratch / "go"
        holder = subprocess.Popen([str(WINE_RUN), str(TOOLS / "holder.exe"), windows_path(folder / ".onefile-lock"),
                                   windows_path(go), "-", windows_path(held)])
        try:
            self.assertTrue(wait_for(held.exists), "the holder never held the lock")
            # The silent build starts first and waits on the same lock for as long as the
            # other, and more.
            quiet = self.start(silent, "silent")
            spoken = self.start(speaking, "speaking")
            expected = (self.LINE + "\r\n").encode()
            self.assertTrue(wait_for(lambda: spoken[2].read_bytes() == expected), spoken[2].read_bytes())
            self.assertIsNone(spoken[0].poll(), "the line came while the start waited")
        finally:
            go.touch()
            holder.wait(60)
        self.assertEqual(self.finished(spoken), expected, "once")
        self.assertEqual(self.finished(quiet), b"")
        self.assertEqual((folder / "sub" / "b.bin").read_bytes(), (self.data / "sub" / "b.bin").read_bytes())

        again = run(speaking, env={"PROBE_READ": "a.txt"}, temp=self.temp)
        self.assertEqual((again.code, again.stderr), (0, b""), "mended: a warm start again")

    def test_an_executable_replaced_while_its_start_waits_runs_as_the_new_build(self):
        # An update that replaces the file while a start of the old build is still in its
        # first start: the start's child is then the new build, which must not host the old
        # build's files (nor look for its own in a folder nobody filled); it runs as a
        # launch of its own, and the old start passes on its exit code.
        extra = ["--app-id", "acme.runner", "--first-start-message", self.LINE]
        old = self.build("app-old.exe", extra=extra)
        self.run_ok(old)
        folder = self.the_folder()
        (self.data / "a.txt").write_text("beta\n")
        new = self.build("app-new.exe", extra=extra)
        (folder / "sub" / "b.bin").write_bytes(b"short")  # a repair's to mend
        (folder / ".onefile-lock").touch()
        held, go = self.scratch / "held", self.scratch / "go"
        holder = subprocess.Popen([str(WINE_RUN), str(TOOLS / "holder.exe"), windows_path(folder / ".onefile-lock"),
                                   windows_path(go), "-", windows_path(held)])
        try:
            self.assertTrue(wait_for(held.exists), "the holder never held the lock")
            process, out, err, code = self.start(old, "old")
            # The line says the start is in its repair, long after it mapped its own image.
            self.assertTrue(wait_for(lambda: self.LINE.encode() in err.read_bytes()), err.read_bytes())
            os.replace(new, old)
        finally:
            go.touch()
            holder.wait(60)
        process.wait(180)
        self.assertTrue(code.exists(), err.read_bytes())
        self.assertEqual(int(code.read_text().strip()), 0, err.read_bytes())
        report = [line for line in out.read_bytes().decode("utf-8").splitlines() if line.startswith("{")]
        self.assertEqual(len(report), 1, out.read_bytes())
        self.assertEqual(json.loads(report[0])["read"], "beta\n", "the new build's own files")
        self.assertEqual(len(self.folders()), 2, "the old build's folder, mended, and the new one's")


if __name__ == "__main__":
    unittest.main()
