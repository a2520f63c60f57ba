"""Executables as onefile-pack writes them, read back by tools nobody here wrote and by an
independent reading of the PE format: headers, sections and checksum; signing with
osslsigncode, after which the executable still runs and onefile-pack still reads it; the
icon as icoutils sees it; a build that runs no other program; main modules refused."""

import os
import shutil
import struct
import subprocess
import unittest
import zlib
from pathlib import Path

from harness import APPS, PACK, PROBE_DLL, LauncherTest, build_exe, icon_file, pack, run


def pe_checksum(data, checksum_offset):
    """The standard PE checksum, written from its definition: 16-bit words with the
    carry folded back in, the CheckSum field counted as zero, plus the file's length."""
    data = data[:checksum_offset] + b"\0\0\0\0" + data[checksum_offset + 4:]
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def read_pe(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    machine, count, timestamp, _, _, optional_size, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    facts = {
        "machine": machine, "timestamp": timestamp, "characteristics": characteristics,
        "magic": struct.unpack_from("<H", data, optional)[0],
        "section_alignment": struct.unpack_from("<I", data, optional + 32)[0],
        "file_alignment": struct.unpack_from("<I", data, optional + 36)[0],
        "image_size": struct.unpack_from("<I", data, optional + 56)[0],
        "headers_size": struct.unpack_from("<I", data, optional + 60)[0],
        "checksum": struct.unpack_from("<I", data, optional + 64)[0],
        "checksum_offset": optional + 64,
        "subsystem": struct.unpack_from("<H", data, optional + 68)[0],
        "stack_reserve": struct.unpack_from("<Q", data, optional + 72)[0],
        "directories": [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(16)],
        "sections": [],
    }
    table = optional + optional_size
    for i in range(count):
        name, vsize, rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
        flags = struct.unpack_from("<I", data, table + 40 * i + 36)[0]
        facts["sections"].append({"name": name.rstrip(b"\0").decode(), "vsize": vsize, "rva": rva,
                                  "raw_size": raw_size, "raw_offset": raw_offset, "flags": flags})
    return facts


class PeFacts(LauncherTest):
    def test_headers_sections_and_checksum(self):
        block = self.scratch / "app.block"
        pack("pack", "--main", PROBE_DLL, "-o", block)
        exe = build_exe(self.scratch / "app.exe", block=block, extra=["--icon", icon_file(self.scratch / "a.ico")])
        data = exe.read_bytes()
        pe = read_pe(data)
        sections = pe["sections"]
        rsrc, payload = sections[-2], sections[-1]
        last = max(sections, key=lambda s: s["rva"])
        facts = [
            ("machine x86-64", pe["machine"], 0x8664),
            ("PE32+", pe["magic"], 0x20B),
            ("an executable, not a DLL", pe["characteristics"] & 0x2002, 0x0002),
            ("no time stamp", pe["timestamp"], 0),
            ("console subsystem", pe["subsystem"], 3),
            ("stack reserve", pe["stack_reserve"], 0x968000),
            ("section alignment", pe["section_alignment"], 0x1000),
            ("file alignment", pe["file_alignment"], 0x1000),
            ("every section page-aligned in the file and in memory",
             [(s["raw_offset"] % 0x1000, s["rva"] % 0x1000, s["raw_size"] % 0x1000) for s in sections],
             [(0, 0, 0)] * len(sections)),
            ("added sections", (rsrc["name"], payload["name"]), (".rsrc", ".payload")),
            ("read-only initialised data", (rsrc["flags"], payload["flags"]), (0x40000040, 0x40000040)),
            ("image size", pe["image_size"], (last["rva"] + last["vsize"] + 0xFFF) & ~0xFFF),
            ("the file ends with the last section", len(data), payload["raw_offset"] + payload["raw_size"]),
            ("resource directory", pe["directories"][2], (rsrc["rva"], rsrc["vsize"])),
            ("no certificate table", pe["directories"][4], (0, 0)),
            ("the block, exactly, at the start of .payload",
             data[payload["raw_offset"]:payload["raw_offset"] + block.stat().st_size], block.read_bytes()),
            ("standard checksum", pe["checksum"], pe_checksum(data, pe["checksum_offset"])),
        ]
        for what, actual, expected in facts:
            with self.subTest(what):
                self.assertEqual(actual, expected)

        # objdump, which nobody here wrote, reads the same.
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", "-h", str(exe)], capture_output=True,
                              text=True, check=True).stdout
        for piece in ["SizeOfStackReserve\t0000000000968000", "Subsystem\t\t00000003", "FileAlignment\t\t00001000",
                      "Time/Date\t\tThu Jan  1 00:00:00 1970", ".payload", "Entry 2 "]:
            self.assertIn(piece, dump)


