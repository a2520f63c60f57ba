"""Roles, hosting and the child launch, with real processes under Wine: what run_code
receives, exit codes in all 32 bits, the role decision, and the hosting errors."""

import json
import os
import shutil
import threading
import time
import unittest
from pathlib import Path

from harness import (APPS, MESSAGES, TOOLS, LauncherTest, build_exe, build_unchecked, command_line, run,
                     wait_for, windows_path)


class Arguments(LauncherTest):
    def setUp(self):
        super().setUp()
        self.exe = build_exe(self.scratch / "app.exe")

    def test_arguments_arrive_exactly(self):
        cases = [
            ["plain"],
            ["a", "b", "x y"],
            ["with space"],
            ['say "hi"'],
            ["C:\\dir with space\\"],  # the trailing backslash is doubled before the closing quote
            ["a\\\\b"],
            [""],
            ["x", "", "y"],
            ["tab\there", "new\nline", "vertical\vtab"],
            ['\\"', '"', "\\\\\"\\"],
            ["trailing\\", "two\\\\"],
            ["caf\u00e9 \u65e5\u672c"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run(self.exe, args, temp=self.temp)
                self.assertEqual(result.code, 0, result)
                report = result.json()
                self.assertEqual(report["argv"][1:], args)
                self.assertEqual(report["argv"][0], windows_path(self.exe))

    def test_argv0_is_the_module_name_and_the_typed_name_travels_in_the_environment(self):
        # Started through a relative name in another letter case.
        (self.scratch / "sub").mkdir()
        raw = "..\\APP.EXE one"
        result = run(self.exe, raw_command_line=raw, temp=self.temp, cwd=self.scratch / "sub")
        self.assertEqual(result.code, 0, result)
        report = result.json()
        self.assertEqual(report["argv"], [windows_path(self.exe), "one"])
        self.assertEqual(report["argv0"], "..\\APP.EXE")
        self.assertEqual(report["directory"], windows_path(self.scratch))
        self.assertEqual(report["has_start"], "0")

    def test_typed_arguments_reach_run_code_as_a_direct_start_splits_them(self):
        # The launcher passes the typed text on behind its own module name: a program of the
        # same runtime started directly splits it into the same arguments, doubled quotes
        # and empty arguments included.
        report_dir = APPS / "report"
        for typed in ['"a""b" "tab\tx" "x""" """y"', '"" x ""', '""', 'a\\"b "c d\\\\"']:
            with self.subTest(typed=typed):
                direct = run(report_dir / "report.exe", raw_command_line="report.exe " + typed, temp=self.temp,
                             cwd=report_dir)
                packed = run(self.exe, raw_command_line="app.exe " + typed, temp=self.temp, cwd=self.scratch)
                self.assertEqual(packed.code, 0, packed)
                self.assertEqual(packed.json()["argv"][1:], direct.json()["argv"][1:])
        # As the runtimes read it (msvcrt and the UCRT agree here).
        packed = run(self.exe, raw_command_line='app.exe "a""b" "tab\tx" "x""" """y"', temp=self.temp,
                     cwd=self.scratch)
        self.assertEqual(packed.json()["argv"][1:], ['a"b', "tab\tx", 'x"', '"y'])

    def test_a_command_line_that_outgrows_windows_limit_is_refused_before_unpacking(self):
        # Typed with a short name it fits Windows' 32767 characters; behind the full module
        # name it would not.
        typed = "app.exe " + "x" * (32766 - len("app.exe "))
        result = run(self.exe, raw_command_line=typed, temp=self.temp, cwd=self.scratch)
        self.assertEqual(result.code, 2, result)
        self.assertEqual(result.stdout, b"")
        self.assertRegex(result.stderr.decode(), r"^Error, couldn't launch child \(\[Error 206\] [^\r\n]*\)\r\n$")
        self.assertEqual(self.unpack_dirs(), [], "nothing unpacked")
        # A line that still fits behind the module name runs.
        room = 32766 - len(f'"{windows_path(self.exe)}" ')
        result = run(self.exe, raw_command_line="app.exe " + "y" * room, temp=self.temp, cwd=self.scratch)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.json()["argv"][1:], ["y" * room])

    def test_exit_codes_pass_through_in_all_32_bits(self):
        for code in [0, 1, 42, 255, 256, 0xC0000005, 0xFFFFFFFF]:
            with self.subTest(code=hex(code)):
                result = run(self.exe, env={"PROBE_EXIT": str(code)}, temp=self.temp)
                self.assertEqual(result.code, code, result)
                self.assertEqual(self.unpack_dirs(), [])


class RoleSelection(LauncherTest):
    def setUp(self):
        super().setUp()
        self.exe = build_exe(self.scratch / "app.exe")

    def test_markers_that_give_the_parent_role(self):
        cases = {
            "absent": None,
            "empty": "",
            "letters after digits": "123abc",
            "leading space": " 1",
            "sign": "+1",
            "beyond 32 bits": "99999999999",
            "just beyond int32": "2147483648",
        }
        for what, marker in cases.items():
            with self.subTest(what):
                env = {"VELTRA_ONEFILE_RANDOM": "AAAAAAAAAAA", "VELTRA_ONEFILE_TIME_US": "000000",
                       "VELTRA_ONEFILE_START": "1"}
                if marker is not None:
                    env["VELTRA_ONEFILE_PARENT"] = marker
                result = run(self.exe, env=env, temp=self.temp)
                self.assertEqual(result.code, 0, result)
                report = result.json()
                # The parent role overwrote the marker and dropped the inherited run identity.
                self.assertRegex(report["parent"], r"^[0-9]+$")
                self.assertNotEqual(report["parent"], marker)
                self.assertNotEqual(report["random"], "AAAAAAAAAAA")
                self.assertNotEqual(report["time_us"], "000000")
                self.assertEqual(report["has_start"], "0")

    def test_live_process_of_another_program_gives_the_parent_role(self):
        result = run(self.exe, env={"ONEFILE_MARKER_SELF": "1"}, temp=self.temp)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(self.unpack_dirs(), [])

    def test_the_application_starting_its_own_executable_again_hosts_from_the_runs_folder(self):
        # A second window, a runtime's worker: the new instance inherits the run's marker,
        # was created by a process of the live run, and is the same build, so it hosts the
        # main module from the run's folder in its own process, however it spells the
        # path. (A restart after the run ended, or of another build, is a launch of its
        # own: InstancesOfTheRun.)
        real = self.scratch / "Real Folder"
        (real / "sub").mkdir(parents=True)
        exe = build_exe(real / "launcher.exe")
        linked = self.scratch / "linked"
        os.symlink(real, linked, target_is_directory=True)
        through_link = "Z:" + str(linked / "launcher.exe").replace("/", "\\")
        spellings = {
            "its own module name": ("1", None, windows_path(exe)),
            "through a linked folder": (f'"{through_link}" nested', None, through_link),
            "relative, other letter case": ('"..\\LAUNCHER.exe" nested', real / "sub", "..\\LAUNCHER.exe"),
        }
        for what, (line, cwd, typed) in spellings.items():
            with self.subTest(what):
                result = run(exe, env={"PROBE_SPAWN": line}, temp=self.temp, cwd=cwd)
                self.assertEqual(result.code, 0, result)
                reports = [json.loads(text) for text in result.text().splitlines() if text.startswith("{")]
                self.assertEqual(len(reports), 2, result)
                nested, outer = reports
                self.assertEqual(outer["nested_exit"], "0")
                self.assertEqual(nested["unpack"], outer["unpack"], "the run's folder")
                self.assertEqual(nested["parent"], outer["parent"], "the run's marker")
                # What a launch of its own would hand it: argv[0] the module's file name,
                # the name it was started by in the environment.
                self.assertEqual(nested["argv"], [nested["exe"], "nested"])
                self.assertEqual(nested["argv0"], typed)
                self.assertEqual(self.unpack_dirs(), [])

    def test_another_application_started_with_the_runtimes_environment_is_a_parent_of_its_own(self):
        # The C runtime keeps a copy of the environment of its own, which a program may pass
        # on (_spawnve with _environ) even after the variable left the process's block.
        # Nothing in it may make another onefile executable host this application.
        other_data = self.scratch / "other"
        other_data.mkdir()
        (other_data / "other.txt").write_text("the other application\n")
        other = build_exe(self.scratch / "other.exe", directory=other_data)
        result = run(self.exe, env={"PROBE_SPAWN_CRT": windows_path(other), "PROBE_READ": "other.txt"},
                     temp=self.temp)
        self.assertEqual(result.code, 0, result)
        lines = [json.loads(line) for line in result.text().splitlines() if line.startswith("{")]
        self.assertEqual(len(lines), 2, result)
        nested, outer = lines
        self.assertEqual(outer["nested_exit"], "0")
        self.assertNotEqual(nested["unpack"], outer["unpack"], "its own unpack directory, not the running one's")
        self.assertEqual(nested["read"], "the other application\n")
        self.assertNotEqual(nested["parent"], outer["parent"], "its own parent marker")
        self.assertEqual(self.unpack_dirs(), [])


def reports_in(folder):
    """The probe reports written to `folder` (PROBE_REPORT_DIR), by process id."""
    return {int(p.stem): json.loads(p.read_text().splitlines()[0]) for p in folder.glob("*.json")}


class InstancesOfTheRun(LauncherTest):
    """Instances of the application's own executable that a process of a live run starts:
    of the same build they host from the run's folder in the process that was started (no
    unpack, no child); started after the run ended, or of another build, they are launches
    of their own. The folder outlives such an instance as it outlives a helper."""

    def setUp(self):
        super().setUp()
        self.data = self.scratch / "data"
        self.data.mkdir()
        (self.data / "data.txt").write_text("first build\n")
        self.reports = self.scratch / "reports"
        self.reports.mkdir()

    def env(self, **more):
        return {"PROBE_REPORT_DIR": windows_path(self.reports), "PROBE_READ": "data.txt", **more}

    def test_instances_host_from_the_one_folder_of_the_run(self):
        builds = {
            "per run": [],
            # A cached build shares its folder anyway; its instances still skip the cache's
            # checks and the child.
            "cached": ["--company", "Acme", "--product", "Runner", "--unpack-template", "{TEMP}\\{COMPANY}\\{PRODUCT}"],
        }
        for what, extra in builds.items():
            with self.subTest(what):
                for old in self.reports.iterdir():
                    old.unlink()
                exe = build_exe(self.scratch / f"app-{len(extra)}.exe", directory=self.data, extra=extra)
                result = run(exe, env=self.env(PROBE_INSTANCES="3;wait"), temp=self.temp, timeout=120)
                self.assertEqual(result.code, 0, result)
                outer = result.json()
                started = json.loads(result.text().splitlines()[1])["instances"]
                self.assertEqual([code for _, code in started], [0, 0, 0], result)
                reports = reports_in(self.reports)
                for pid, _ in started:
                    self.assertIn(pid, reports, "hosted in the process the application started")
                    instance = reports[pid]
                    self.assertEqual(instance["unpack"], outer["unpack"])
                    self.assertEqual(instance["parent"], outer["parent"])
                    self.assertEqual(instance["read"], "first build\n")
                    self.assertEqual(instance["argv"], [windows_path(exe), "instance"])
                self.assertEqual(len(reports), 4, "no other process hosted the application")
                if not extra:
                    self.assertEqual(self.unpack_dirs(), [])

    def test_an_instance_that_outlives_the_run_keeps_the_folder_until_it_ends(self):
        exe = build_exe(self.scratch / "app.exe", directory=self.data)
        ready, go, done = self.scratch / "ready", self.scratch / "go", self.scratch / "done"
        # The application ends once its instance runs; the instance reads its file only
        # after the launch has ended and cleaned up.
        instance = f"1;leave;PROBE_READY_FILE={windows_path(ready)};PROBE_GO_FILE={windows_path(go)};" \
                   f"PROBE_DONE_FILE={windows_path(done)};PROBE_DONE_READ=data.txt"
        result = run(exe, env=self.env(PROBE_INSTANCES=instance, PROBE_GO_FILE=windows_path(ready), PROBE_EXIT="3"),
                     temp=self.temp)
        self.assertEqual(result.code, 3, result)
        self.assertEqual(len(self.unpack_dirs()), 1, "left whole while the instance runs")
        go.touch()
        self.assertTrue(wait_for(lambda: done.exists() and done.read_text()), "the instance did not go on")
        self.assertEqual(done.read_text(), "first build\n", "the instance's files were deleted under it")
        self.assertEqual(len(reports_in(self.reports)), 2)
        self.assertTrue(wait_for(lambda: run(exe, temp=self.temp).code == 0 and not self.unpack_dirs()),
                        "swept by a later launch once the instance ended")

    def test_an_instance_started_after_the_run_ended_unpacks_on_its_own(self):
        # A helper that outlives the run starts the executable once the run's parent has
        # ended: everything of the run is inherited (the marker, the run's values, the
        # build, the folder's hold, which keeps the folder there), but no run is live.
        exe = build_exe(self.scratch / "app.exe", directory=self.data)
        output, code = self.scratch / "output", self.scratch / "code"
        env = self.env(PROBE_DETACH=command_line([windows_path(TOOLS / "starter.exe"), "--after-run"]),
                       STARTER_COMMAND_LINE=command_line([windows_path(exe), "late"]),
                       STARTER_OUTPUT=windows_path(output), STARTER_CODE_FILE=windows_path(code))
        result = run(exe, env=env, temp=self.temp)
        self.assertEqual(result.code, 0, result)
        run_folder = result.json()["unpack"]
        self.assertTrue(wait_for(lambda: code.exists() and code.read_text().endswith("\n"), 90), "no late launch")
        self.assertEqual(int(code.read_text()), 0, output.read_bytes())
        late = json.loads(output.read_bytes().decode().splitlines()[0])
        self.assertEqual(late["argv"][1:], ["late"])
        self.assertNotEqual(late["unpack"], run_folder, "a folder of its own")
        self.assertNotEqual(late["parent"], result.json()["parent"])
        self.assertEqual(late["read"], "first build\n")
        self.assertTrue(wait_for(lambda: run(exe, temp=self.temp).code == 0 and not self.unpack_dirs()),
                        "both folders swept")

    def test_an_executable_replaced_by_another_build_unpacks_its_own_payload(self):
        # An updater: while the run lives, the executable on disk becomes another build
        # (other data, the same path), which the run starts.
        exe = build_exe(self.scratch / "app.exe", directory=self.data)
        (self.data / "data.txt").write_text("second build\n")
        update = build_exe(self.scratch / "update.exe", directory=self.data)
        replaced = self.scratch / "replaced"
        env = self.env(PROBE_INSTANCES="1;wait", PROBE_INSTANCES_AFTER=windows_path(replaced))
        results = []
        launch = threading.Thread(target=lambda: results.append(run(exe, env=env, temp=self.temp, timeout=120)))
        launch.start()
        try:
            self.assertTrue(wait_for(lambda: reports_in(self.reports)), "the application did not start")
            os.replace(update, exe)
            replaced.touch()
        finally:
            launch.join()
        [result] = results
        self.assertEqual(result.code, 0, result)
        outer = result.json()
        self.assertEqual(outer["read"], "first build\n")
        [[pid, code]] = json.loads(result.text().splitlines()[1])["instances"]
        self.assertEqual(code, 0, result)
        reports = reports_in(self.reports)
        self.assertNotIn(pid, reports, "a launch of its own hosts in its own child")
        [updated] = [r for p, r in reports.items() if p != int(outer["pid"])]
        self.assertEqual(updated["read"], "second build\n", "the new build's own payload")
        self.assertNotEqual(updated["unpack"], outer["unpack"])
        self.assertEqual(self.unpack_dirs(), [])


class HostingErrors(LauncherTest):
    """Main modules that `build` refuses, packed anyway through `build --block`: the
    launcher still says what is wrong."""

    def test_main_module_without_run_code(self):
        exe = build_unchecked(self.scratch / "app.exe", APPS / "no_entry.dll")
        result = run(exe, temp=self.temp)
        self.assertEqual((result.code, result.stdout, result.stderr),
                         (2, (MESSAGES["entry"] + "\r\n").encode(), b""))
        self.assertEqual(self.unpack_dirs(), [], "the parent still cleans up after the child")

    def test_main_module_that_is_not_a_dll(self):
        not_dll = self.scratch / "readme.dll"
        not_dll.write_text("not a program\n")
        exe = build_unchecked(self.scratch / "app.exe", not_dll)
        result = run(exe, temp=self.temp)
        self.assertEqual(result.code, 2)
        self.assertEqual(result.stdout, b"")
        # The system's text names the module where it has an insert for it ("%1 is not a
        # valid Win32 application.").
        self.assertRegex(result.stderr.decode(),
                         r"\AError, load DLL\. \(\[Error 193\] [^%\r\n]*readme\.dll[^%\r\n]*\)\r\n\Z")


class ParentThatCannotBeLookedAt(LauncherTest):
    def test_under_a_tracer_one_launch_unpacks_once_and_starts_one_child(self):
        # Under a tracer Wine cannot read another process's memory, where the module name
        # is read from; the same happens on Windows in a sandbox or under a security product
        # that denies the access. The child then looks at the system's own record of its
        # parent's image. Without a look that works, the child took the parent role,
        # unpacked again and started a child of its own, without end.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        exe = build_exe(self.scratch / "app.exe")
        seen_dirs, sightings, stop = set(), {}, threading.Event()
        marker = str(self.scratch.name).encode()

        def watch():
            while not stop.is_set():
                seen_dirs.update(self.unpack_dirs())
                for pid in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        line = Path(f"/proc/{pid}/cmdline").read_bytes()
                    except OSError:
                        continue
                    if line.startswith(b"Z:\\") and marker in line and b"app.exe" in line:
                        sightings[pid] = sightings.get(pid, 0) + 1
                time.sleep(0.05)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            # The KILL bounds a chain that would otherwise fill the disk.
            result = run(exe, ["traced"], env={"PROBE_SLEEP_MS": "3000"}, temp=self.temp, timeout=90,
                         wrapper=["timeout", "-s", "KILL", "60", "strace", "-f", "-o", "/dev/null"])
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.json()["argv"][1:], ["traced"])
        self.assertEqual(len(seen_dirs), 1, seen_dirs)
        # Wine forks on its way to a new process, and the fork shows the parent's command
        # line for an instant: only processes seen in several looks count.
        processes = [pid for pid, count in sightings.items() if count >= 3]
        self.assertLessEqual(len(processes), 2, sightings)
        self.assertEqual(self.unpack_dirs(), [])


