"""Cleanup after the run and on console events, under Wine with a real terminal: a typed
Ctrl+C, a child that ignores it or ends by itself, an event during the unpack run, and a
file held open by another process."""

import shutil
import unittest

from harness import PROBE_DLL, TOOLS, LauncherTest, build_exe, run, run_in_terminal, wait_for, windows_path

STATUS_CONTROL_C_EXIT = 0xC000013A


class CtrlCDuringTheWait(LauncherTest):
    """What each run ends with shows whether the child was given its grace: the child's
    own code and its done file when it ended within it, the event's code and no done file
    when it was terminated."""

    def setUp(self):
        super().setUp()
        self.exe = build_exe(self.scratch / "app.exe")
        self.done = self.scratch / "done"
        self.ready = self.scratch / "ready"

    def run_with_ctrl_c(self, env):
        """Types Ctrl+C once the application has written its ready file (it has reported
        and is about to sleep, any handler of its own in place)."""
        env = {**env, "PROBE_READY_FILE": windows_path(self.ready)}

        def on_output(text, write):
            if self.ready.exists():
                self.ready.unlink()
                write(b"\x03")

        result, typed = run_in_terminal(self.exe, env, self.temp, on_output)
        self.assertIsNotNone(typed, result)
        return result

    def test_child_that_keeps_running_is_terminated_after_the_grace_period(self):
        env = {"PROBE_IGNORE_CTRL": "1", "PROBE_SLEEP_MS": "30000", "PROBE_DONE_FILE": windows_path(self.done)}
        result = self.run_with_ctrl_c(env)
        self.assertFalse(self.done.exists(), "the child was terminated, not left to finish")
        self.assertEqual(result.code, STATUS_CONTROL_C_EXIT, "an interrupted run never reports success")
        self.assertEqual(self.unpack_dirs(), [])

    def test_child_that_ends_within_the_grace_period_is_not_terminated(self):
        env = {"PROBE_IGNORE_CTRL": "1", "PROBE_SLEEP_MS": "2500", "PROBE_DONE_FILE": windows_path(self.done),
               "PROBE_EXIT": "7"}
        result = self.run_with_ctrl_c(env)
        self.assertTrue(self.done.exists(), "the child finished on its own timer")
        self.assertEqual(result.code, 7, "the child's own code")
        self.assertEqual(self.unpack_dirs(), [])

    def test_an_application_that_ends_on_ctrl_c_passes_its_own_code_on(self):
        # The launcher's end used to race the system's handler (exit code 0 under Wine)
        # against the main thread passing the child's code on: several rounds.
        for round in range(4):
            with self.subTest(round=round):
                env = {"PROBE_CTRL_EXIT": "130", "PROBE_SLEEP_MS": "30000"}
                result = self.run_with_ctrl_c(env)
                self.assertEqual(result.code, 130, result)
                self.assertEqual(self.unpack_dirs(), [])


class CtrlCDuringTheUnpackRun(LauncherTest):
    def test_directory_is_removed_and_no_child_starts(self):
        # Zeros compress to almost nothing but take a while to write out.
        block = self.scratch / "big.block"
        zeros = self.scratch / "zeros"
        zeros.mkdir()
        for i in range(6):
            with open(zeros / f"part{i}.bin", "wb") as f:
                f.truncate(100 * 1024 * 1024)
        build_exe(self.scratch / "big.exe", main=PROBE_DLL, directory=zeros)
        for p in zeros.iterdir():
            p.unlink()
        state = {"typed": False}

        def on_output(text, write):
            if not state["typed"] and any(p.name.startswith("onefile_") for p in self.temp.iterdir()):
                found = next(p for p in self.temp.iterdir() if p.name.startswith("onefile_"))
                if any(found.rglob("part*.bin")):
                    state["typed"] = True
                    write(b"\x03")

        result, elapsed = run_in_terminal(self.scratch / "big.exe", {}, self.temp, on_output)
        self.assertIsNotNone(elapsed, "the unpack run was never seen writing")
        self.assertNotIn(b'"pid"', result.stdout, "no child may start after the event")
        self.assertEqual(result.code, STATUS_CONTROL_C_EXIT)
        # The directory goes with the process; give the file system a moment under Wine.
        self.assertTrue(wait_for(lambda: not self.unpack_dirs()), self.unpack_dirs())


