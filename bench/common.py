"""What the benchmark's parts share: the paths, Wine, timed starts that say why they failed,
alternating rounds and the way ratios are shown."""

import os
import statistics
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
WORK = BUILD / "bench"
PACK = BUILD / "bin" / "onefile-pack"
BENCH_BIN = BUILD / "win" / "bench"
NULL_APP = BENCH_BIN / "null_app.dll"
INSTANCES_APP = BENCH_BIN / "instances_app.dll"
TWO_PROCESS = BENCH_BIN / "two_process.exe"
EXIT_AT_ONCE = BENCH_BIN / "exit_at_once.exe"

WINE = next((p for p in ["/usr/bin/wine64", "/usr/lib/wine/wine64"] if Path(p).exists()), "wine64")
WINE_ENV = dict(os.environ, WINEPREFIX=str(BUILD / "wineprefix"), WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=")


def sh(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, **kwargs)


class StartFailed(SystemExit):
    """A timed run that did not exit with 0: ends the benchmark with its command, exit code
    and standard error (a SystemExit, so that it is printed and `make bench` fails)."""


def timed(args, env=None):
    """Runs args once and returns its wall time. Standard output and error go to files (a
    Wine program's pipe stays open in Wine's own processes; Node.js wants a file), and a
    run that fails ends the benchmark with what it said."""
    WORK.mkdir(parents=True, exist_ok=True)
    out_path, err_path = WORK / "last-run.stdout", WORK / "last-run.stderr"
    args = [str(a) for a in args]
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        took = time.perf_counter() - start
    if done.returncode != 0:
        error = err_path.read_text(errors="replace").strip() or "(nothing)"
        raise StartFailed(f"bench: a timed run failed\n  command: {subprocess.list2cmdline(args)}\n"
                          f"  exit code: {done.returncode}\n  standard error:\n    "
                          + error.replace("\n", "\n    "))
    return took


def alternate_all(runs, rounds, warm_up=2):
    """Runs each of `runs` once a round, in their order and reversed in every other round,
    so that none always runs right after another; returns each one's times, by round."""
    times = [[] for _ in runs]
    for _ in range(warm_up):  # page cache, wineserver, prefix
        for run in runs:
            run()
    for i in range(rounds):
        order = list(range(len(runs))) if i % 2 == 0 else list(reversed(range(len(runs))))
        for k in order:
            times[k].append(runs[k]())
    return times


def ratios(ta, tb):
    """The per-round ratios of two runs of one alternate_all."""
    return [x / y for x, y in zip(ta, tb)]


def alternate(a, b, rounds, warm_up=2):
    """a and b in turn (a b, b a, a b, ...): their times and the median of the per-round ratios."""
    ta, tb = alternate_all([a, b], rounds, warm_up)
    return ta, tb, statistics.median(ratios(ta, tb))


def ms(values):
    return f"{statistics.median(values) * 1000:.0f} ms"


def ratio_with_spread(ta, tb):
    """The median of the per-round ratios and, in brackets, their lowest and highest (with
    a few rounds a middle half would be one or two values)."""
    r = sorted(ratios(ta, tb))
    return f"{statistics.median(r):.2f}x ({r[0]:.2f}-{r[-1]:.2f})"


def wine_folder(variable):
    """The Linux path of a folder that Wine's environment names (TEMP, LOCALAPPDATA): they
    lie on the prefix's drive C:, whose folder is drive_c."""
    WORK.mkdir(parents=True, exist_ok=True)
    answer = WORK / "wine-folder.txt"
    with open(answer, "wb") as out:  # a file, not a pipe: Wine's own processes may keep a pipe open
        sh(WINE, "cmd", "/c", f"echo %{variable}%", env=WINE_ENV, stdin=subprocess.DEVNULL, stdout=out)
    shown = answer.read_text(errors="replace").strip()
    assert shown[:3].upper() == "C:\\", f"{variable} is {shown!r}, not on drive C:"
    return BUILD / "wineprefix" / "drive_c" / Path(*shown[3:].split("\\"))


def windows_path(path):
    """A Linux path as Wine's drive Z: shows it; a path under the prefix's drive_c as C:."""
    path = Path(path).resolve()
    drive_c = (BUILD / "wineprefix" / "drive_c").resolve()
    if path.is_relative_to(drive_c):
        return "C:\\" + "\\".join(path.relative_to(drive_c).parts)
    return "Z:" + str(path).replace("/", "\\")
