"""add_onefile_executable() used from another CMake project: onefile installed as a
package serves a project outside the checkout, also after the installed folder moved; the
example in examples/hello-cmake configures, builds and runs; a build re-packs exactly when
one of the executable's inputs changed; every option reaches onefile-pack unchanged; and a
wrong call stops the configure with a message that names the problem."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import APPS, BUILD, PACK, PROBE_DLL, ROOT, LauncherTest, icon_file, pack, run
from test_resources import version_info

MODULE = ROOT / "cmake" / "OnefileLauncher.cmake"
TOOLCHAIN = ROOT / "cmake" / "mingw-w64.cmake"
EXAMPLE = ROOT / "examples" / "hello-cmake"
HOST_BUILD = BUILD / "host"
MOTD = "This line comes from messages\\motd.txt, packed inside hello.exe.\n"
# The package in a installed folder, relative to it.
PACKAGE_DIR = Path("lib", "cmake", "onefile")


def install(prefix):
    """Installs onefile into prefix, as `make install PREFIX=prefix` does once all is built."""
    done = subprocess.run(["cmake", "--install", str(HOST_BUILD), "--prefix", str(prefix)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AssertionError(f"install failed:\n{done.stdout}\n{done.stderr}")
    return prefix


def configure(source, build, *extra, generator="Ninja", toolchain=True, package=None):
    """With `package` (an installed folder), the project finds onefile there, and its
    toolchain file too."""
    args = ["cmake", "-S", str(source), "-B", str(build), "-G", generator, *extra]
    if package is not None:
        args.append(f"-DCMAKE_PREFIX_PATH={package}")
    if toolchain:
        chosen = TOOLCHAIN if package is None else package / PACKAGE_DIR / "mingw-w64.cmake"
        args.append(f"-DCMAKE_TOOLCHAIN_FILE={chosen}")
    return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL)


def outside_the_checkout(test):
    """A scratch folder outside the checkout (the usual scratch lies in its build folder),
    removed after the test."""
    folder = Path(tempfile.mkdtemp(prefix="onefile-outside-"))
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


def build(build_dir):
    done = subprocess.run(["cmake", "--build", str(build_dir)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AssertionError(f"build failed:\n{done.stdout}\n{done.stderr}")
    return done


def entries(exe):
    """The entry names in exe, from onefile-pack list."""
    lines = pack("list", exe).stdout.splitlines()[:-1]
    return [line.split(None, 1)[1] for line in lines]


def touch_after(path, exe):
    """Marks path as changed after exe was written, even when both happen within one tick
    of the file system's clock."""
    stamp = max(time.time_ns(), exe.stat().st_mtime_ns + 10_000_000)
    os.utime(path, ns=(stamp, stamp))


class Example(LauncherTest):
    def test_builds_runs_and_carries_its_version(self):
        # Built from where it lies, into a folder whose name needs quoting.
        package = install(self.scratch / "onefile")
        out = self.scratch / "build dir"
        done = configure(EXAMPLE, out, package=package)
        self.assertEqual(done.returncode, 0, done.stderr)
        build(out)
        exe = out / "hello.exe"

        result = run(exe, ["Zo\u00eb"], temp=self.temp)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.text(), "Hello, Zo\u00eb!\r\n" + MOTD)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(entries(exe), ["greeter.dll", "messages\\motd.txt"])

        values, _ = version_info(exe)
        self.assertEqual(values["CompanyName"], "Example Company")
        self.assertEqual(values["ProductName"], "Hello CMake")
        self.assertEqual(values["FileDescription"], "Greets, then reads its own data file")
        self.assertEqual(values["FileVersion"], "1.4.2.0")
        self.assertEqual(values["ProductVersion"], "1.4.2.0")
        self.assertEqual(values["OriginalFilename"], "hello.exe")


def cached(build_dir, name):
    """The value of a variable in a build folder's CMake cache."""
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


# A project of no language, which only packs a prebuilt DLL: no Windows toolchain at all.
PREBUILT_PROJECT = """cmake_minimum_required(VERSION 3.20)
project(prebuilt NONE)
find_package(onefile REQUIRED)
add_onefile_executable(app MAIN probe.dll)
"""