@unittest.skipUnless(shutil.which("osslsigncode") and shutil.which("openssl"), "osslsigncode or openssl missing")
class Signing(LauncherTest):
    def sign(self, exe):
        key, cert = self.scratch / "key.pem", self.scratch / "cert.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=onefile test signer"], capture_output=True, check=True)
        signed = self.scratch / "signed.exe"
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "onefile test", "-in", exe,
                        "-out", signed], capture_output=True, check=True)
        return signed, cert

    def test_signed_executable_verifies_runs_and_stays_readable(self):
        exe = build_exe(self.scratch / "app.exe", main=PROBE_DLL)
        pe = read_pe(exe.read_bytes())
        self.assertEqual(pe["checksum"], pe_checksum(exe.read_bytes(), pe["checksum_offset"]))

        signed, cert = self.sign(exe)
        unsigned_bytes, signed_bytes = exe.read_bytes(), signed.read_bytes()
        self.assertGreater(len(signed_bytes), len(unsigned_bytes), "the signature is appended")
        self.assertNotEqual(read_pe(signed_bytes)["directories"][4], (0, 0))
        checked = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", signed], capture_output=True,
                                 text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("Signature verification: ok", checked.stdout)
        # osslsigncode shows the header's checksum and its own count of it (one line when
        # they agree, in its newer versions; "Current" and "Calculated" in older ones).
        sums = [int(line.split(":")[1], 16) for line in checked.stdout.splitlines() if "PE checksum" in line]
        signed_pe = read_pe(signed_bytes)
        self.assertGreaterEqual(len(sums), 1, checked.stdout)
        self.assertEqual(set(sums), {signed_pe["checksum"]}, checked.stdout)
        self.assertEqual(signed_pe["checksum"], pe_checksum(signed_bytes, signed_pe["checksum_offset"]))

        result = run(signed, ["x"], temp=self.temp)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.json()["argv"][1:], ["x"])
        self.assertEqual(self.unpack_dirs(), [])

        verified = pack("verify", signed)
        self.assertTrue(verified.stdout.startswith("OK: 1 entry"), verified.stdout)
        self.assertEqual(pack("list", signed).stdout, pack("list", exe).stdout)
        pack("extract", signed, self.scratch / "out")
        self.assertEqual((self.scratch / "out" / "probe.dll").read_bytes(), PROBE_DLL.read_bytes())


