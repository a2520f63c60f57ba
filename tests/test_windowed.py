"""Windowed launchers (build --windowed): the same launcher as a GUI-subsystem program.

Without a display: its messages reach files and pipes exactly as a console launcher's do,
and an ordinary run passes its application's exit code on. Under a display of its own
(Xvfb, with a Wine prefix of its own, build/wineprefix-gui): the packed GUI application's
window appears and no console window does; closing the window gives the application's
exit code and removes the unpack directory; a damaged executable with no file or pipe to
write to shows its message in a box titled with the product name (the screenshot is kept
under build/test-artefacts/) and exits 2 once the box is dismissed; and a log-off
(`wineboot --end-session`, which then ends every process of the prefix) removes the
directory."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import (APPS, BUILD, MESSAGES, PROBE_DLL, TOOLS, WINE_RUN, LauncherTest, block_of, build_exe,
                     command_line, entry, pack, run, wait_for, windows_path, zstd_frame)

GUI_APP = APPS / "gui_app.dll"
# Wine's own Notepad as Debian's wine64 ships it: a real x86-64 GUI program nobody here wrote.
WINE_NOTEPAD = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe")
WINDOW_LIST = TOOLS / "window_list.exe"
GUI_PREFIX = BUILD / "wineprefix-gui"
ARTEFACTS = BUILD / "test-artefacts"
# Window classes of a console window: Windows' own and Wine's conhost.
CONSOLE_CLASSES = ("ConsoleWindowClass", "WineConsoleClass")


def checksum_broken_block(payload):
    """A block whose every entry decodes but whose frame checksum is wrong: the run writes
    its files, then fails at the end of the frame (the directory must still go)."""
    frame = bytearray(zstd_frame(payload, checksum=True))
    frame[-1] ^= 0x5A
    return block_of(bytes(frame))


def both_kinds(test, name, make):
    """(console exe, windowed exe) made by make(out, extra) with the same inputs."""
    console = make(test.scratch / "console" / name, ())
    windowed = make(test.scratch / "windowed" / name, ("--windowed",))
    return console, windowed


def from_block(block_bytes):
    def make(out, extra):
        out.parent.mkdir(exist_ok=True)
        block_file = Path(str(out) + ".block")
        block_file.write_bytes(block_bytes)
        return build_exe(out, block=block_file, extra=extra)
    return make


def not_a_dll(source):
    def make(out, extra):
        out.parent.mkdir(exist_ok=True)
        block = Path(str(out) + ".block")
        pack("pack", "--main", source, "-o", block)
        return build_exe(out, block=block, extra=extra)
    return make


class MessagesToFilesAndPipes(LauncherTest):
    """A windowed launcher whose standard output and error are files or pipes writes there
    what a console launcher writes, byte for byte, with the same exit code; in the parent
    (a damaged block) as in the child (a main module that does not load)."""

    def cases(self):
        text = self.scratch / "readme.dll"
        text.write_text("not a program\n")
        payload = entry("probe.dll", PROBE_DLL.read_bytes()) + entry("data.txt", b"x" * 5000) + b"\0\0"
        return [
            # (what, maker, expected standard output, start of standard error)
            ("damaged block: standard output", from_block(checksum_broken_block(payload)),
             (MESSAGES["decode"] + "\r\n").encode(), b""),
            ("main module not a DLL: standard error", not_a_dll(text), b"",
             MESSAGES["load"].encode() + b" ([Error 193] "),
        ]

    def test_files(self):
        for what, make, stdout, stderr_start in self.cases():
            with self.subTest(what):
                console, windowed = both_kinds(self, "app.exe", make)
                expected = run(console, temp=self.temp)
                got = run(windowed, temp=self.temp, timeout=30)
                self.assertEqual((got.code, got.stdout, got.stderr), (expected.code, expected.stdout, expected.stderr))
                self.assertEqual(got.code, 2)
                self.assertEqual(got.stdout, stdout)
                self.assertTrue(got.stderr.startswith(stderr_start), got)
                self.assertEqual(self.unpack_dirs(), [])

    def test_pipes(self):
        for what, make, stdout, stderr_start in self.cases():
            with self.subTest(what):
                _, windowed = both_kinds(self, "app.exe", make)
                code_file = self.scratch / "code"
                env = dict(os.environ, ONEFILE_COMMAND_LINE=command_line([windows_path(windowed)]),
                           ONEFILE_EXIT_CODE_FILE=windows_path(code_file), ONEFILE_TEMP=windows_path(self.temp))
                done = subprocess.run([str(WINE_RUN), str(TOOLS / "exit_code.exe")], env=env, capture_output=True,
                                      stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(int(code_file.read_text()), 2, done)
                self.assertEqual(done.stdout, stdout)
                self.assertTrue(done.stderr.startswith(stderr_start), done)
                self.assertEqual(self.unpack_dirs(), [])

    def test_an_ordinary_run_passes_the_code_on(self):
        exe = build_exe(self.scratch / "app.exe", extra=("--windowed",))
        result = run(exe, ["one", "two words"], env={"PROBE_EXIT": "0xC0000005"}, temp=self.temp)
        self.assertEqual(result.code, 0xC0000005, result)
        self.assertEqual(result.json()["argv"][1:], ["one", "two words"])
        self.assertEqual(self.unpack_dirs(), [])


class Display:
    """An Xvfb display and a Wine prefix of their own, for the tests that look at windows."""

    def __init__(self):
        missing = [tool for tool in ("Xvfb", "xdotool", "import") if shutil.which(tool) is None]
        if missing:
            raise AssertionError(f"missing {missing}: scripts/install-deps.sh installs xvfb, xdotool, imagemagick")
        read, write = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                        "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.server.kill()
            raise AssertionError("Xvfb did not start")
        wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
        self.wine = wine
        self.env = dict(os.environ, DISPLAY=f":{number}", WINEPREFIX=str(GUI_PREFIX), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")
        self.wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
        self.scratches = []  # the exit-code folders of start(), removed by close()
        if not (GUI_PREFIX / "system.reg").exists():
            subprocess.run([wine, "wineboot", "--init"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
            subprocess.run([self.wineserver, "-w"], env=self.env, timeout=300)

    def close(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        self.server.kill()
        self.server.wait()
        for scratch in self.scratches:
            shutil.rmtree(scratch, ignore_errors=True)

    def xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, check=check,
                              timeout=30)

    def wait_for_window(self, title, timeout=60):
        """The X window id of the window titled exactly `title`, once it is there."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--name", f"^{title}$", check=False).stdout.split()
            if found:
                return found[0]
            time.sleep(0.2)
        raise AssertionError(f"no window titled {title!r} within {timeout} s")

    def dismiss_box(self, window):
        """Presses Return in the message box `window` (focused first: no window manager here)."""
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--window", window, "Return")
        self.xdotool("key", "Return")

    def windows_side(self, *args):
        """window_list.exe's report, as lines."""
        done = subprocess.run([self.wine, str(WINDOW_LIST), *args], env=self.env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=60)
        return done.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()

    def start(self, exe, args, temp, stdout=None, stderr=None):
        """Starts exe through exit_code.exe; returns (process, code file). Standard output
        and error are the given files, else /dev/null."""
        scratch = Path(tempfile.mkdtemp(prefix="onefile-code-", dir=BUILD))
        self.scratches.append(scratch)
        code_file = scratch / "code"
        env = dict(self.env, ONEFILE_COMMAND_LINE=command_line([windows_path(exe), *args]),
                   ONEFILE_EXIT_CODE_FILE=windows_path(code_file), ONEFILE_TEMP=windows_path(temp))
        process = subprocess.Popen([self.wine, str(TOOLS / "exit_code.exe")], env=env, stdin=subprocess.DEVNULL,
                                   stdout=stdout or subprocess.DEVNULL, stderr=stderr or subprocess.DEVNULL)
        return process, code_file