class CreatorGoneWithAnEarlierRunsMarker(LauncherTest):
    def test_the_launch_is_one_of_its_own(self):
        # A helper that outlives its run may start a process that gets the run's parent's
        # id, and that process starts the executable with the run's marker, which now names
        # it. The kernel's record says the marked process created the launch, but it has
        # ended before the launch looks (the starter lets the launch run only then): nothing
        # proves a live run, so the launch unpacks and runs on its own, as a direct start
        # of the program would run.
        exe = build_exe(self.scratch / "app.exe")
        output, code = self.scratch / "output", self.scratch / "code"
        started = run(TOOLS / "starter.exe", ["--orphan"], temp=self.temp,
                      env={"STARTER_COMMAND_LINE": command_line([windows_path(exe), "orphaned"]),
                           "STARTER_OUTPUT": windows_path(output), "STARTER_CODE_FILE": windows_path(code)})
        self.assertEqual(started.code, 0, started)
        deadline = time.monotonic() + 90
        while not (code.exists() and code.read_text().endswith("\n")) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(code.exists(), "the orphaned launch did not end")
        self.assertEqual(int(code.read_text()), 0, output.read_bytes())
        report = json.loads(output.read_bytes().decode().splitlines()[0])
        self.assertEqual(report["argv"][1:], ["orphaned"])
        self.assertTrue(report["unpack"].lower().startswith(windows_path(self.temp).lower() + "\\onefile_"), report)
        self.assertEqual(self.unpack_dirs(), [])


if __name__ == "__main__":
    unittest.main()