def swept_by_a_later_launch(test, exe):
    """Whether a launch, tried again until the run's last process is gone (its end is not
    seen from here), removes what a run left behind."""
    def launch_and_look():
        test.assertEqual(run(exe, temp=test.temp).code, 0)
        return not test.unpack_dirs()
    return wait_for(launch_and_look)


class HelpersLeftRunning(LauncherTest):
    """A helper of the application that outlives it keeps the run alive: nothing of the
    directory is deleted under it, the launch ends at once, and a later launch's sweep
    removes the directory once nothing of the run is left."""

    def app(self):
        data = self.scratch / "data"
        data.mkdir(exist_ok=True)
        (data / "table.txt").write_text("used by the helper later\n")
        shutil.copyfile(TOOLS / "holder.exe", data / "holder.exe")
        return build_exe(self.scratch / "app.exe", directory=data)

    def test_a_helper_with_or_without_the_runs_handles_keeps_its_files(self):
        exe = self.app()
        for inherit in ("1", "0"):
            with self.subTest(inherit=inherit):
                # The helper looks at its file only once the launch has ended here: a launch
                # that waited for it would never end.
                done, go = self.scratch / f"done-{inherit}", self.scratch / f"go-{inherit}"
                env = {"PROBE_LATER": f"holder.exe;table.txt;{windows_path(go)};{windows_path(done)};{inherit}",
                       "PROBE_EXIT": "5"}
                result = run(exe, env=env, temp=self.temp)
                self.assertEqual(result.code, 5, result)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(len(self.unpack_dirs()), 1, "left whole for a later sweep")
                go.touch()
                self.assertTrue(wait_for(done.exists), "the helper was ended with the launch")
                self.assertEqual(done.read_text(), "exists", "the helper's files were deleted under it")
                self.assertTrue(swept_by_a_later_launch(self, exe), "swept by a later launch")

    def test_a_file_held_by_a_process_of_the_run_is_not_deleted_around(self):
        data = self.scratch / "data"
        data.mkdir()
        (data / "held.txt").write_text("held open by another process\n")
        (data / "other.txt").write_text("not deleted under the run either\n")
        exe = build_exe(self.scratch / "app.exe", directory=data)
        let_go = self.scratch / "let-go"
        env = {"PROBE_HOLD": "held.txt;" + windows_path(TOOLS / "holder.exe"),
               "PROBE_HOLD_UNTIL": windows_path(let_go), "PROBE_EXIT": "5"}
        result = run(exe, env=env, temp=self.temp)
        self.assertEqual(result.code, 5, "the exit code is the child's, whatever the cleanup met")
        self.assertEqual(result.stderr, b"")
        left = self.unpack_dirs()
        self.assertEqual(len(left), 1, "the directory with the held file stays behind")
        self.assertTrue((self.temp / left[0] / "held.txt").exists())
        self.assertTrue((self.temp / left[0] / "other.txt").exists())
        let_go.touch()
        self.assertTrue(swept_by_a_later_launch(self, exe), "swept by a later launch")


