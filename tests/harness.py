"""Shared helpers for the whole-program tests: build launcher executables, run them under
Wine, read their full exit codes, and write payload blocks independently of onefile-pack."""

import json
import re
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
PACK = Path(os.environ.get("ONEFILE_PACK_OVERRIDE", BUILD / "bin" / "onefile-pack"))
WINE_RUN = ROOT / "tests" / "wine-run"
WIN_BUILD = BUILD / "win"
APPS = WIN_BUILD / "tests" / "apps"
TOOLS = WIN_BUILD / "tests" / "tools"
PROBE_DLL = APPS / "probe.dll"
PREFIX = Path(os.environ.get("ONEFILE_WINEPREFIX", BUILD / "wineprefix"))

MESSAGES = {
    "header": "Error, couldn't find attached data header.",
    "memory": "Error, couldn't allocate memory.",
    "decode": "Error, couldn't decode attached data.",
    "signal": "Error, failed to register signal handler.",
    "entry": "Error, DLL entry point not found.",
    "empty": "Error, attached data holds no main module.",
    "unpack": "Error, couldn't unpack file to target path.",
    "load": "Error, load DLL.",
    "launch": "Error, couldn't launch child",
}


def windows_path(path):
    """The Wine path of a Linux path: drive Z: is the Linux root."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def unix_path(path):
    """The Linux path of a Windows path on C: (the prefix's drive) or Z:."""
    drive, rest = path[:2].upper(), path[2:].replace("\\", "/")
    if drive == "Z:":
        return Path(rest)
    if drive == "C:":
        return PREFIX / "drive_c" / rest.lstrip("/")
    raise ValueError(path)


def command_line(args):
    """A Windows command line that CommandLineToArgvW and the C runtime split back into
    exactly `args` (the usual backslash and quote rules)."""
    return subprocess.list2cmdline(args)


class Result:
    """`ended`: when exit_code.exe saw the program end (wall clock, the time of the code
    file it wrote then), free of Wine's own start and shut-down."""

    def __init__(self, code, stdout, stderr, ended=None):
        self.code, self.stdout, self.stderr, self.ended = code, stdout, stderr, ended

    def text(self):
        return self.stdout.decode("utf-8", "replace")

    def json(self):
        """The probe's report: the first line of standard output that is a JSON object."""
        for line in self.stdout.decode("utf-8", "replace").splitlines():
            if line.startswith("{"):
                return json.loads(line)
        raise AssertionError(f"no probe report in {self.stdout!r} / {self.stderr!r}")

    def __repr__(self):
        return f"Result(code={self.code:#x}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def run(exe, args=(), env=None, temp=None, raw_command_line=None, cwd=None, timeout=60, wrapper=(), stdin=None):
    """Runs exe under Wine through exit_code.exe, which reads the full 32-bit exit code
    from the Windows side. `temp` (a Linux directory) becomes the run's TMP and TEMP;
    `wrapper` is a Linux command line that Wine runs under (a tracer, say); `stdin`, bytes
    for standard input (a file), else none.

    Under heavy load Wine now and then fails to create a process at all (exit_code.exe
    itself does not start, or its CreateProcessW fails with an internal error, or so does
    the launcher's own start of its child or program) before any of the application has
    run; such a start is tried once more."""
    for attempt in range(2):
        try:
            return run_once(exe, args, env, temp, raw_command_line, cwd, timeout, wrapper, stdin)
        except WineDidNotStart:
            if attempt == 1:
                raise


class WineDidNotStart(AssertionError):
    pass


def run_once(exe, args, env, temp, raw_command_line, cwd, timeout, wrapper, stdin=None):
    with tempfile.TemporaryDirectory(prefix="onefile-code-") as scratch:
        code_file = Path(scratch) / "code"
        full_env = dict(os.environ)
        full_env.update(env or {})
        line = raw_command_line if raw_command_line is not None else command_line([windows_path(exe), *args])
        full_env["ONEFILE_COMMAND_LINE"] = line
        full_env["ONEFILE_EXIT_CODE_FILE"] = windows_path(code_file)
        if temp is not None:
            full_env["ONEFILE_TEMP"] = windows_path(temp)
        # Output goes to files, not pipes: Wine's own service processes may outlive the
        # run and would keep a pipe open.
        out_file, err_file, in_file = Path(scratch) / "out", Path(scratch) / "err", Path(scratch) / "in"
        in_file.write_bytes(stdin or b"")
        with open(out_file, "wb") as out, open(err_file, "wb") as err, open(in_file, "rb") as given:
            done = subprocess.run([*wrapper, str(WINE_RUN), str(TOOLS / "exit_code.exe")], env=full_env,
                                  stdin=given if stdin is not None else subprocess.DEVNULL, stdout=out, stderr=err,
                                  timeout=timeout, cwd=cwd)
        stdout, stderr = out_file.read_bytes(), err_file.read_bytes()
        # The same failure of Wine's, met by the launcher when it starts its child or
        # program: nothing of the application has run.
        wine_internal = re.match(rb"\AError, couldn't (launch child|start program '[^']*'\.) \(\[Error 1359\] ", stderr)
        if wine_internal and code_file.exists() and code_file.read_text().strip() == "2" and not stdout:
            raise WineDidNotStart(f"Wine could not create a process: {stderr!r}")
        if not code_file.exists():
            message = f"exit_code.exe did not report: {done.returncode} {stdout!r} {stderr!r}"
            nothing_started = (done.returncode == 1 and not stdout and not stderr) or (
                done.returncode == 126 and b"CreateProcessW failed: 1359" in stderr)
            raise (WineDidNotStart if nothing_started else AssertionError)(message)
        return Result(int(code_file.read_text().strip()), stdout, stderr, code_file.stat().st_mtime)


def wait_for(condition, seconds=60):
    """Whether `condition()` came true within `seconds` (looked at every 20 ms): how a test
    waits for something another process does, never a sleep of a guessed length."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def start_wine():
    """Starts Wine's service processes once, detached from any test's output."""
    subprocess.run([str(WINE_RUN), "cmd", "/c", "exit 0"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


start_wine()


def run_in_terminal(exe, env=None, temp=None, on_output=None, timeout=60):
    """Runs exe through exit_code.exe inside a pseudo-terminal, so that a typed Ctrl+C
    (byte 0x03) reaches the console as it would from a user. `on_output(text, write)` is
    called with everything read so far and may type into the terminal by calling write.
    Returns (Result with the terminal's text as stdout, seconds from the first keystroke
    to the program's end as exit_code.exe saw it, or None)."""
    import pty
    import select
    import time
    with tempfile.TemporaryDirectory(prefix="onefile-code-") as scratch:
        code_file = Path(scratch) / "code"
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env["ONEFILE_COMMAND_LINE"] = command_line([windows_path(exe)])
        full_env["ONEFILE_EXIT_CODE_FILE"] = windows_path(code_file)
        if temp is not None:
            full_env["ONEFILE_TEMP"] = windows_path(temp)
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(str(WINE_RUN), [str(WINE_RUN), str(TOOLS / "exit_code.exe")], full_env)
        seen = b""
        typed_at = []

        def write(data):
            typed_at.append(time.time())
            os.write(fd, data)

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            if on_output is not None:
                on_output(seen.decode("utf-8", "replace"), write)
        else:
            os.kill(pid, 9)
        os.waitpid(pid, 0)
        ended = code_file.stat().st_mtime if code_file.exists() else time.time()
        os.close(fd)
        code = int(code_file.read_text().strip()) if code_file.exists() else None
        return Result(code, seen, b"", ended), (ended - typed_at[0]) if typed_at else None


def pack(*args, check=True):
    return subprocess.run([str(PACK), *map(str, args)], capture_output=True, check=check, text=True)


def build_exe(out, main=PROBE_DLL, directory=None, block=None, extra=()):
    if block is not None:
        pack("build", "--block", block, "-o", out, *extra)
    else:
        args = ["build", "--main", main, "-o", out, *extra]
        if directory is not None:
            args[3:3] = ["--dir", directory]
        pack(*args)
    return Path(out)


def build_unchecked(out, main):
    """An executable around any main module: `build` refuses one that is not an x86-64 DLL
    exporting run_code, `build --block` takes a packed block as it is."""
    block = Path(str(out) + ".block")
    pack("pack", "--main", main, "-o", block)
    return build_exe(out, block=block)


def icon_file(path, sizes=(16, 32)):
    """A valid .ico: one 32-bit bitmap image per size, each a solid colour."""
    images = []
    for size in sizes:
        header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
        pixels = bytes([0x20, 0x80, 0xE0, 0xFF]) * (size * size)
        mask = b"\0" * (((size + 31) // 32 * 4) * size)
        images.append((size, header + pixels + mask))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    Path(path).write_bytes(out + b"".join(image for _, image in images))
    return Path(path)


# ---- an independent writer of payload blocks (zstd's own command-line tool) ----------

def entry(name, data):
    """One stream record: UTF-16LE name, NUL unit, u64 LE size, data."""
    return name.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", len(data)) + data


def stream_of(entries):
    return b"".join(entry(n, d) for n, d in entries) + b"\0\0"


def zstd_frame(stream, checksum=False, window_log=27, level=3):
    """A frame without content size (zstd reading a pipe does not know it)."""
    args = ["zstd", "-q", "-c", f"-{level}", f"--zstd=wlog={window_log}",
            "--check" if checksum else "--no-check"]
    return subprocess.run(args, input=stream, capture_output=True, check=True).stdout


def block_of(frame, header=b"QZY"):
    block = header + frame
    block += b"\0" * (-len(block) % 8)
    return block + struct.pack("<Q", len(block))


def xxh64(data, seed=0):
    """XXH64, written out here so that the tests do not take the launcher's word for it."""
    p1, p2, p3, p4, p5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                          0x27D4EB2F165667C5)
    m = 0xFFFFFFFFFFFFFFFF

    def rotl(x, r):
        return ((x << r) | (x >> (64 - r))) & m

    def rnd(acc, lane):
        return (rotl((acc + lane * p2) & m, 31) * p1) & m

    n, i = len(data), 0
    if n >= 32:
        v = [(seed + p1 + p2) & m, (seed + p2) & m, seed, (seed - p1) & m]
        while i + 32 <= n:
            for k in range(4):
                v[k] = rnd(v[k], int.from_bytes(data[i + 8 * k:i + 8 * k + 8], "little"))
            i += 32
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & m
        for k in range(4):
            h = ((h ^ rnd(0, v[k])) * p1 + p4) & m
    else:
        h = (seed + p5) & m
    h = (h + n) & m
    while i + 8 <= n:
        h = (rotl(h ^ rnd(0, int.from_bytes(data[i:i + 8], "little")), 27) * p1 + p4) & m
        i += 8
    if i + 4 <= n:
        h = (rotl(h ^ (int.from_bytes(data[i:i + 4], "little") * p1 & m), 23) * p2 + p3) & m
        i += 4
    while i < n:
        h = (rotl(h ^ (data[i] * p5 & m), 11) * p1) & m
        i += 1
    h = ((h ^ (h >> 33)) * p2) & m
    h = ((h ^ (h >> 29)) * p3) & m
    return h ^ (h >> 32)


def zstd_frames(stream, piece, **frame_options):
    """The stream cut every `piece` bytes, each piece a frame of its own, and the table
    records (offset in the block, compressed size, stream bytes) of a block of them."""
    frames, records, offset = [], [], 3
    for at in range(0, len(stream), piece):
        frames.append(zstd_frame(stream[at:at + piece], **frame_options))
        records.append([offset, len(frames[-1]), len(stream[at:at + piece])])
        offset += len(frames[-1])
    return frames, records


def frame_table(records, count=None, tag=b"QZYT", magic=0x184D2A5B):
    """The frame table as a skippable frame, its checksum made to match."""
    content = tag + struct.pack("<I", len(records) if count is None else count)
    content += b"".join(struct.pack("<QQQ", *r) for r in records)
    content += struct.pack("<Q", xxh64(content))
    return struct.pack("<II", magic, len(content)) + content


def split_block(frames, table):
    return block_of(b"".join(frames) + table)


class LauncherTest(unittest.TestCase):
    """Gives each test a scratch folder and a TMP of its own under it."""

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="onefile-test-", dir=BUILD))
        self.temp = self.scratch / "temp"
        self.temp.mkdir()

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def unpack_dirs(self):
        return sorted(p.name for p in self.temp.iterdir() if p.name.startswith("onefile_"))

    def exe_for_block(self, block, name="app.exe"):
        block_file = self.scratch / (name + ".block")
        block_file.write_bytes(block)
        return build_exe(self.scratch / name, block=block_file)

    def exe_for_entries(self, entries, name="app.exe", **frame_options):
        return self.exe_for_block(block_of(zstd_frame(stream_of(entries), **frame_options)), name)