class InstalledPackage(LauncherTest):
    """onefile as `make install` leaves it, used by projects outside the checkout."""

    def test_holds_the_builders_and_the_package_and_names_no_checkout_path(self):
        prefix = install(outside_the_checkout(self) / "onefile")
        files = sorted(p.relative_to(prefix).as_posix() for p in prefix.rglob("*") if not p.is_dir())
        self.assertEqual(files, ["bin/onefile-pack", "bin/onefile-pack.exe",
                                 "lib/cmake/onefile/OnefileLauncher.cmake", "lib/cmake/onefile/mingw-w64.cmake",
                                 "lib/cmake/onefile/onefileConfig.cmake",
                                 "lib/cmake/onefile/onefileConfigVersion.cmake"])
        for name in files:
            with self.subTest(name):
                self.assertNotIn(str(ROOT).encode(), (prefix / name).read_bytes())
        self.assertTrue(os.access(prefix / "bin" / "onefile-pack", os.X_OK))

    def test_example_builds_outside_the_checkout_and_after_the_package_moved(self):
        outside = outside_the_checkout(self)
        package = install(outside / "onefile")
        src = outside / "hello src"
        shutil.copytree(EXAMPLE, src)
        moved = outside / "moved here" / "onefile"
        for where, out in [(package, outside / "build"), (moved, outside / "build after the move")]:
            with self.subTest(package=where):
                if where == moved:
                    moved.parent.mkdir()
                    package.rename(moved)
                done = configure(src, out, package=where)
                self.assertEqual(done.returncode, 0, done.stderr)
                build(out)
                self.assertEqual(cached(out, "ONEFILE_PACK"), str(where / "bin" / "onefile-pack"))
                result = run(out / "hello.exe", ["Ada"], temp=self.temp)
                self.assertEqual((result.code, result.text(), result.stderr), (0, "Hello, Ada!\r\n" + MOTD, b""))
        # The Windows builder moved with it and still runs.
        result = run(moved / "bin" / "onefile-pack.exe", ["--version"], temp=self.temp)
        self.assertEqual(result.code, 0, result)

    def test_prebuilt_dll_without_a_toolchain_and_a_build_folder_kept_across_the_move(self):
        outside = outside_the_checkout(self)
        package = install(outside / "onefile")
        src = outside / "src"
        src.mkdir()
        shutil.copy(PROBE_DLL, src / "probe.dll")
        (src / "CMakeLists.txt").write_text(PREBUILT_PROJECT)
        reference = outside / "reference" / "app.exe"
        reference.parent.mkdir()
        pack("build", "--main", src / "probe.dll", "-o", reference)
        out = outside / "build"
        moved = outside / "elsewhere" / "onefile"
        # (step, extra configure arguments, the ONEFILE_PACK expected afterwards)
        steps = [("installed", [], package / "bin" / "onefile-pack"),
                 # The cache still names the old place: the package must renew it.
                 ("moved", [], moved / "bin" / "onefile-pack"),
                 # A user's own choice is kept, also when configured again without it.
                 ("user's choice", [f"-DONEFILE_PACK={PACK}"], PACK),
                 ("user's choice kept", [], PACK)]
        for step, extra, expected in steps:
            with self.subTest(step):
                if step == "moved":
                    moved.parent.mkdir()
                    package.rename(moved)
                    package = moved
                done = configure(src, out, *extra, toolchain=False, package=package)
                self.assertEqual(done.returncode, 0, done.stderr)
                build(out)
                self.assertEqual(cached(out, "ONEFILE_PACK"), str(expected))
                self.assertEqual((out / "app.exe").read_bytes(), reference.read_bytes())

    def test_a_package_without_its_program_is_not_found(self):
        outside = outside_the_checkout(self)
        package = install(outside / "onefile")
        (package / "bin" / "onefile-pack").unlink()
        src = outside / "src"
        src.mkdir()
        shutil.copy(PROBE_DLL, src / "probe.dll")
        (src / "CMakeLists.txt").write_text(PREBUILT_PROJECT)
        done = configure(src, outside / "build", toolchain=False, package=package)
        self.assertNotEqual(done.returncode, 0)
        message = " ".join(done.stderr.split())
        self.assertIn(f"lacks its {package}/bin/onefile-pack", message)
        self.assertIn("make install PREFIX=<dir>", message)


    def test_advice_names_the_package_not_a_checkout(self):
        # The checkout's advice ("run 'make' in ...", "<onefile>/cmake/mingw-w64.cmake")
        # would name folders that an installed package does not have.
        outside = outside_the_checkout(self)
        package = install(outside / "onefile")
        host_dll = ("enable_language(CXX)\nfile(WRITE ${CMAKE_BINARY_DIR}/a.cpp \"\")\n"
                    "add_library(lib SHARED ${CMAKE_BINARY_DIR}/a.cpp)\nadd_onefile_executable(app MAIN lib)")
        cases = [
            # (what, CMakeLists body after find_package, extra configure arguments, words)
            ("MAIN built for the host", host_dll, [],
             [f"-DCMAKE_TOOLCHAIN_FILE={package}/lib/cmake/onefile/mingw-w64.cmake."]),
            ("onefile-pack missing", "add_onefile_executable(app MAIN x.dll)", ["-DONEFILE_PACK=/nonexistent/onefile-pack"],
             ["onefile-pack not found", "Install onefile again ('make install PREFIX=<dir>' in its checkout)"]),
        ]
        for what, body, extra, words in cases:
            with self.subTest(what):
                src = outside / what.replace(" ", "_")
                src.mkdir()
                (src / "CMakeLists.txt").write_text(
                    f"cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\nfind_package(onefile REQUIRED)\n{body}\n")
                done = configure(src, src / "build", *extra, toolchain=False, package=package)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                message = " ".join(done.stderr.split())
                for word in words:
                    self.assertIn(word, message)