class UnderADisplay(LauncherTest):
    @classmethod
    def setUpClass(cls):
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def gui_exe(self, product):
        return build_exe(self.scratch / "gui.exe", main=GUI_APP, extra=("--windowed", "--product", product))

    def test_the_window_appears_without_a_console_and_closing_it_gives_its_code(self):
        title = f"onefile gui {os.getpid()}"
        exe = self.gui_exe("Gui Test")
        out = self.scratch / "out.txt"
        with open(out, "wb") as stdout:
            process, code_file = self.display.start(exe, [title, "0x80000123"], self.temp, stdout=stdout)
            try:
                self.display.wait_for_window(title)
                self.assertEqual(len(self.unpack_dirs()), 1)
                windows = [line.split("\t") for line in self.display.windows_side()]
                consoles = [w for w in windows if len(w) > 1 and w[1] in CONSOLE_CLASSES]
                self.assertEqual(consoles, [], windows)
                self.assertEqual(self.display.xdotool("search", "--class", "conhost|wineconsole",
                                                      check=False).stdout, "")
                # The close button's message, to the application's window.
                self.display.windows_side("--close", title)
                process.wait(timeout=60)
            finally:
                process.kill()
        self.assertEqual(int(code_file.read_text()), 0x80000123)
        self.assertIn('{"console_window": false}', out.read_text())
        self.assertEqual(self.unpack_dirs(), [])

    def test_a_gui_program_packed_with_run_gets_a_windowed_launcher_and_no_console(self):
        # Wine's own Notepad, as Debian's wine64 ships it: a real x86-64 GUI program that
        # nobody here wrote, packed with one --run and nothing compiled.
        folder = self.scratch / "program"
        folder.mkdir()
        shutil.copy(WINE_NOTEPAD, folder / "notepad.exe")
        exe = self.scratch / "notepad-packed.exe"
        pack("build", "--run", "notepad.exe", "--dir", folder, "-o", exe, "--product", "Packed Notepad")
        header = exe.read_bytes()
        pe = int.from_bytes(header[0x3C:0x40], "little")
        self.assertEqual(int.from_bytes(header[pe + 24 + 68:pe + 24 + 70], "little"), 2, "a GUI-subsystem launcher")
        note = self.scratch / f"note{os.getpid()}.txt"
        note.write_text("carried\n")
        process, code_file = self.display.start(exe, [windows_path(note)], self.temp)
        try:
            deadline, found = time.monotonic() + 60, []
            while not found and time.monotonic() < deadline:
                found = self.display.xdotool("search", "--name", note.stem, check=False).stdout.split()
                time.sleep(0.2)
            self.assertTrue(found, "Notepad's window never appeared")
            title = self.display.xdotool("getwindowname", found[0]).stdout.strip()
            self.assertEqual(len(self.unpack_dirs()), 1)
            windows = [line.split("\t") for line in self.display.windows_side()]
            self.assertEqual([w for w in windows if len(w) > 1 and w[1] in CONSOLE_CLASSES], [], windows)
            self.display.windows_side("--close", title)
            process.wait(timeout=60)
        finally:
            process.kill()
        self.assertEqual(int(code_file.read_text()), 0)
        self.assertEqual(self.unpack_dirs(), [])

    def test_a_damaged_executable_shows_its_message_in_a_box(self):
        # The title is the product as given, though {PRODUCT} would be "Broken_ Product N".
        product = f"Broken: Product {os.getpid()}."
        payload = entry("gui_app.dll", GUI_APP.read_bytes()) + entry("data.txt", b"y" * 5000) + b"\0\0"
        block = self.scratch / "damaged.block"
        block.write_bytes(checksum_broken_block(payload))
        # Without the progress window, which a slow start (a busy machine) would title the same.
        exe = build_exe(self.scratch / "damaged.exe", block=block,
                        extra=("--windowed", "--product", product, "--no-progress-window"))
        # Standard output and error are /dev/null: no file or pipe to write to.
        process, code_file = self.display.start(exe, [], self.temp)
        try:
            window = self.display.wait_for_window(product)
            # The directory was removed before the box came up.
            self.assertEqual(self.unpack_dirs(), [])
            texts = self.display.windows_side("--texts", product)
            self.assertIn(MESSAGES["decode"], [line.split("\t", 1)[-1] for line in texts], texts)
            ARTEFACTS.mkdir(exist_ok=True)
            shot = ARTEFACTS / "windowed-message-box.png"
            subprocess.run(["import", "-window", "root", str(shot)], env=self.display.env, check=True, timeout=60)
            self.assertGreater(shot.stat().st_size, 0)
            self.assertIsNone(process.poll(), "the launcher waits for the box to be dismissed")
            self.display.dismiss_box(window)
            process.wait(timeout=60)
        finally:
            process.kill()
        self.assertEqual(int(code_file.read_text()), 2)
        self.assertEqual(self.unpack_dirs(), [])

    def test_run_modes_own_message_shows_in_a_box_too(self):
        # The program a run-mode launcher carries cannot be started: the message is the
        # launcher's own, shown once the directory is gone, as the launcher's boxes are.
        product = f"Runner Box {os.getpid()}"
        folder = self.scratch / "program"
        folder.mkdir()
        shutil.copy(WINE_NOTEPAD, folder / "notepad.exe")
        source = self.scratch / "source.exe"
        pack("build", "--run", "notepad.exe", "--dir", folder, "-o", source)
        pack("extract", "--all", source, self.scratch / "extracted")
        module = (self.scratch / "extracted" / "onefile-run.dll").read_bytes()
        settings = b"".join(text.encode("utf-16-le") + b"\0\0" for text in
                            ["onefile-run-settings-v1", "program", "gone\\missing.exe", "workdir", "inherit",
                             "subsystem", "windows", ""])
        payload = entry("onefile-run.dll", module) + entry("onefile-run.settings", settings) + b"\0\0"
        block = self.scratch / "runner.block"
        block.write_bytes(block_of(zstd_frame(payload)))
        exe = build_exe(self.scratch / "runner.exe", block=block,
                        extra=("--windowed", "--product", product, "--no-progress-window"))
        process, code_file = self.display.start(exe, [], self.temp)
        try:
            window = self.display.wait_for_window(product)
            texts = [line.split("\t", 1)[-1] for line in self.display.windows_side("--texts", product)]
            self.assertTrue(any(t.startswith("Error, couldn't start program 'gone\\missing.exe'. ([Error 3] ")
                                for t in texts), texts)
            self.assertEqual(self.unpack_dirs(), [], "the directory is deleted before the box comes up")
            self.display.dismiss_box(window)
            process.wait(timeout=60)
        finally:
            process.kill()
        self.assertEqual(int(code_file.read_text()), 2)
        self.assertEqual(self.unpack_dirs(), [])

    def test_a_failed_repair_lets_others_repair_while_its_box_is_up(self):
        # The repair lock is let go before the box comes up: the box may stay for hours,
        # and every other start of the build would wait for it.
        product = f"Repair Box {os.getpid()}"
        data = self.scratch / "data"
        data.mkdir()
        big = os.urandom(100000)
        (data / "b.bin").write_bytes(big)
        exe = build_exe(self.scratch / "app.exe", directory=data,
                        extra=("--windowed", "--product", product, "--unpack-template", "{TEMP}\\{PRODUCT}",
                               "--no-progress-window"))
        # b.bin is random, so the frame stores it as it is: a flipped byte of it decodes
        # without complaint and only the frame's checksum tells.
        image = bytearray(exe.read_bytes())
        at = image.find(big[50000:50032])
        self.assertGreater(at, 0)
        image[at + 5] ^= 0xFF
        damaged = self.scratch / "damaged.exe"
        damaged.write_bytes(bytes(image))

        def start_to_file(program, name):
            out = open(self.scratch / name, "wb")
            self.addCleanup(out.close)
            return self.display.start(program, [], self.temp, stdout=out, stderr=out)

        process, code_file = start_to_file(exe, "first.txt")
        process.wait(timeout=60)
        self.assertEqual(int(code_file.read_text()), 0)
        [folder] = list((self.temp / product).iterdir())
        (folder / "b.bin").write_bytes(b"short")
        failed, failed_code = self.display.start(damaged, [], self.temp)  # no file or pipe: a box
        try:
            window = self.display.wait_for_window(product)
            process, code_file = start_to_file(exe, "second.txt")
            process.wait(timeout=60)
            self.assertEqual(int(code_file.read_text()), 0)
            self.assertEqual((folder / "b.bin").read_bytes(), big)
            self.assertIsNone(failed.poll(), "the box is still up")
            self.display.dismiss_box(window)
            failed.wait(timeout=60)
        finally:
            failed.kill()
            process.kill()
        self.assertEqual(int(failed_code.read_text()), 2)

    def test_a_slow_first_start_shows_its_progress_window_and_a_warm_start_none(self):
        # Two windowed builds of one block and one app id share a cache folder; their
        # products, and so their windows' titles, differ, and one is built without the
        # window. A repair is kept going for as long as the test likes by holding the
        # folder's repair lock: both starts wait behind it, the silent one from before the
        # other, and the lock is let go only once the window has been seen.
        tag = os.getpid()
        shown_title, silent_title = f"Progress Shown {tag}", f"Progress Silent {tag}"
        data = self.scratch / "data"
        data.mkdir()
        big = os.urandom(200000)
        (data / "b.bin").write_bytes(big)
        common = ("--windowed", "--unpack-template", "{TEMP}\\ProgressCache", "--app-id", "acme.progress")
        shown = build_exe(self.scratch / "shown.exe", main=GUI_APP, directory=data,
                          extra=(*common, "--product", shown_title))
        silent = build_exe(self.scratch / "silent.exe", main=GUI_APP, directory=data,
                           extra=(*common, "--product", silent_title, "--no-progress-window"))

        def run_app(exe, app_title, watch=None):
            """Starts exe with the application's window titled app_title; returns the start
            once that window is up. `watch`: a title that must never be seen meanwhile."""
            process, code_file = self.display.start(exe, [app_title, "0"], self.temp)
            self.addCleanup(process.kill)
            deadline = time.monotonic() + 120
            while not self.display.xdotool("search", "--name", f"^{app_title}$", check=False).stdout.split():
                self.assertLess(time.monotonic(), deadline, f"no window {app_title!r}")
                if watch is not None:
                    self.assertEqual(self.display.xdotool("search", "--name", f"^{watch}$", check=False).stdout,
                                     "", "a progress window on a warm start")
                time.sleep(0.05)
            return process, code_file, app_title

        def close_app(started):
            process, code_file, app_title = started
            self.display.windows_side("--close", app_title)
            process.wait(timeout=60)
            self.assertEqual(int(code_file.read_text()), 0)

        close_app(run_app(shown, f"first app {tag}"))  # fills the cache
        [folder] = list((self.temp / "ProgressCache").iterdir())
        (folder / "b.bin").write_bytes(b"short")  # a repair's to mend
        (folder / ".onefile-lock").touch()  # as a repairer leaves it
        held, go = self.scratch / "held", self.scratch / "go"
        # In the display's prefix: a lock is a lock only within one wineserver.
        holder = subprocess.Popen([self.display.wine, str(TOOLS / "holder.exe"),
                                   windows_path(folder / ".onefile-lock"), windows_path(go), "-", windows_path(held)],
                                  env=self.display.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(holder.kill)
        self.assertTrue(wait_for(held.exists, 120), "the holder never held the lock")
        quiet, quiet_code = self.display.start(silent, [f"silent app {tag}", "0"], self.temp)
        self.addCleanup(quiet.kill)
        waiting, waiting_code = self.display.start(shown, [f"shown app {tag}", "0"], self.temp)
        self.addCleanup(waiting.kill)
        window = self.display.wait_for_window(shown_title)
        listed = [line.split("\t") for line in self.display.windows_side()]
        self.assertIn(["OnefileProgress", shown_title, "1"], [w[1:] for w in listed], listed)
        self.assertEqual([w for w in listed if len(w) > 2 and w[2] == silent_title], [], "built without the window")
        ARTEFACTS.mkdir(exist_ok=True)
        subprocess.run(["import", "-window", window, str(ARTEFACTS / "progress-window.png")], env=self.display.env,
                       check=True, timeout=60)
        # A close request, as Alt+F4 or another program sends it, harms nothing: the start goes on.
        self.display.windows_side("--close", shown_title)
        self.assertIsNone(waiting.poll(), "the start waits for the lock")
        go.touch()
        holder.wait(60)
        for process, code_file, app_title in ((waiting, waiting_code, f"shown app {tag}"),
                                              (quiet, quiet_code, f"silent app {tag}")):
            self.display.wait_for_window(app_title, timeout=120)
            # Gone before the application started, so before its first window.
            listed = [line.split("\t") for line in self.display.windows_side()]
            self.assertEqual([w for w in listed if len(w) > 1 and w[1] == "OnefileProgress"], [], listed)
            self.assertEqual(self.display.xdotool("search", "--name", f"^{shown_title}$", check=False).stdout, "",
                             self.display.windows_side())
            close_app((process, code_file, app_title))
        self.assertEqual((folder / "b.bin").read_bytes(), big)

        # The folder is whole: no first start, no window, from the launch until the
        # application's own window is up.
        close_app(run_app(shown, f"warm app {tag}", watch=shown_title))

    def test_log_off_removes_the_directory(self):
        # wineboot sends WM_QUERYENDSESSION and WM_ENDSESSION to every top-level window and
        # ends the processes that own windows only once all have answered. The application
        # does not end by itself on WM_ENDSESSION; the launcher answers only after its own
        # cleanup: it gives the application its grace, terminates it, deletes the directory
        # and ends with STATUS_CONTROL_C_EXIT, as on a console's log-off. (A launcher that
        # heard nothing would be left waiting until wineboot ended the application, and then
        # report that code, 0.)
        title = f"onefile logoff {os.getpid()}"
        exe = self.gui_exe("Logoff Test")
        process, code_file = self.display.start(exe, [title, "7"], self.temp)
        try:
            self.display.wait_for_window(title)
            self.assertEqual(len(self.unpack_dirs()), 1)
            # The launcher makes its watch's window a quarter second after it started.
            time.sleep(1)
            subprocess.run([self.display.wine, "wineboot", "--end-session"], env=self.display.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=120)
            process.wait(timeout=60)
        finally:
            process.kill()
            subprocess.run([self.display.wineserver, "-w"], env=self.display.env, timeout=120)
        self.assertEqual(self.unpack_dirs(), [])
        self.assertEqual(int(code_file.read_text()), 0xC000013A)


if __name__ == "__main__":
    unittest.main()