class HelpersTheJobsDoNotTrack(LauncherTest):
    """Helpers that the run's jobs do not keep: one that breaks away from every job
    without the run's handles, and one that a helper starts after the launcher has ended.
    Nothing of the directory is deleted while they can still use it, and a later launch
    removes it once they are gone."""

    def app(self):
        data = self.scratch / "data"
        data.mkdir()
        (data / "table.txt").write_text("used by the helper later\n")
        shutil.copyfile(TOOLS / "holder.exe", data / "holder.exe")
        return build_exe(self.scratch / "app.exe", directory=data)

    def wait_for_text(self, path):
        self.assertTrue(wait_for(lambda: path.exists() and path.read_text()), path)

    def test_a_helper_that_breaks_away_from_the_jobs_keeps_its_files(self):
        exe = self.app()
        go, done = self.scratch / "go", self.scratch / "done"
        helper = f'holder.exe;b;-when 0 "{windows_path(go)}" "{{UNPACK}}\\table.txt" "{windows_path(done)}" -'
        result = run(exe, env={"PROBE_START": helper, "PROBE_EXIT": "5"}, temp=self.temp)
        self.assertEqual(result.code, 5, result)
        self.assertEqual(result.stderr, b"")
        self.assertNotIn("start_failed", result.json())
        self.assertEqual(len(self.unpack_dirs()), 1, "left whole while the helper runs from it")
        go.write_text("")
        self.wait_for_text(done)
        self.assertEqual(done.read_text(), "exists", "the helper's files were deleted under it")
        self.assertTrue(swept_by_a_later_launch(self, exe), "swept by a later launch")

    def test_a_process_a_helper_starts_after_the_launcher_ended_keeps_its_files(self):
        # The application's helper has none of the run's handles; the launcher gives it a
        # hold of its own as the run ends. Its own process, started with handle inheritance
        # once the launcher is gone, holds the directory through it after the helper ends.
        exe = self.app()
        start, go = self.scratch / "start", self.scratch / "go"
        ready, done = self.scratch / "ready", self.scratch / "done"
        helper = (f'holder.exe;0;-relay "{windows_path(start)}" "{windows_path(go)}" "{{UNPACK}}\\table.txt" '
                  f'"{windows_path(done)}" "{windows_path(ready)}"')
        result = run(exe, env={"PROBE_START": helper, "PROBE_EXIT": "5"}, temp=self.temp)
        self.assertEqual(result.code, 5, result)
        self.assertNotIn("start_failed", result.json())
        start.write_text("")
        self.wait_for_text(ready)  # the helper has handed on and ended
        # A later launch, which sweeps beside its application: one that runs for a while,
        # so that its sweep gets to the directory (were the sweep not to get there, the
        # test could only pass wrongly, never fail wrongly).
        self.assertEqual(run(exe, env={"PROBE_SLEEP_MS": "2000"}, temp=self.temp).code, 0)
        self.assertEqual(len(self.unpack_dirs()), 1, "kept while the helper's process holds it")
        go.write_text("")
        self.wait_for_text(done)
        self.assertEqual(done.read_text(), "exists", "the files were deleted under the helper's process")
        self.assertTrue(swept_by_a_later_launch(self, exe), "swept by a later launch")


class HeldOpenFile(LauncherTest):
    def test_deletion_is_retried_then_given_up_silently(self):
        # Held by a process that is not the run's (it left the run's job, as a scanner or
        # an indexer is not in it either), for as long as the test wants.
        data = self.scratch / "data"
        data.mkdir()
        (data / "held.txt").write_text("held open by another process\n")
        exe = build_exe(self.scratch / "app.exe", directory=data)
        let_go = self.scratch / "let-go"
        env = {"PROBE_HOLD": "held.txt;" + windows_path(TOOLS / "holder.exe"), "PROBE_HOLD_OUTSIDE": "1",
               "PROBE_HOLD_UNTIL": windows_path(let_go), "PROBE_EXIT": "5"}
        result = run(exe, env=env, temp=self.temp)
        self.assertEqual(result.code, 5, "the exit code is the child's, whatever the cleanup met")
        self.assertEqual(result.stderr, b"", "giving up is silent")
        self.assertEqual(len(result.stdout.splitlines()), 1)
        left = self.unpack_dirs()
        self.assertEqual(len(left), 1, "the directory with the held file stays behind")
        self.assertTrue((self.temp / left[0] / "held.txt").exists())
        let_go.touch()
        self.assertTrue(swept_by_a_later_launch(self, exe), "swept once the holder lets go")


if __name__ == "__main__":
    unittest.main()