class FetchContentOfTheCheckout(LauncherTest):
    def test_says_to_install_and_find_the_package(self):
        # Today's way in of a project that wants onefile's sources; with and without the
        # Windows toolchain, the same answer, before any compiler is looked for.
        src = self.scratch / "src"
        src.mkdir()
        (src / "CMakeLists.txt").write_text(f"""cmake_minimum_required(VERSION 3.24)
project(fetcher NONE)
include(FetchContent)
FetchContent_Declare(onefile SOURCE_DIR "{ROOT.as_posix()}")
FetchContent_MakeAvailable(onefile)
""")
        for toolchain in [True, False]:
            with self.subTest(toolchain=toolchain):
                done = configure(src, self.scratch / f"build-{toolchain}", toolchain=toolchain)
                self.assertNotEqual(done.returncode, 0)
                message = " ".join(done.stderr.split())
                self.assertIn("onefile cannot be built inside another project", message)
                self.assertIn("'make install PREFIX=<dir>'", message)
                self.assertIn("find_package(onefile REQUIRED)", message)
                self.assertNotIn("ZSTD_SOURCE_DIR", message)
                self.assertNotIn("Check for working", done.stdout)

    def test_find_package_args_take_the_installed_package(self):
        # What the message advises for FetchContent users.
        package = install(outside_the_checkout(self) / "onefile")
        src = self.scratch / "src"
        src.mkdir()
        (src / "CMakeLists.txt").write_text(f"""cmake_minimum_required(VERSION 3.24)
project(fetcher NONE)
include(FetchContent)
FetchContent_Declare(onefile SOURCE_DIR "{ROOT.as_posix()}" FIND_PACKAGE_ARGS)
FetchContent_MakeAvailable(onefile)
add_onefile_executable(app MAIN "{PROBE_DLL.as_posix()}")
""")
        out = self.scratch / "build"
        done = configure(src, out, toolchain=False, package=package)
        self.assertEqual(done.returncode, 0, done.stderr)
        build(out)
        self.assertEqual(entries(out / "app.exe"), ["probe.dll"])


