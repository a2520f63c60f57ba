"""Where policy allows running programs: a build may name an environment variable whose
value, when set at run time, replaces the folder its unpack template begins with; and
{PROGRAM_DIR}, the folder of the executable's real path, may begin a template, the same
in both processes whatever spelling started the executable."""

import os
import re
import shutil
import subprocess
import unittest

from harness import LauncherTest, build_exe, run, windows_path

VARIABLE = "APP_UNPACK_ROOT"
REFUSED = ("Error, refusing the unpack root in " + VARIABLE +
           ": '{}' is not the absolute path of a folder, or is a link.\r\n")
CACHE_REFUSED = "Error, refusing cache directory '{}': a link, or not made by this launcher.\r\n"


def listing(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


class RootVariable(LauncherTest):
    def setUp(self):
        super().setUp()
        self.exe = build_exe(self.scratch / "app.exe", extra=["--unpack-root-env", VARIABLE])
        self.allowed = self.scratch / "allowed"
        self.allowed.mkdir()

    def test_the_folder_the_variable_names_is_used_and_left_empty(self):
        result = run(self.exe, env={VARIABLE: windows_path(self.allowed)}, temp=self.temp)
        self.assertEqual(result.code, 0, result)
        self.assertRegex(result.json()["unpack"],
                         "^" + windows_path(self.allowed).replace("\\", "\\\\") + r"\\onefile_[0-9]+_")
        self.assertEqual(listing(self.allowed), [])
        self.assertEqual(listing(self.temp), [], "nothing in the temporary folder")

    def test_unset_or_empty_the_templates_own_start_stands(self):
        for env in ({}, {VARIABLE: ""}):
            with self.subTest(env=env):
                result = run(self.exe, env=env, temp=self.temp)
                self.assertEqual(result.code, 0, result)
                self.assertTrue(result.json()["unpack"].startswith(windows_path(self.temp) + "\\onefile_"), result)

    def test_values_that_are_not_a_folder_of_their_own_are_refused_and_nothing_is_written(self):
        (self.scratch / "a file").write_text("not a folder\n")
        canary = self.scratch / "canary"
        canary.mkdir()
        os.symlink(canary, self.scratch / "link", target_is_directory=True)
        cases = {
            "relative": "allowed",
            "relative to the drive": "\\allowed",
            "missing": windows_path(self.scratch / "missing"),
            "a file": windows_path(self.scratch / "a file"),
            "a link": windows_path(self.scratch) + "\\link",
            "a '..' level": windows_path(self.allowed) + "\\..\\allowed",
            "forward slashes": windows_path(self.allowed).replace("\\", "/"),
        }
        for what, value in cases.items():
            with self.subTest(what):
                result = run(self.exe, env={VARIABLE: value}, temp=self.temp)
                self.assertEqual((result.code, result.stdout), (2, b""), result)
                self.assertEqual(result.stderr.decode(), REFUSED.format(value))
                self.assertEqual(listing(self.temp), [])
                self.assertEqual(listing(self.allowed), [])
                self.assertEqual(listing(canary), [])

    def test_a_cache_moves_with_the_variable(self):
        exe = build_exe(self.scratch / "cached.exe",
                        extra=["--unpack-root-env", VARIABLE, "--company", "Acme", "--product", "App",
                               "--unpack-template", "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}"])
        result = run(exe, env={VARIABLE: windows_path(self.allowed)}, temp=self.temp)
        self.assertEqual(result.code, 0, result)
        self.assertTrue(result.json()["unpack"].startswith(windows_path(self.allowed) + "\\Acme\\App\\"), result)
        self.assertTrue((self.allowed / "Acme" / "App").is_dir())

    def test_the_builder_refuses_what_the_launcher_could_not_use(self):
        from harness import pack
        for extra, reason in [(["--unpack-root-env", "2X"], "not beginning with a digit"),
                              (["--unpack-root-env", "X", "--unpack-template", "C:\\Apps\\x_{PID}"],
                               "must begin with {TEMP}")]:
            with self.subTest(extra=extra):
                done = pack("build", "--main", self.scratch / "missing.dll", "-o", self.scratch / "bad.exe", *extra,
                            check=False)
                self.assertEqual(done.returncode, 2, done)
                self.assertIn(reason, done.stderr)


class PerUserLevel(LauncherTest):
    """A cache under a root that every user's starts share (the root variable's folder,
    {PROGRAM_DIR}, a drive) keeps each user's folders in a private level of that user's
    own, named by the user's SID; under {TEMP}, {CACHE_DIR} and {HOME} the root is the
    user's already. Wine runs everything as one user, but shows a folder that Linux gives
    to another user as owned by someone else."""

    SID = r"S-1-5-21(-[0-9]+)+"
    IDENTITY = r"[0-9a-f]{32}"

    def setUp(self):
        super().setUp()
        self.allowed = self.scratch / "allowed"
        self.allowed.mkdir()
        self.exe = build_exe(self.scratch / "cached.exe",
                             extra=["--unpack-root-env", VARIABLE, "--company", "Acme", "--product", "App",
                                    "--unpack-template", "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}"])
        self.root = self.allowed / "Acme" / "App"

    def start(self):
        return run(self.exe, env={VARIABLE: windows_path(self.allowed)}, temp=self.temp)

    def test_a_shared_root_gets_a_level_per_user_and_a_users_own_root_none(self):
        program = self.scratch / "program"
        program.mkdir()
        in_program_dir = build_exe(program / "app.exe", extra=["--unpack-template", "{PROGRAM_DIR}\\cache"])
        in_temp = build_exe(self.scratch / "temp.exe", extra=["--unpack-root-env", VARIABLE, "--unpack-template",
                                                             "{TEMP}\\Acme\\App"])
        cases = {
            "the root variable's folder": (self.exe, {VARIABLE: windows_path(self.allowed)}, self.root, True),
            "{PROGRAM_DIR}": (in_program_dir, {}, program / "cache", True),
            "{TEMP}, the variable unset": (in_temp, {}, self.temp / "Acme" / "App", False),
        }
        for what, (exe, env, root, shared) in cases.items():
            with self.subTest(what):
                result = run(exe, env=env, temp=self.temp)
                self.assertEqual(result.code, 0, result)
                level = "\\\\" + self.SID if shared else ""
                self.assertRegex(result.json()["unpack"],
                                 "^" + re.escape(windows_path(root)) + level + "\\\\" + self.IDENTITY + "$")
                if shared:
                    # Wine shows a private folder's rights as Unix permissions: none for others.
                    [made] = list(root.iterdir())
                    self.assertEqual(made.stat().st_mode & 0o007, 0, what)

    def test_a_shared_root_someone_else_made_is_accepted(self):
        self.root.mkdir(parents=True)
        os.chown(self.root, 65534, 65534)
        for _ in range(2):  # the first start makes the user's level, the second finds it
            result = self.start()
            self.assertEqual(result.code, 0, result)
        [level] = list(self.root.iterdir())
        self.assertRegex(level.name, "^" + self.SID + "$")
        self.assertEqual(level.stat().st_uid, os.getuid())

    def test_a_planted_level_is_refused_and_left_alone(self):
        result = self.start()
        self.assertEqual(result.code, 0, result)
        [level] = list(self.root.iterdir())
        self.assertRegex(level.name, "^" + self.SID + "$")
        shutil.rmtree(level)
        canary = self.scratch / "canary"
        canary.mkdir()
        plants = {
            "a link": lambda: os.symlink(canary, level, target_is_directory=True),
            "another user's folder": lambda: (level.mkdir(), os.chown(level, 65534, 65534)),
        }
        for what, plant in plants.items():
            with self.subTest(what):
                plant()
                result = self.start()
                self.assertEqual((result.code, result.stdout), (2, b""), result)
                self.assertEqual(result.stderr.decode(), CACHE_REFUSED.format(
                    windows_path(level.parent) + "\\" + level.name))
                self.assertEqual(list(canary.iterdir()), [])
                self.assertTrue(os.path.lexists(level))
                subprocess.run(["rm", "-rf", str(level)], check=True)


class ProgramDir(LauncherTest):
    def test_the_executables_real_folder_whatever_spelling_started_it(self):
        real = self.scratch / "Real Folder"
        (real / "sub").mkdir(parents=True)
        exe = build_exe(real / "app.exe", extra=["--unpack-template", "{PROGRAM_DIR}\\run_{PID}_{TIME_US}_{RANDOM}"])
        linked = self.scratch / "linked"
        os.symlink(real, linked, target_is_directory=True)
        through_link = "Z:" + str(linked / "app.exe").replace("/", "\\")
        spellings = {
            "its full path": ('"' + windows_path(exe) + '"', None, {}),
            "through a linked folder": ('"' + through_link + '"', None, {}),
            "relative": ('..\\app.exe', real / "sub", {}),
            "a bare name found on PATH": ("app.exe", self.scratch, {"WINEPATH": windows_path(real)}),
        }
        for what, (line, cwd, env) in spellings.items():
            with self.subTest(what):
                result = run(exe, raw_command_line=line, cwd=cwd, env=env, temp=self.temp)
                self.assertEqual(result.code, 0, result)
                unpack = result.json()["unpack"]
                self.assertEqual(unpack.rsplit("\\", 1)[0], windows_path(real), result)
                self.assertRegex(unpack.rsplit("\\", 1)[1], r"^run_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}$")
                self.assertEqual(sorted(p.name for p in real.iterdir()), ["app.exe", "sub"], "removed at the end")


class UnpackDirectoryThatCannotBeMade(LauncherTest):
    def test_the_message_names_the_folder_and_the_way_out(self):
        # A temporary folder that is a file: the unpack directory cannot be made in it. The
        # message keeps its first words, then names the folder and what the user can do,
        # with the build's root variable when it has one.
        blocker = self.scratch / "not-a-folder"
        blocker.write_text("")
        plain = build_exe(self.scratch / "plain.exe")
        rooted = build_exe(self.scratch / "rooted.exe", extra=["--unpack-root-env", VARIABLE])
        for exe, way_out in [(plain, ""), (rooted, f", or set {VARIABLE} to a folder you can write to")]:
            with self.subTest(exe=exe.name):
                result = run(exe, temp=blocker)
                self.assertEqual((result.code, result.stdout), (2, b""), result)
                folder = re.escape(windows_path(blocker)) + r"\\onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}"
                self.assertRegex(result.stderr.decode(),
                                 r"\AError, couldn't create unpack directory\. \(\[Error \d+\] [^\r\n]+\) "
                                 r"The folder: '" + folder + r"'\. Make the folder it is in one you can write to"
                                 + re.escape(way_out) + r"\.\r\n\Z")
                self.assertEqual(blocker.read_text(), "")


if __name__ == "__main__":
    unittest.main()
