#!/usr/bin/env python3
"""The benchmark: unpack speed against the decoder's own floor, start-up against a bare
two-process program, the launcher's memory, the stub's size, and writing an executable
from a ready block against copying the block. Prints one table and
writes it to bench/RESULTS.md. Run through `make bench` (which keeps a wineserver up)."""

import ctypes
import datetime
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
WORK = BUILD / "bench"
PACK = BUILD / "bin" / "onefile-pack"
NULL_APP = BUILD / "win" / "bench" / "null_app.dll"
TWO_PROCESS = BUILD / "win" / "bench" / "two_process.exe"
LEVEL, WINDOW_LOG = 6, 27
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "11"))
PACK_ROUNDS = int(os.environ.get("BENCH_PACK_ROUNDS", "3"))

WINE = next((p for p in ["/usr/bin/wine64", "/usr/lib/wine/wine64"] if Path(p).exists()), "wine64")
WINE_ENV = dict(os.environ, WINEPREFIX=str(BUILD / "wineprefix"), WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=")


def sh(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, **kwargs)


def timed(args, env=None):
    start = time.perf_counter()
    subprocess.run([str(a) for a in args], env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def alternate(a, b, rounds, warm_up=2):
    """Runs a and b in turn, in the order a b, b a, a b, ... so that neither always runs
    right after the other; returns their times and the median of the per-round ratios."""
    ta, tb = [], []
    for _ in range(warm_up):  # page cache, wineserver, prefix
        a(), b()
    for i in range(rounds):
        if i % 2 == 0:
            ta.append(a())
            tb.append(b())
        else:
            tb.append(b())
            ta.append(a())
    return ta, tb, statistics.median(x / y for x, y in zip(ta, tb))


def peak_rss_kib(args):
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *map(str, args)], env=WINE_ENV, check=True,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def frame_of(block):
    zstd = ctypes.CDLL("libzstd.so.1")
    zstd.ZSTD_findFrameCompressedSize.restype = ctypes.c_size_t
    zstd.ZSTD_findFrameCompressedSize.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    size = zstd.ZSTD_findFrameCompressedSize(block[3:], len(block) - 3)
    assert size < len(block), "no frame found"
    return block[3:3 + size]


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    memory = next(int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemTotal"))
    wine = subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip()
    return f"{os.cpu_count()} cores, {cpu}, {memory / 2**20:.0f} GiB, {wine}"


def crowd_temp_folder(count):
    """Fills the prefix's temporary folder with `count` unrelated entries, half folders,
    half files, some named like the launcher's but not of its form."""
    temp = BUILD / "wineprefix" / "drive_c" / "users" / os.environ.get("USER", "root") / "AppData" / "Local" / "Temp"
    temp.mkdir(parents=True, exist_ok=True)
    made = []
    for i in range(count):
        entry = temp / (f"onefile_not_{i}" if i % 10 == 0 else f"unrelated-{i}")
        if i % 2:
            entry.mkdir(exist_ok=True)
        else:
            entry.write_bytes(b"x")
        made.append(entry)
    return made


def main():
    WORK.mkdir(parents=True, exist_ok=True)
    ref = WORK / "reference-app"
    complete = WORK / "reference-app.complete"
    if not complete.exists():
        print("generating the reference application ...", file=sys.stderr)
        sh(sys.executable, ROOT / "bench" / "make_reference_app.py", ref)
        complete.write_text("")
    options = ["--window-log", WINDOW_LOG, "--level", LEVEL]
    app, block_file, frame_file = WORK / "reference.exe", WORK / "reference.block", WORK / "reference.zst"
    sh(PACK, "pack", "--main", NULL_APP, "--dir", ref, "-o", block_file, *options, stdout=subprocess.DEVNULL)
    sh(PACK, "build", "--block", block_file, "-o", app, stdout=subprocess.DEVNULL)
    block = block_file.read_bytes()
    frame_file.write_bytes(frame_of(block))
    listing = subprocess.run([PACK, "list", app], capture_output=True, text=True, check=True).stdout
    summary = listing.strip().splitlines()[-1]

    tiny = WORK / "tiny.exe"
    sh(PACK, "build", "--main", NULL_APP, "-o", tiny, stdout=subprocess.DEVNULL)
    empty = WORK / "empty.block"
    empty.write_bytes(b"")
    stub = WORK / "stub.exe"
    sh(PACK, "build", "--block", empty, "-o", stub, stdout=subprocess.DEVNULL)

    out = WORK / "floor.out"
    unpack_app, unpack_floor, unpack_ratio = alternate(
        lambda: timed([WINE, app], WINE_ENV),
        lambda: timed(["zstd", "-d", "-q", "-f", frame_file, "-o", out]), ROUNDS)
    out.unlink(missing_ok=True)
    start_app, start_floor, start_ratio = alternate(
        lambda: timed([WINE, tiny], WINE_ENV), lambda: timed([WINE, TWO_PROCESS], WINE_ENV), ROUNDS * 2)
    # The same with 2000 unrelated entries in the temporary folder, which every start looks
    # through for the directories of dead runs.
    crowd = crowd_temp_folder(2000)
    try:
        crowd_app, crowd_floor, crowd_ratio = alternate(
            lambda: timed([WINE, tiny], WINE_ENV), lambda: timed([WINE, TWO_PROCESS], WINE_ENV), ROUNDS * 2)
    finally:
        for entry in crowd:
            (entry.rmdir if entry.is_dir() else entry.unlink)()

    # Packing against zstd's own tool on two threads, compressing the very stream the block
    # holds with the same level and window.
    stream_file, floor_frame = WORK / "reference.stream", WORK / "reference.T2.zst"
    sh("zstd", "-d", "-q", "-f", frame_file, "-o", stream_file)
    pack_block = WORK / "reference.again.block"
    pack_app, pack_floor, pack_ratio = alternate(
        lambda: timed([PACK, "pack", "--main", NULL_APP, "--dir", ref, "-o", pack_block, *options]),
        lambda: timed(["zstd", "-q", "-f", "-T2", f"-{LEVEL}", f"--zstd=wlog={WINDOW_LOG}", stream_file,
                       "-o", floor_frame]), PACK_ROUNDS, warm_up=1)
    assert pack_block.read_bytes() == block, "packing is not reproducible"
    floor_size = floor_frame.stat().st_size
    for f in (stream_file, floor_frame, pack_block):
        f.unlink()

    copy = WORK / "copy.block"
    built = WORK / "built.exe"
    build_times, copy_times, build_ratio = alternate(
        lambda: timed([PACK, "build", "--block", block_file, "-o", built]),
        lambda: timed(["cp", block_file, copy]), ROUNDS)
    copy.unlink(missing_ok=True)

    peak = peak_rss_kib([WINE, app]) * 1024
    baseline = peak_rss_kib([WINE, TWO_PROCESS]) * 1024
    decoder = (1 << WINDOW_LOG) + 131072 + 64
    own = peak - baseline - decoder - len(block)
    stub_size = stub.stat().st_size

    ms = lambda values: f"{statistics.median(values) * 1000:.0f} ms"
    mib = lambda n: f"{n / 2**20:.1f} MiB"
    rows = [
        ("Unpack, end to end", f"{ms(unpack_app)} vs {ms(unpack_floor)} (`zstd -d`, same frame)",
         f"{unpack_ratio:.2f}x", "<= 1.25x"),
        ("Start-up, tiny application", f"{ms(start_app)} vs {ms(start_floor)} (two-process floor)",
         f"{start_ratio:.2f}x", "<= 1.3x"),
        ("Start-up, tiny application, 2000 entries in the temp folder",
         f"{ms(crowd_app)} vs {ms(crowd_floor)} (two-process floor)", f"{crowd_ratio:.2f}x",
         f"<= {start_ratio + 0.05:.2f}x (+0.05)"),
        ("Memory above decoder and block", f"peak {mib(peak)} - Wine's own {mib(baseline)} - decoder "
         f"{mib(decoder)} - block {mib(len(block))}", mib(own), "<= 4 MiB"),
        ("Stub size (no payload)", f"{stub_size} bytes", f"{stub_size / 1024:.0f} KiB", "<= 256 KiB"),
        ("Pack time", f"{ms(pack_app)} vs {ms(pack_floor)} (`zstd -T2`, same stream, level and window); "
         f"block {len(block)} vs frame {floor_size} bytes", f"{pack_ratio:.2f}x", "report"),
        ("Build from a ready block", f"{ms(build_times)} vs {ms(copy_times)} (`cp` of the block)",
         f"{build_ratio:.2f}x", "about 1x"),
    ]
    table = ["| measure | detail | result | target |", "|---|---|---|---|"]
    table += [f"| {a} | {b} | {c} | {d} |" for a, b, c, d in rows]
    header = [
        "# Benchmark results",
        "",
        f"Run {datetime.date.today().isoformat()} on {machine()}.",
        f"Reference application: {summary}; block {len(block)} bytes (level {LEVEL}, window 2^{WINDOW_LOG});",
        f"medians of {ROUNDS} alternating rounds ({ROUNDS * 2} for start-up, {PACK_ROUNDS} for packing) "
        "after two warm-up rounds (one for packing);",
        "start-up times under Wine are bimodal (about 20 or 70 ms for the same program), so that ratio moves between runs.",
        "",
    ]
    text = "\n".join(header + table) + "\n"
    print(text)
    (ROOT / "bench" / "RESULTS.md").write_text(text)


if __name__ == "__main__":
    main()