class Rebuilds(LauncherTest):
    """One copy of the example, changed step by step; after each step a build must re-pack
    hello.exe exactly when something it is made of changed. Both generators: Ninja notices
    a changed command line by itself, make does not."""

    def steps(self, src):
        data = src / "data"

        def add_file(exe):
            (data / "extra").mkdir()
            (data / "extra" / "new.txt").write_text("new\n")

        def remove_file(exe):
            shutil.rmtree(data / "extra")

        def change_version(exe):
            lists = src / "CMakeLists.txt"
            lists.write_text(lists.read_text().replace("VERSION 1.4.2.0", "VERSION 2.0.1.0"))
            touch_after(lists, exe)

        # (what, change, re-packed, entries expected afterwards or None)
        return [
            ("nothing changed", lambda exe: None, False, None),
            ("data file touched", lambda exe: touch_after(data / "messages" / "motd.txt", exe), True, None),
            ("data file added", add_file, True, ["greeter.dll", "extra\\new.txt", "messages\\motd.txt"]),
            ("data file removed", remove_file, True, ["greeter.dll", "messages\\motd.txt"]),
            ("DLL source touched", lambda exe: touch_after(src / "src" / "greeter.cpp", exe), True, None),
            ("option changed", change_version, True, None),
            ("nothing changed again", lambda exe: None, False, None),
        ]

    def check(self, generator):
        src = self.scratch / generator.replace(" ", "_") / "src"
        out = src.parent / "build"
        shutil.copytree(EXAMPLE, src)
        done = configure(src, out, generator=generator, package=install(self.scratch / "onefile"))
        self.assertEqual(done.returncode, 0, done.stderr)
        build(out)
        exe = out / "hello.exe"
        for what, change, repacked, expected in self.steps(src):
            with self.subTest(generator=generator, step=what):
                before = exe.stat().st_mtime_ns
                change(exe)
                build(out)
                self.assertEqual(exe.stat().st_mtime_ns != before, repacked)
                if expected is not None:
                    self.assertEqual(entries(exe), expected)
        self.assertEqual(version_info(exe)[0]["FileVersion"], "2.0.1.0")

    def test_ninja(self):
        self.check("Ninja")

    @unittest.skipUnless(shutil.which("make"), "make is not installed")
    def test_unix_makefiles(self):
        self.check("Unix Makefiles")


PROJECT = """cmake_minimum_required(VERSION 3.20)
project(fixture NONE)
include("{module}")
{body}
"""


def write_project(folder, body):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "CMakeLists.txt").write_text(PROJECT.format(module=MODULE.as_posix(), body=body))
    return folder


