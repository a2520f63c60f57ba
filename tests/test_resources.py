"""The executable's resources and header, read back the way Windows reads them: version
strings through GetFileVersionInfoW, the manifest from the resource section, the stack
reserve and subsystem from the PE header; and the same texts in the path templates."""

import re
import struct
import subprocess
import unittest

from harness import ROOT, TOOLS, WINE_RUN, LauncherTest, build_exe, run, windows_path


def pe_header(exe):
    data = exe.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    machine, _, timestamp = struct.unpack_from("<HHI", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    subsystem = struct.unpack_from("<H", data, optional + 68)[0]
    stack_reserve = struct.unpack_from("<Q", data, optional + 72)[0]
    return {"machine": machine, "timestamp": timestamp, "magic": magic, "subsystem": subsystem,
            "stack_reserve": stack_reserve}


def version_info(exe):
    done = subprocess.run([str(WINE_RUN), str(TOOLS / "version_info.exe"), windows_path(exe)],
                          capture_output=True, check=True, stdin=subprocess.DEVNULL)
    text = done.stdout.decode("utf-8")
    head, _, manifest = text.partition("Manifest=")
    values = {}
    for line in head.splitlines():
        key, _, value = line.partition("=")
        values[key] = re.sub(r"\\u([0-9a-f]{4})", lambda m: chr(int(m.group(1), 16)), value)
    return values, manifest.split("\n", 1)[1].replace("\r\n", "\n") if manifest else None


class Resources(LauncherTest):
    def test_version_strings_manifest_and_header(self):
        exe = build_exe(self.scratch / "Tool.exe", extra=[
            "--company", "\u00c9ditions \u65e5\u672c", "--product", "Tool \"Pro\"", "--version", "3.1.4.1",
            "--description", "Does things"])
        values, manifest = version_info(exe)
        self.assertEqual(values["CompanyName"], "\u00c9ditions \u65e5\u672c")
        self.assertEqual(values["ProductName"], "Tool \"Pro\"")
        self.assertEqual(values["FileDescription"], "Does things")
        self.assertEqual(values["FileVersion"], "3.1.4.1")
        self.assertEqual(values["ProductVersion"], "3.1.4.1")
        self.assertEqual(values["FixedFileVersion"], "3.1.4.1")
        self.assertEqual(values["FixedProductVersion"], "3.1.4.1")
        self.assertEqual(values["OriginalFilename"], "Tool.exe")
        self.assertEqual(values["InternalName"], "Tool")
        self.assertEqual(manifest, (ROOT / "resources" / "app.manifest").read_text())
        for needle in ['level="asInvoker" uiAccess="false"', "<longPathAware", ">true</longPathAware>",
                       'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', 'processorArchitecture="*"',
                       "e2011457-1546-43c5-a5fe-008deee3d3f0", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"]:
            self.assertIn(needle, manifest)

        header = pe_header(exe)
        self.assertEqual(header["machine"], 0x8664)
        self.assertEqual(header["magic"], 0x20B)
        self.assertEqual(header["subsystem"], 3, "console")
        self.assertEqual(header["stack_reserve"], 0x968000)
        self.assertEqual(header["timestamp"], 0, "no time stamp: builds are reproducible")

        # The path templates' {COMPANY}, {PRODUCT} and {VERSION} texts are the same ones,
        # made folder names: '"' is refused in a name, the product is stored as "Tool _Pro_".
        data = exe.read_bytes()
        for text in ["\u00c9ditions \u65e5\u672c", "Tool _Pro_", "3.1.4.1"]:
            self.assertIn(b"\0\0" + text.encode("utf-16-le") + b"\0\0", data)
        self.assertIn("LegalCopyright missing", values)

    def test_a_release_build_says_what_the_shipper_gives(self):
        exe = build_exe(self.scratch / "Tool.exe", extra=[
            "--company", "Acme Inc.", "--product", "Tool", "--copyright", "\u00a9 2026 Acme Inc.",
            "--version", "9.9", "--file-version", "5.0.1.7", "--product-version", "2026.6", "--uac-admin"])
        values, manifest = version_info(exe)
        self.assertEqual(values["LegalCopyright"], "\u00a9 2026 Acme Inc.")
        self.assertEqual((values["FileVersion"], values["FixedFileVersion"]), ("5.0.1.7", "5.0.1.7"))
        self.assertEqual((values["ProductVersion"], values["FixedProductVersion"]), ("2026.6", "2026.6.0.0"))
        builtin = (ROOT / "resources" / "app.manifest").read_text()
        self.assertEqual(manifest, builtin.replace('level="asInvoker"', 'level="requireAdministrator"'))
        for level in ["asInvoker", "highestAvailable", "requireAdministrator"]:
            _, manifest = version_info(build_exe(self.scratch / f"{level}.exe", extra=["--execution-level", level]))
            self.assertEqual(manifest, builtin.replace('level="asInvoker"', f'level="{level}"'))
        # A manifest of one's own goes in byte for byte.
        own = self.scratch / "own.manifest"
        own.write_bytes(b'\xef\xbb\xbf<?xml version="1.0"?>\n<assembly xmlns="urn:schemas-microsoft-com:asm.v1" '
                        b'manifestVersion="1.0"><!-- mine --></assembly>\n')
        _, manifest = version_info(build_exe(self.scratch / "own.exe", extra=["--manifest", own]))
        self.assertEqual(manifest.encode("utf-8"), own.read_bytes())

    def test_company_and_product_become_folder_names_in_templates(self):
        # "Acme Inc." cannot be a folder (Windows drops the dot), nor can "AUX" (a device):
        # the launcher unpacks into "Acme Inc" and "_AUX", where the builder said it would.
        exe = build_exe(self.scratch / "app.exe", extra=[
            "--company", "Acme Inc.", "--product", "AUX", "--unpack-template", "{TEMP}\\{COMPANY}\\{PRODUCT}"])
        result = run(exe, temp=self.temp)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(sorted(p.name for p in self.temp.iterdir()), ["Acme Inc"])
        self.assertEqual([p.name for p in (self.temp / "Acme Inc").iterdir()], ["_AUX"])

    def test_shipped_defaults(self):
        values, _ = version_info(build_exe(self.scratch / "app.exe"))
        self.assertEqual(values["FileVersion"], "1.2.10.0")
        self.assertEqual(values["ProductVersion"], "1.2.10.0")


if __name__ == "__main__":
    unittest.main()
