"""Nothing left behind: a parent ended the hard way takes its child with it, and the next
launch removes the directories of dead runs, never one that a live run or a helper that
the application left running still uses."""

import os
import shutil
import threading
import unittest

from harness import PROBE_DLL, TOOLS, LauncherTest, build_exe, run, wait_for, windows_path

# Directory names of the launcher's exact form, for runs whose process ids no process
# here has (Wine's ids are small multiples of four).
DEAD = "onefile_4000000001_123456_AAAAAAAAAAA"
DEAD_TOO = "onefile_4000000002_654321_Bb-_0123456"


def swept(exe, test, name=None):
    """Whether a launch, tried again until the dead run's last process is gone (its end is
    not seen from here), removes its directory (`name`, else every one)."""
    def launch_and_look():
        test.assertEqual(run(exe, temp=test.temp).code, 0)
        left = [p.name for p in test.temp.iterdir()]
        return name not in left if name else not test.unpack_dirs()
    return wait_for(launch_and_look)


class ParentEndedTheHardWay(LauncherTest):
    def test_the_child_ends_with_its_parent_and_the_next_launch_removes_the_directory(self):
        exe = build_exe(self.scratch / "app.exe")
        done = self.scratch / "child-finished"
        env = {"PROBE_END_PARENT": "1", "PROBE_SLEEP_MS": "4000", "PROBE_DONE_FILE": windows_path(done)}
        result = run(exe, env=env, temp=self.temp)
        self.assertEqual(result.code, 1, result)  # the parent's end, from TerminateProcess
        self.assertEqual(len(self.unpack_dirs()), 1, "a parent killed cannot clean up")
        # Swept only once the child is gone: had it outlived its parent, it would have
        # written its file by then.
        self.assertTrue(swept(exe, self))
        self.assertFalse(done.exists(), "the child outlived its parent")

    def test_a_helper_left_running_keeps_its_directory_until_it_ends(self):
        data = self.scratch / "data"
        data.mkdir()
        shutil.copy(TOOLS / "holder.exe", data / "holder.exe")
        (data / "held.txt").write_text("held\n")
        exe = build_exe(self.scratch / "app.exe", directory=data)
        helper_done, let_go = self.scratch / "helper-finished", self.scratch / "let-go"
        env = {"PROBE_HELPER": f"holder.exe;held.txt;{windows_path(let_go)};{windows_path(helper_done)}",
               "PROBE_END_PARENT": "1", "PROBE_SLEEP_MS": "20000"}
        self.assertEqual(run(exe, env=env, temp=self.temp).code, 1)
        [dead] = self.unpack_dirs()
        files = sorted(p.name for p in (self.temp / dead).iterdir())
        self.assertEqual(files, ["held.txt", "holder.exe", "probe.dll"])

        # The helper still runs: a launch now leaves that directory whole.
        self.assertEqual(run(exe, temp=self.temp).code, 0)
        self.assertEqual(self.unpack_dirs(), [dead])
        self.assertEqual(sorted(p.name for p in (self.temp / dead).iterdir()), files)

        let_go.touch()
        self.assertTrue(wait_for(helper_done.exists), "the helper was ended with the launcher's child")
        # The helper writes its file just before it ends; until its process is gone, its
        # handle still shows the directory in use.
        self.assertTrue(swept(exe, self))


