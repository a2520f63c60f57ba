"""The unpack run, end to end under Wine: what lands on disk, and every payload error with
its exact message, stream and exit code."""

import os
import re
import unittest
from pathlib import Path

from harness import (MESSAGES, PROBE_DLL, LauncherTest, block_of, build_exe, entry, frame_table, run,
                     run_in_terminal, split_block, stream_of, windows_path, zstd_frame, zstd_frames)


def fnv1a64(data):
    h = 1469598103934665603
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def listing(files):
    return {name: f"{len(data)}:{fnv1a64(data):016x}" for name, data in files.items()}


def out(message):
    """What fail_with_message leaves on standard output: text mode turns \\n into \\r\\n."""
    return (message + "\r\n").encode()


class UnpackedTree(LauncherTest):
    def test_tree_equals_the_input_byte_for_byte(self):
        probe = PROBE_DLL.read_bytes()
        big = bytes(range(256)) * 200
        files = {
            "empty.bin": b"",
            "chunks\\exact.bin": big[:32768],         # whole write chunks only
            "chunks\\one_more.bin": big[:32769],      # 32768 then 1
            "a\\b\\c.dat": b"three levels\n",
            "donn\u00e9es\\\u00fcn\u00ef \u65e5\u672c.txt": "non-ASCII names\n".encode(),
            "replaced.txt": b"short",
        }
        entries = [("probe.dll", probe)] + list(files.items())
        exe = self.exe_for_entries(entries)
        result = run(exe, env={"PROBE_LIST": "1"}, temp=self.temp)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.stderr, b"")
        report = result.json()
        self.assertEqual(report["files"], listing({"probe.dll": probe, **files}))
        self.assertEqual(self.unpack_dirs(), [], "the unpack directory is removed after the run")

    def test_independent_frames_with_their_table(self):
        # Frames much smaller than the files: entries, names and sizes that span frames,
        # several frames within one write chunk.
        probe = PROBE_DLL.read_bytes()
        files = {"a\\big.bin": os.urandom(150000), "empty.bin": b"", "b\\small.txt": b"small\n" * 50,
                 "c.bin": bytes(range(256)) * 300}
        stream = stream_of([("probe.dll", probe)] + list(files.items()))
        for piece in (4099, 100000):
            with self.subTest(piece=piece):
                frames, records = zstd_frames(stream, piece, checksum=True, window_log=20)
                exe = self.exe_for_block(split_block(frames, frame_table(records)), f"frames{piece}.exe")
                result = run(exe, env={"PROBE_LIST": "1"}, temp=self.temp)
                self.assertEqual((result.code, result.stderr), (0, b""), result)
                self.assertEqual(result.json()["files"], listing({"probe.dll": probe, **files}))
                self.assertEqual(self.unpack_dirs(), [])

    def test_unpack_directory_name_and_place(self):
        exe = self.exe_for_entries([("probe.dll", PROBE_DLL.read_bytes())])
        report = run(exe, temp=self.temp).json()
        unpack = report["unpack"]
        parent, name = unpack.rsplit("\\", 1)
        self.assertEqual(Path(parent.replace("Z:", "").replace("\\", "/")), self.temp.resolve())
        prefix, pid, micros, random = name.split("_", 3)
        self.assertEqual(prefix, "onefile")
        self.assertEqual(pid, report["parent"])
        self.assertEqual(micros, report["time_us"])
        self.assertEqual(random, report["random"])
        self.assertRegex(micros, r"^[0-9]{6}$")
        self.assertRegex(random, r"^[A-Za-z0-9_-]{11}$")