@unittest.skipUnless(shutil.which("wrestool") and shutil.which("icotool"), "icoutils missing")
class Icon(LauncherTest):
    def test_icon_group_read_back_by_icoutils(self):
        ico = icon_file(self.scratch / "app.ico", sizes=(16, 32, 48))
        exe = build_exe(self.scratch / "app.exe", extra=["--icon", ico])
        listed = subprocess.run(["wrestool", "-l", exe], capture_output=True, text=True, check=True).stdout
        self.assertIn("--type=14 --name=1 --language=1033", listed)
        for n in (1, 2, 3):
            self.assertIn(f"--type=3 --name={n} --language=1033", listed)
        # The group and its icons, put back together by wrestool, are the file given (which
        # wrestool follows with some zero bytes of its own).
        out = self.scratch / "back.ico"
        subprocess.run(["wrestool", "-x", "-t14", "-n1", "-o", out, exe], check=True)
        back, given = out.read_bytes(), ico.read_bytes()
        self.assertEqual(back[:len(given)], given)
        self.assertEqual(back[len(given):].strip(b"\0"), b"")
        sizes = subprocess.run(["icotool", "-l", out], capture_output=True, text=True, check=True).stdout
        self.assertEqual([line.split()[2:4] for line in sizes.splitlines()],
                         [["--width=16", "--height=16"], ["--width=32", "--height=32"], ["--width=48", "--height=48"]])
        # The executable with an icon runs as any other.
        self.assertEqual(run(exe, temp=self.temp).code, 0)

    def test_a_file_that_is_not_an_icon_is_refused(self):
        bad = self.scratch / "app.ico"
        bad.write_bytes(b"\x89PNG\r\n\x1a\n not an icon")
        done = pack("build", "--main", PROBE_DLL, "-o", self.scratch / "app.exe", "--icon", bad, check=False)
        self.assertEqual(done.returncode, 2)
        self.assertIn(f"{bad}: not an icon file: no ICO header", done.stderr)
        self.assertFalse((self.scratch / "app.exe").exists())

    def test_an_icon_from_a_png_or_from_a_program(self):
        png = png_file(self.scratch / "app.png", 32, 24)
        for folder in ("png", "a", "b"):
            (self.scratch / folder).mkdir()
        exe = build_exe(self.scratch / "png" / "app.exe", extra=["--icon", png])
        out = self.scratch / "back.ico"
        subprocess.run(["wrestool", "-x", "-t14", "-n1", "-o", out, exe], check=True)
        sizes = subprocess.run(["icotool", "-l", out], capture_output=True, text=True, check=True).stdout
        self.assertEqual([line.split()[2:4] for line in sizes.splitlines()], [["--width=32", "--height=24"]])
        # The PNG is the icon's one image, byte for byte.
        self.assertEqual(out.read_bytes()[22:22 + png.stat().st_size], png.read_bytes())
        self.assertEqual(run(exe, temp=self.temp).code, 0)
        # A program's first icon group, taken from it, makes the same executable again.
        ico = icon_file(self.scratch / "app.ico", sizes=(16, 48))
        first = build_exe(self.scratch / "a" / "app.exe", extra=["--icon", ico])
        again = build_exe(self.scratch / "b" / "app.exe", extra=["--icon", first])
        self.assertEqual(again.read_bytes(), first.read_bytes())

    def test_an_icon_source_that_cannot_be_one_is_refused(self):
        huge = png_file(self.scratch / "huge.png", 512, 512)
        broken = self.scratch / "broken.png"
        broken.write_bytes(png_file(broken, 16, 16).read_bytes()[:-5])
        text = self.scratch / "text.png"
        text.write_text("not an image\n")
        cases = [
            (huge, f"{huge}: a 512x512 image; an icon image is at most 256x256"),
            (broken, f"{broken}: not a PNG image: cut short (no IEND chunk)"),
            (text, f"{text}: not a PNG image: no PNG signature"),
            (PROBE_DLL, f"{PROBE_DLL}: holds no icon (no icon group among its resources)"),
        ]
        for source, message in cases:
            with self.subTest(source.name):
                done = pack("build", "--main", PROBE_DLL, "-o", self.scratch / "app.exe", "--icon", source,
                            check=False)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (2, "", f"onefile-pack: {message}\n"))
                self.assertFalse((self.scratch / "app.exe").exists())