class Sweep(LauncherTest):
    def test_a_live_run_beside_a_new_one_is_never_touched(self):
        exe = build_exe(self.scratch / "app.exe")
        first = {}
        ready, go = self.scratch / "ready", self.scratch / "go"
        runner = threading.Thread(target=lambda: first.update(
            result=run(exe, env={"PROBE_READY_FILE": windows_path(ready), "PROBE_GO_FILE": windows_path(go),
                                 "PROBE_READ": "probe.dll"}, temp=self.temp)))
        runner.start()
        try:
            self.assertTrue(wait_for(lambda: ready.exists() or not runner.is_alive()), "the first run never ran")
            [live] = self.unpack_dirs()
            self.assertEqual(run(exe, temp=self.temp).code, 0)
            self.assertEqual(self.unpack_dirs(), [live])
            self.assertTrue((self.temp / live / "probe.dll").exists())
        finally:
            go.touch()
            runner.join()
        self.assertEqual(first["result"].code, 0, first["result"])
        self.assertEqual(self.unpack_dirs(), [])

    def test_only_dead_runs_directories_go(self):
        exe = build_exe(self.scratch / "app.exe")
        for name in (DEAD, DEAD_TOO):
            (self.temp / name / "sub").mkdir(parents=True)
            (self.temp / name / "sub" / "f.bin").write_bytes(b"x" * 1000)
        canary = self.scratch / "canary"
        canary.mkdir()
        (canary / "keep.txt").write_text("keep\n")
        os.symlink(canary, self.temp / "onefile_4000000003_123456_CCCCCCCCCCC")  # a link named like a dead run
        unrelated = ["onefile_", "onefile_abc", "onefile_4000000004_12345_AAAAAAAAAAA",
                     "onefile_4000000005_123456_AAAAAAAAAAA.old", "onefile_4000000006_123456_AAAAAAAAAA",
                     "Onefile_4000000007_123456_AAAAAAAAAAA", "other"]
        for name in unrelated:
            (self.temp / name).mkdir()
            (self.temp / name / "keep.txt").write_text("keep\n")
        (self.temp / "onefile_4000000008_123456_DDDDDDDDDDD.txt").write_text("a file\n")
        # A dead run's name, but a file rather than a directory.
        (self.temp / "onefile_4000000009_123456_EEEEEEEEEEE").write_text("a file\n")

        # The sweep runs beside the application, and a launch does not wait for it.
        self.assertTrue(swept(exe, self, DEAD) and swept(exe, self, DEAD_TOO))
        left = sorted(p.name for p in self.temp.iterdir())
        self.assertEqual(left, sorted(unrelated + ["onefile_4000000003_123456_CCCCCCCCCCC",
                                                   "onefile_4000000008_123456_DDDDDDDDDDD.txt",
                                                   "onefile_4000000009_123456_EEEEEEEEEEE"]))
        self.assertEqual(sorted(p.name for p in canary.iterdir()), ["keep.txt"])
        for name in unrelated:
            self.assertEqual((self.temp / name / "keep.txt").read_text(), "keep\n")


class CustomPerRunTemplate(LauncherTest):
    """A per-run template of the build's own names its directories freely: a dead run's is
    known by the marker the launcher wrote into it, never by its name."""

    def test_a_dead_runs_directory_is_swept_by_its_marker(self):
        template = "{TEMP}\\myapp-{PID}-{RANDOM}"
        exe = build_exe(self.scratch / "app.exe", extra=["--unpack-template", template])
        other = build_exe(self.scratch / "other.exe", extra=["--unpack-template", "{TEMP}\\other-{PID}-{RANDOM}"])
        env = {"PROBE_END_PARENT": "1", "PROBE_SLEEP_MS": "4000"}
        self.assertEqual(run(exe, env=env, temp=self.temp).code, 1)
        self.assertEqual(run(other, env=env, temp=self.temp).code, 1)
        dead = sorted(p.name for p in self.temp.iterdir())
        self.assertEqual(len(dead), 2, dead)
        [mine] = [name for name in dead if name.startswith("myapp-")]
        [theirs] = [name for name in dead if name.startswith("other-")]
        self.assertTrue((self.temp / mine / ".onefile-run").is_file())
        # Named like one, but not marked: never the launcher's to remove.
        (self.temp / "myapp-4000000001-AAAAAAAAAAA").mkdir()
        # A marker's name that is no marker.
        (self.temp / "myapp-4000000002-AAAAAAAAAAA" / ".onefile-run").mkdir(parents=True)

        self.assertTrue(swept(exe, self, mine), "the children have ended with their parents")
        left = sorted(p.name for p in self.temp.iterdir())
        self.assertEqual(left, sorted([theirs, "myapp-4000000001-AAAAAAAAAAA", "myapp-4000000002-AAAAAAAAAAA"]),
                         "only the dead run of this template goes")
        self.assertTrue(swept(other, self, theirs))


if __name__ == "__main__":
    unittest.main()