class PayloadErrors(LauncherTest):
    def test_each_bad_block_gets_its_message_and_exit_code(self):
        probe = PROBE_DLL.read_bytes()
        good_stream = stream_of([("probe.dll", probe), ("data.txt", b"x" * 1000)])
        good_frame = zstd_frame(good_stream)
        long_name = "n" * 1024  # 1024 units and no room left for the terminator
        cases = [
            # (what, block, expected stdout)
            ("header byte 1", block_of(good_frame, b"qZY"), MESSAGES["header"]),
            ("header byte 2", block_of(good_frame, b"QzY"), MESSAGES["header"]),
            ("header byte 3", block_of(good_frame, b"QZy"), MESSAGES["header"]),
            ("no header at all", b"", MESSAGES["header"]),
            ("garbage frame", block_of(os.urandom(64)), MESSAGES["decode"]),
            ("empty frame input", b"QZY", MESSAGES["decode"]),
            ("name over the buffer", block_of(zstd_frame(long_name.encode("utf-16-le") + b"\0\0")),
             MESSAGES["decode"]),
            ("size beyond the stream", block_of(zstd_frame(
                "probe.dll".encode("utf-16-le") + b"\0\0" + (10**12).to_bytes(8, "little") + b"abc")),
             MESSAGES["decode"]),
            ("no end marker", block_of(zstd_frame(entry("probe.dll", probe))), MESSAGES["decode"]),
            ("window over 2^27", block_of(zstd_frame(good_stream, window_log=28)), MESSAGES["decode"]),
            ("no entries at all", block_of(zstd_frame(b"\0\0")), MESSAGES["empty"]),
        ]
        for i, (what, block, message) in enumerate(cases):
            with self.subTest(what):
                exe = self.exe_for_block(block, f"bad{i}.exe")
                result = run(exe, temp=self.temp)
                self.assertEqual((result.code, result.stdout, result.stderr), (2, out(message), b""))
                # Most of these fail after the run has made its directory: it goes with them.
                self.assertEqual(self.unpack_dirs(), [])

    def test_a_frame_table_that_lies_is_refused(self):
        # Each of these is found before the application starts, and the run's directory,
        # with whatever was written into it, goes.
        probe = PROBE_DLL.read_bytes()
        stream = stream_of([("probe.dll", probe), ("data.bin", os.urandom(60000)), ("z.txt", b"z")])
        frames, records = zstd_frames(stream, 20000, checksum=True, window_log=20)

        def lie(change):
            f, r = [bytes(x) for x in frames], [list(x) for x in records]
            table = change(f, r)
            return split_block(f, table if table is not None else frame_table(r))

        def swap(f, r):
            r[0], r[1] = r[1], r[0]

        def overlap(f, r):
            r[1][0] -= 1

        def past_end(f, r):
            r[-1][1] += 64

        def overflow(f, r):
            return frame_table(r, count=0xFFFFFFFF)

        def too_many_bytes(f, r):
            r[0][2] += 1 << 40

        def shifted(f, r):  # the frames are sound; the table moves a byte from one to the next
            r[0][2] += 1
            r[1][2] -= 1

        def bad_checksum(f, r):
            table = bytearray(frame_table(r))
            table[20] ^= 1
            return bytes(table)

        def no_table(f, r):
            return b""

        def damaged_last_frame(f, r):
            last = bytearray(f[-1])
            last[len(last) // 2] ^= 0x40
            f[-1] = bytes(last)

        for change in (swap, overlap, past_end, overflow, too_many_bytes, shifted, bad_checksum, no_table,
                       damaged_last_frame):
            with self.subTest(change.__name__):
                exe = self.exe_for_block(lie(change), f"{change.__name__}.exe")
                result = run(exe, temp=self.temp)
                self.assertEqual((result.code, result.stdout, result.stderr), (2, out(MESSAGES["decode"]), b""))
                self.assertEqual(self.unpack_dirs(), [])

    def test_corrupted_executable_never_reaches_run_code(self):
        # One byte of a built executable's payload changed, the way a download or a disk
        # damages a file: the checksum catches it before the child starts.
        data = self.scratch / "data"
        data.mkdir()
        (data / "blob.bin").write_bytes(os.urandom(100000))
        exe = build_exe(self.scratch / "app.exe", directory=data)
        image = bytearray(exe.read_bytes())
        start = image.index(b"QZY\x28\xb5\x2f\xfd")
        image[start + 60000] ^= 0x10
        exe.write_bytes(bytes(image))
        result = run(exe, temp=self.temp)
        self.assertEqual((result.code, result.stdout, result.stderr), (2, out(MESSAGES["decode"]), b""))
        self.assertNotIn(b'"pid"', result.stdout)

    def test_truncated_frame_removes_what_was_written(self):
        # The error comes in the middle of a file, with entries written before it and the
        # file still open: the whole directory of this run goes.
        files = [("probe.dll", PROBE_DLL.read_bytes()), ("first.txt", b"first\n")]
        files += [(f"sub\\bulk{i}.bin", os.urandom(200000)) for i in range(4)]
        frame = zstd_frame(stream_of(files), level=1)
        exe = self.exe_for_block(block_of(frame[: len(frame) * 2 // 3]))
        result = run(exe, temp=self.temp)
        self.assertEqual((result.code, result.stdout, result.stderr), (2, out(MESSAGES["decode"]), b""))
        self.assertEqual(list(self.temp.iterdir()), [])

    def test_target_path_over_its_buffer_aborts(self):
        # The unpack directory plus a 1000-character name leave no room for the
        # terminator in the 4096-character target path: the fast-fail, no message.
        deep = self.temp
        while len(windows_path(deep)) < 3200:
            deep = deep / ("d" * 100)
        deep.mkdir(parents=True)
        exe = self.exe_for_entries([("probe.dll", PROBE_DLL.read_bytes()), ("\\".join(["n" * 199] * 5), b"x")])
        result = run(exe, temp=deep)
        self.assertIn(result.code, (0xC0000409, 3), result)
        self.assertEqual((result.stdout, result.stderr), (b"", b""))

    def test_file_that_cannot_be_created(self):
        # A name Windows takes (at most 255 UTF-16 units) but Wine cannot create: Linux
        # holds at most 255 bytes of UTF-8 per name. The path in the message is exact: UTF-8
        # when standard error is a file, as here.
        names = {
            "plain temp folder": ("tmp", "\u00fc" * 200),
            "not ASCII": ("tmp Jos\u00e9", "\u65e5\u672c \U0001d11e \u00fc" + "\u00fc" * 130),
        }
        for what, (temp_name, name) in names.items():
            with self.subTest(what):
                temp = self.scratch / temp_name
                temp.mkdir()
                files = [("probe.dll", PROBE_DLL.read_bytes()), ("x.txt", b"1"), (name, b"2")]
                result = run(self.exe_for_entries(files), temp=temp)
                self.assertEqual((result.code, result.stdout), (2, b""))
                unpack = re.escape(windows_path(temp).encode()) + rb"\\onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}"
                expected = rb"Error, failed to open '" + unpack + re.escape(b"\\" + name.encode()) + rb"' for writing\.\r\n"
                self.assertRegex(result.stderr, b"^" + expected + b"$")
                self.assertEqual([p.name for p in temp.iterdir()], [])


    def test_path_in_the_message_on_a_console(self):
        # On a console the characters themselves go out (Wine's terminal shows them as
        # UTF-8; it draws a character beyond the BMP as two replacement characters, one
        # per UTF-16 unit, so none is used here).
        temp = self.scratch / "tmp Jos\u00e9 \u65e5\u672c"
        temp.mkdir()
        name = "\u00fc" * 200  # too long for Linux, as above (Wine 8 creates some longer names with CJK)
        files = [("probe.dll", PROBE_DLL.read_bytes()), (name, b"2")]
        result, _ = run_in_terminal(self.exe_for_entries(files), {}, temp)
        self.assertEqual(result.code, 2)
        # The terminal's own control sequences and its breaks of long lines taken out; a
        # cursor moved forward over blanks stands for spaces.
        shown = re.sub(rb"\x1b\[([0-9]*)C", lambda m: b" " * int(m.group(1) or 1), result.stdout)
        shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r\r\n", b"", shown).decode()
        # A terminal busy with other work may draw the rest of the line again, in blanks.
        shown = shown.rstrip(" \r")
        unpack = re.escape(windows_path(temp)) + r"\\onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}"
        self.assertRegex(shown, "^Error, failed to open '" + unpack + re.escape("\\" + name) + "' for writing\\.$")


if __name__ == "__main__":
    unittest.main()