def png_file(path, width, height):
    """A real PNG: RGBA pixels of one colour, compressed as PNG wants."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes([0x20, 0x80, 0xE0, 0xFF]) * width for _ in range(height))
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                           + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    return Path(path)


class NoToolchain(LauncherTest):
    def test_build_runs_no_other_program_and_its_executable_runs(self):
        # Nothing to find on the PATH; strace, when there, shows the only program started.
        env = {"PATH": str(self.scratch / "empty"), "HOME": str(self.scratch), "TMPDIR": str(self.scratch)}
        exe = self.scratch / "app.exe"
        command = [str(PACK), "build", "--main", str(PROBE_DLL), "-o", str(exe)]
        if shutil.which("strace"):
            trace = self.scratch / "trace"
            command = [shutil.which("strace"), "-f", "-qq", "-e", "trace=execve,execveat", "-o", str(trace), *command]
        done = subprocess.run(command, env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        if shutil.which("strace"):
            started = [line for line in trace.read_text().splitlines() if "exec" in line]
            self.assertEqual(len(started), 1, started)
            self.assertIn(str(PACK), started[0])
        result = run(exe, ["a b"], temp=self.temp)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.json()["argv"][1:], ["a b"])


class MainModuleChecked(LauncherTest):
    def test_build_refuses_what_the_launcher_could_not_run(self):
        notes = self.scratch / "notes.txt"
        notes.write_text("just notes\n")
        cases = [
            (notes, "is not a PE file"),
            (APPS / "no_entry.dll", "does not export run_code"),
            (APPS.parent / "tools" / "exit_code.exe", "is not a DLL but a program; it must be a DLL that exports "
             "run_code; to pack a program, use --run exit_code.exe --dir FOLDER"),
        ]
        for main, reason in cases:
            with self.subTest(main.name):
                done = pack("build", "--main", main, "-o", self.scratch / "app.exe", check=False)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(f"the main module {main} {reason}", done.stderr)
                self.assertFalse((self.scratch / "app.exe").exists())


if __name__ == "__main__":
    unittest.main()


class ImportsNobodyHas(LauncherTest):
    """A module that imports a DLL neither the payload nor Windows has starts nowhere but
    on a machine that happens to have it: the builder warns, naming both."""

    def runtime_dlls(self):
        found = []
        for name in ("libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"):
            done = subprocess.run(["x86_64-w64-mingw32-g++-posix", f"-print-file-name={name}"],
                                  capture_output=True, text=True, check=True)
            found.append(done.stdout.strip())
        return found

    def test_the_builder_warns_about_each_import_nobody_provides(self):
        needs = APPS / "needs_runtime.dll"
        done = pack("build", "--main", needs, "-o", self.scratch / "app.exe")
        warnings = [line for line in done.stderr.splitlines() if "warning" in line]
        self.assertTrue(any(w.startswith("onefile-pack: warning: libstdc++-6.dll, imported by needs_runtime.dll, ")
                            and w.endswith("; link statically (MinGW: -static) or pack it") for w in warnings),
                        done.stderr)
        self.assertTrue(all("neither packed nor part of Windows" in w for w in warnings), done.stderr)
        self.assertFalse(any("KERNEL32" in w.upper() for w in warnings), done.stderr)
        # It is a warning: the executable is written, and fails as the warning said.
        result = run(self.scratch / "app.exe", temp=self.temp)
        self.assertEqual(result.code, 2, result)
        self.assertIn(b"Error, load DLL. ([Error 126]", result.stderr)

        # Packed beside it, the runtime is found, and nothing is said.
        data = self.scratch / "data"
        data.mkdir()
        for dll in self.runtime_dlls():
            shutil.copy(dll, data)
        done = pack("build", "--main", needs, "--dir", data, "-o", self.scratch / "packed.exe")
        self.assertNotIn("warning", done.stderr)
        # What the runtime DLLs import in turn is Windows' own (or each other).
        self.assertEqual(run(self.scratch / "packed.exe", temp=self.temp).code, 42)

    def test_a_statically_linked_module_gets_no_warning(self):
        done = pack("build", "--main", PROBE_DLL, "-o", self.scratch / "app.exe")
        self.assertNotIn("warning", done.stderr)