class Options(LauncherTest):
    def test_every_option_reaches_onefile_pack(self):
        # A prebuilt DLL given as a file, a data folder and an output path whose names need
        # care, and texts that need quoting: the result must be the very bytes onefile-pack
        # makes when called directly (packing is reproducible).
        description = 'Says "hi"; costs $5 & more \u00e9\u65e5'
        main = self.scratch / "probe.dll"
        shutil.copy(PROBE_DLL, main)
        data = self.scratch / "src" / "files [1]"
        (data / "sub").mkdir(parents=True)
        (data / "sub" / "a.txt").write_text("a\n")
        (data / "semi;colon.txt").write_text(";\n")
        icon = icon_file(self.scratch / "src" / "app icon.ico")
        src = write_project(self.scratch / "src", f"""
add_onefile_executable(app
  MAIN "{main.as_posix()}"
  DIRECTORY "files [1]"
  OUTPUT_NAME out/packed
  COMPANY "Co; Inc."
  PRODUCT "P r o"
  VERSION 3.2
  DESCRIPTION [=[{description}]=]
  ICON "app icon.ico"
  UNPACK_TEMPLATE [=[{{CACHE_DIR}}\Co\{{PRODUCT}}_{{VERSION}}]=]
  WINDOWED
  LEVEL 3)""")
        out = self.scratch / "build"
        done = configure(src, out, toolchain=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        build(out)
        exe = out / "out" / "packed.exe"

        reference = self.scratch / "reference" / "packed.exe"
        reference.parent.mkdir()
        pack("build", "--main", main, "--dir", data, "-o", reference, "--company", "Co; Inc.",
             "--product", "P r o", "--version", "3.2", "--description", description, "--level", "3",
             "--icon", icon, "--unpack-template", "{CACHE_DIR}\\Co\\{PRODUCT}_{VERSION}", "--windowed")
        self.assertEqual(exe.read_bytes(), reference.read_bytes())

        # The main file and the files of a folder with glob characters in its name are
        # dependencies too.
        for what, changed, repacked in [("nothing", None, False), ("data file", data / "sub" / "a.txt", True),
                                        ("name with ';'", data / "semi;colon.txt", True), ("main file", main, True),
                                        ("icon", icon, True)]:
            with self.subTest(what):
                before = exe.stat().st_mtime_ns
                if changed is not None:
                    touch_after(changed, exe)
                build(out)
                self.assertEqual(exe.stat().st_mtime_ns != before, repacked)


    def test_release_options_reach_onefile_pack(self):
        main = self.scratch / "probe.dll"
        shutil.copy(PROBE_DLL, main)
        (self.scratch / "src").mkdir()
        manifest = self.scratch / "src" / "app manifest.xml"
        manifest.write_text("<assembly><!-- mine --></assembly>\n")
        texts = ["COPYRIGHT [=[(c) 2026 Co; Inc.]=]", "FILE_VERSION 5.0.1", "PRODUCT_VERSION 2026.6"]
        direct = ["--copyright", "(c) 2026 Co; Inc.", "--file-version", "5.0.1", "--product-version", "2026.6"]
        rows = [(["EXECUTION_LEVEL requireAdministrator"], ["--execution-level", "requireAdministrator"]),
                (['MANIFEST "app manifest.xml"'], ["--manifest", manifest])]
        for i, (keywords, options) in enumerate(rows):
            with self.subTest(keywords):
                src = write_project(self.scratch / "src", "add_onefile_executable(app MAIN \"{}\" {})".format(
                    main.as_posix(), " ".join(texts + keywords)))
                out = self.scratch / f"build{i}"
                done = configure(src, out, toolchain=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                build(out)
                reference = self.scratch / f"reference{i}" / "app.exe"
                reference.parent.mkdir()
                pack("build", "--main", main, "-o", reference, *direct, *options)
                self.assertEqual((out / "app.exe").read_bytes(), reference.read_bytes())

    def test_unpack_template_may_be_written_with_slashes(self):
        # CMake reads '\' as an escape, so '/' stands for it: the executable is the one
        # onefile-pack makes from the template with '\'.
        cases = [("{CACHE_DIR}/Co/{PRODUCT}", "{CACHE_DIR}\\Co\\{PRODUCT}"),
                 ("//server/share/{PRODUCT}_{PID}", "\\\\server\\share\\{PRODUCT}_{PID}"),
                 # Both spellings in one template.
                 ("{TEMP}/a\\\\b", "{TEMP}\\a\\b")]
        for written, meant in cases:
            with self.subTest(written):
                folder = self.scratch / str(len(os.listdir(self.scratch)))
                src = write_project(folder / "src", f"""
add_onefile_executable(app MAIN "{PROBE_DLL.as_posix()}" UNPACK_TEMPLATE "{written}")""")
                done = configure(src, folder / "build", toolchain=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                build(folder / "build")
                reference = folder / "reference" / "app.exe"
                reference.parent.mkdir()
                pack("build", "--main", PROBE_DLL, "-o", reference, "--unpack-template", meant)
                self.assertEqual((folder / "build" / "app.exe").read_bytes(), reference.read_bytes())

    def test_run_mode_values_reach_onefile_pack_verbatim(self):
        data = self.scratch / "src" / "program"
        (data / "bin").mkdir(parents=True)
        shutil.copy(APPS / "report" / "report.exe", data / "bin" / "report.exe")
        values = ["a;b", "", "C:\\x\\", "--minify", '{"a":{"b":[1]}}', "\\\\srv\\", "$HOME ${x} %PATH%"]
        env = ["K=v;w", "P=C:\\y\\", "U={UNPACK_DIR}\\lib"]
        quote = lambda v: "[=[" + v + "]=]"
        src = write_project(self.scratch / "src", f"""
add_onefile_executable(app
  RUN bin/report.exe
  DIRECTORY program
  ARGS {" ".join(map(quote, values))}
  WORKDIR program
  ENV {" ".join(map(quote, env))})""")
        out = self.scratch / "build"
        done = configure(src, out, toolchain=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        build(out)
        reference = self.scratch / "reference" / "app.exe"
        reference.parent.mkdir()
        pack("build", "--run", "bin/report.exe", "--dir", data, "-o", reference, "--workdir", "program",
             *[a for v in values for a in ("--arg", v)], *[a for v in env for a in ("--env", v)])
        self.assertEqual((out / "app.exe").read_bytes(), reference.read_bytes())


    def test_the_remaining_options_reach_onefile_pack(self):
        # Every other option of onefile-pack build, each in a call that takes it: the
        # executable must be the one onefile-pack makes when given the same options.
        data = self.scratch / "src" / "program"
        (data / "bin").mkdir(parents=True)
        (data / "Lib;x").mkdir()
        shutil.copy(APPS / "report" / "report.exe", data / "bin" / "report.exe")
        (data / "Lib;x" / "a.txt").write_text("a\n")
        (data / "notes.pdb").write_text("left out\n")
        stub = self.scratch / "src" / "stub copy.exe"
        shutil.copy(BUILD / "kit" / "launcher-stub.exe", stub)
        block = self.scratch / "src" / "app.block"
        pack("pack", "--main", PROBE_DLL, "-o", block)
        cases = [
            ("run mode", f"""RUN bin/report.exe DIRECTORY program EXCLUDE *.pdb [=[-odd;]=] PREPEND_PATH bin [=[Lib;x]=]
  UNPACK_TEMPLATE {{CACHE_DIR}}/Co/App APP_ID my.app-1 UNPACK_ROOT_ENV APP_ROOT WINDOW_LOG 20 NO_CHECKSUM
  QUIET STUB [=[stub copy.exe]=]""",
             ["--run", "bin/report.exe", "--dir", data, "--exclude", "*.pdb", "--exclude=-odd;", "--prepend-path",
              "bin", "--prepend-path", "Lib;x", "--unpack-template", "{CACHE_DIR}\\Co\\App", "--app-id", "my.app-1",
              "--unpack-root-env", "APP_ROOT", "--window-log", "20", "--no-checksum", "--quiet", "--stub", stub]),
            ("a finished block", "BLOCK app.block", ["--block", block]),
            ("checksum", f"MAIN \"{PROBE_DLL.as_posix()}\" CHECKSUM", ["--main", PROBE_DLL, "--checksum"]),
        ]
        for what, body, options in cases:
            with self.subTest(what):
                folder = self.scratch / what.replace(" ", "_")
                src = write_project(self.scratch / "src", f"add_onefile_executable(app {body})")
                done = configure(src, folder / "build", toolchain=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                built = build(folder / "build")
                reference = folder / "reference" / "app.exe"
                reference.parent.mkdir()
                pack("build", *options, "-o", reference)
                self.assertEqual((folder / "build" / "app.exe").read_bytes(), reference.read_bytes())
                if what == "run mode":
                    self.assertNotIn("built ", built.stdout)  # QUIET


class DataFolderProblems(LauncherTest):
    def test_a_broken_link_is_reported_by_onefile_pack(self):
        data = self.scratch / "src" / "data"
        data.mkdir(parents=True)
        (data / "ok.txt").write_text("ok\n")
        os.symlink(self.scratch / "nowhere.txt", data / "dangling.txt")
        src = write_project(self.scratch / "src", f"""
add_onefile_executable(app MAIN "{PROBE_DLL.as_posix()}" DIRECTORY data)""")
        for generator in ["Ninja", "Unix Makefiles"]:
            with self.subTest(generator):
                out = self.scratch / f"build-{generator[0]}"
                done = configure(src, out, generator=generator, toolchain=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                done = subprocess.run(["cmake", "--build", str(out)], capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL)
                self.assertNotEqual(done.returncode, 0)
                said = done.stdout + done.stderr
                self.assertIn("dangling.txt: broken symbolic link", said)
                self.assertNotIn("no known rule", said)
                self.assertNotIn("No rule to make target", said)

    def test_names_with_a_semicolon_under_make(self):
        data = self.scratch / "src" / "data"
        data.mkdir(parents=True)
        (data / "a;b.txt").write_text("1\n")
        src = write_project(self.scratch / "src", f"""
add_onefile_executable(app MAIN "{PROBE_DLL.as_posix()}" DIRECTORY data)""")
        out = self.scratch / "build"
        done = configure(src, out, generator="Unix Makefiles", toolchain=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        build(out)
        exe = out / "app.exe"
        self.assertEqual(entries(exe), ["probe.dll", "a;b.txt"])
        before = exe.stat().st_mtime_ns
        touch_after(data / "a;b.txt", exe)
        build(out)
        self.assertNotEqual(exe.stat().st_mtime_ns, before, "an edit of a;b.txt re-packs")


class BadCalls(LauncherTest):
    CASES = [
        # (what, CMakeLists body, extra configure arguments, words the error must contain)
        ("no MAIN", "add_onefile_executable(app DIRECTORY .)", [],
         ["add_onefile_executable(app)", "MAIN is required"]),
        ("MAIN and RUN", "add_onefile_executable(app MAIN x.dll RUN x.exe DIRECTORY .)", [],
         ["MAIN, RUN and BLOCK exclude each other", "given: MAIN, RUN"]),
        ("MAIN and BLOCK", "add_onefile_executable(app MAIN x.dll BLOCK x.block)", [],
         ["MAIN, RUN and BLOCK exclude each other", "given: MAIN, BLOCK"]),
        ("BLOCK missing", "add_onefile_executable(app BLOCK nothing.block)", [],
         ["BLOCK nothing.block is not an existing file"]),
        ("STUB missing", f"add_onefile_executable(app MAIN \"{PROBE_DLL.as_posix()}\" STUB stub.exe)", [],
         ["STUB stub.exe is not a file"]),
        ("CHECKSUM and NO_CHECKSUM", "add_onefile_executable(app MAIN x.dll CHECKSUM NO_CHECKSUM)", [],
         ["CHECKSUM and NO_CHECKSUM exclude each other"]),
        ("PREPEND_PATH without RUN", "add_onefile_executable(app MAIN x.dll PREPEND_PATH bin)", [],
         ["ARGS, ENV, PREPEND_PATH and WORKDIR go with RUN"]),
        ("RUN without DIRECTORY", "add_onefile_executable(app RUN x.exe)", [], ["RUN needs DIRECTORY"]),
        ("ARGS without RUN", "add_onefile_executable(app MAIN x.dll ARGS a)", [], ["ARGS, ENV, PREPEND_PATH and WORKDIR go with RUN"]),
        ("unknown keyword", "add_onefile_executable(app MAIN x.dll COMPANNY Me)", [],
         ["unknown argument", "COMPANNY Me", "The keywords are: MAIN DIRECTORY"]),
        ("keyword without a value", "add_onefile_executable(app MAIN x.dll VERSION)", [],
         ["VERSION needs a value"]),
        ("MAIN neither target nor file", "add_onefile_executable(app MAIN greeter)", [],
         ["MAIN greeter is neither a target nor an existing file", "define it before this call"]),
        ("MAIN not a library", "add_custom_target(tool)\nadd_onefile_executable(app MAIN tool)", [],
         ["MAIN tool is a UTILITY target", "SHARED or MODULE library"]),
        ("MAIN built for the host", "enable_language(CXX)\nfile(WRITE ${CMAKE_BINARY_DIR}/a.cpp \"\")\n"
         "add_library(lib SHARED ${CMAKE_BINARY_DIR}/a.cpp)\nadd_onefile_executable(app MAIN lib)", [],
         ["is built for Linux, not Windows", "-DCMAKE_TOOLCHAIN_FILE="]),
        ("DIRECTORY missing", f"add_onefile_executable(app MAIN \"{PROBE_DLL.as_posix()}\" DIRECTORY nothing)", [],
         ["DIRECTORY nothing is not a folder"]),
        ("onefile-pack missing", "add_onefile_executable(app MAIN x.dll)", ["-DONEFILE_PACK=/nonexistent/onefile-pack"],
         ["onefile-pack not found", "/nonexistent/onefile-pack", "-DONEFILE_PACK="]),
        ("WINDOWED and CONSOLE", "add_onefile_executable(app MAIN x.dll WINDOWED CONSOLE)", [],
         ["WINDOWED and CONSOLE exclude each other"]),
        ("ICON missing", f"add_onefile_executable(app MAIN \"{PROBE_DLL.as_posix()}\" ICON app.ico)", [],
         ["ICON app.ico is not a file"]),
    ]

    def test_configure_fails_with_a_clear_message(self):
        for what, body, extra, words in self.CASES:
            with self.subTest(what):
                folder = self.scratch / what.replace(" ", "_")
                src = write_project(folder / "src", body)
                done = configure(src, folder / "build", *extra, toolchain=False)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                # CMake wraps long messages; compare with the line breaks taken out.
                message = " ".join(done.stderr.split())
                for word in words:
                    self.assertIn(word, message)


if __name__ == "__main__":
    unittest.main()
