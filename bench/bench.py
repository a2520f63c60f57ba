#!/usr/bin/env python3
"""The benchmark: unpack speed against the decoder's own floor, start-up against a bare
two-process program, three programs (FFmpeg, Node.js, a 5 000-file tree) packed by us and
by caxa and started every way (bench/programs.py), the launcher's memory, the stub's size,
and writing an executable from a ready block against copying the block. Prints the tables
and, when every group ran, writes them to bench/RESULTS.md. Run through `make bench` (which
keeps a wineserver up).

BENCH_ROWS="ffmpeg tree" runs only those groups of rows (of: unpack startup instances memory stub
pack defaultpack frames build ffmpeg node tree mix); BENCH_ROUNDS, BENCH_PACK_ROUNDS, BENCH_APP_ROUNDS and
BENCH_APP_PACK_ROUNDS set the rounds."""

import ctypes
import datetime
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import programs  # noqa: E402
from common import (EXIT_AT_ONCE, INSTANCES_APP, NULL_APP, PACK, ROOT, TWO_PROCESS, WINE, WINE_ENV,  # noqa: E402
                    WORK, alternate, alternate_all, ms, sh, timed, wine_folder)

LEVEL, WINDOW_LOG = 6, 27
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "11"))
PACK_ROUNDS = int(os.environ.get("BENCH_PACK_ROUNDS", "3"))
APP_ROUNDS = int(os.environ.get("BENCH_APP_ROUNDS", "5"))
APP_PACK_ROUNDS = int(os.environ.get("BENCH_APP_PACK_ROUNDS", "2"))
GROUPS = ["unpack", "startup", "instances", "memory", "stub", "pack", "defaultpack", "frames", "build", "ffmpeg",
          "node", "tree", "mix"]
PROGRAM_GROUPS = ["ffmpeg", "node", "tree", "mix"]


def peak_rss_kib(args):
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *map(str, args)], env=WINE_ENV, check=True,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def frame_of(block):
    """The block's frames (one, or several and their table, which `zstd -d` passes over)."""
    zstd = ctypes.CDLL("libzstd.so.1")
    zstd.ZSTD_findFrameCompressedSize.restype = ctypes.c_size_t
    zstd.ZSTD_findFrameCompressedSize.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    end = 3
    while end < len(block) - 8 and block[end] != 0:
        size = zstd.ZSTD_findFrameCompressedSize(block[end:], len(block) - 8 - end)
        assert size < len(block), "no frame found"
        end += size
    return block[3:end]


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    memory = next(int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemTotal"))
    wine = subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip()
    return f"{os.cpu_count()} cores, {cpu}, {memory / 2**20:.0f} GiB, {wine}"


def crowd_temp_folder(count):
    """Fills the prefix's temporary folder with `count` unrelated entries, half folders,
    half files, some named like the launcher's but not of its form."""
    temp = wine_folder("TEMP")
    assert temp.is_dir(), temp
    made = []
    for i in range(count):
        entry = temp / (f"onefile_not_{i}" if i % 10 == 0 else f"unrelated-{i}")
        if i % 2:
            entry.mkdir(exist_ok=True)
        else:
            entry.write_bytes(b"x")
        made.append(entry)
    return made


def tiny_cached_start(per_run, rounds):
    """The tiny application started from a cache under {CACHE_DIR} against the same
    application unpacked per run, alternating (the warm-up rounds write the cache): a
    cached start must cost no more than a per-run one. Returns both times and the ratio."""
    cached = WORK / "tiny-cached.exe"
    sh(PACK, "build", "--main", NULL_APP, "-o", cached, "--company", programs.COMPANY, "--product", "Tiny",
       "--unpack-template", "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}", stdout=subprocess.DEVNULL)
    root = wine_folder("LOCALAPPDATA") / programs.COMPANY / "Tiny"
    shutil.rmtree(root, ignore_errors=True)
    try:
        return alternate(lambda: timed([WINE, cached], WINE_ENV), lambda: timed([WINE, per_run], WINE_ENV), rounds)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def windowed_copy(exe, out):
    """exe as a GUI-subsystem program, as `build --windowed` makes one: the header's
    Subsystem field set to 2 and the PE checksum recomputed."""
    data = bytearray(Path(exe).read_bytes())
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    struct.pack_into("<H", data, optional + 68, 2)
    struct.pack_into("<I", data, optional + 64, 0)
    total = 0
    for (word,) in struct.iter_unpack("<H", data + b"\0" * (len(data) % 2)):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into("<I", data, optional + 64, (total & 0xFFFF) + len(data))
    Path(out).write_bytes(bytes(data))
    return Path(out)


def default_pack(rounds):
    """FFmpeg packed with the default options against zstd's own tool on the same program
    (`zstd -T0 -9 --long=27`, the speed a release engineer knows), and the default's
    executable against one packed with `--level 19`. Returns table rows."""
    app_dir = programs.fetched("ffmpeg")
    program = app_dir / "ffmpeg.exe"
    default_exe, slow_exe, frame = WORK / "pack-default.exe", WORK / "pack-level19.exe", WORK / "pack-floor.zst"
    build = [PACK, "build", "--run", "ffmpeg.exe", "--dir", app_dir, "--quiet"]
    pack_t, floor_t, ratio = alternate(
        lambda: timed([*build, "-o", default_exe]),
        lambda: timed(["zstd", "-q", "-f", "-T0", "-9", "--long=27", program, "-o", frame]), rounds, warm_up=1)
    slow_t = timed([*build, "--level", "19", "-o", slow_exe])
    size, slow_size = default_exe.stat().st_size, slow_exe.stat().st_size
    rows = [
        ("Default pack, FFmpeg", f"{ms(pack_t)} vs {ms(floor_t)} (`zstd -T0 -9 --long=27` of ffmpeg.exe, "
         f"{frame.stat().st_size} bytes)", f"{ratio:.2f}x", "<= 1.5x"),
        ("Default pack size, FFmpeg", f"{size} vs {slow_size} bytes (`--level 19`, packed in {slow_t:.1f} s)",
         f"{size / slow_size:.3f}x", "<= 1.15x"),
    ]
    for f in (default_exe, slow_exe, frame):
        f.unlink()
    return rows


def chosen_groups():
    named = os.environ.get("BENCH_ROWS", "").split()
    unknown = [g for g in named if g not in GROUPS]
    if unknown:
        sys.exit(f"bench: BENCH_ROWS names {' '.join(unknown)}; the groups are {' '.join(GROUPS)}")
    return [g for g in GROUPS if g in named] if named else GROUPS


def first_start_rows(ref, rounds):
    """A first start of the reference application, per run and into an empty cache, with the
    default block (independent frames, decoded on every core) against a block of the same
    files in one frame (--frames one): both at the builder's default level."""
    one_block, split_block = WORK / "reference-one.block", WORK / "reference-split.block"
    sh(PACK, "pack", "--main", NULL_APP, "--dir", ref, "-o", one_block, "--frames", "one", stdout=subprocess.DEVNULL)
    sh(PACK, "pack", "--main", NULL_APP, "--dir", ref, "-o", split_block, stdout=subprocess.DEVNULL)
    verified = subprocess.run([PACK, "verify", split_block], capture_output=True, text=True, check=True).stdout
    frames = verified.rsplit("; ", 1)[-1].strip() if "independent frames" in verified else "one frame"
    cached_template = "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}"
    exes = {}
    for form, block_file in (("split", split_block), ("one", one_block)):
        for how in ("per run", "cached"):
            exe = WORK / f"first-start-{form}-{how.replace(' ', '-')}.exe"
            extra = ["--company", programs.COMPANY, "--product", f"FirstStart{form}",
                     "--unpack-template", cached_template] if how == "cached" else []
            sh(PACK, "build", "--block", block_file, "-o", exe, *extra, stdout=subprocess.DEVNULL)
            exes[form, how] = exe
    cache_root = wine_folder("LOCALAPPDATA") / programs.COMPANY

    def first_start(exe, cached):
        if cached:  # an empty cache: every round is a first start that fills it
            for form in ("split", "one"):
                shutil.rmtree(cache_root / f"FirstStart{form}", ignore_errors=True)
        return timed([WINE, exe], WINE_ENV)

    rows = []
    try:
        for how in ("per run", "cached"):
            split_t, one_t, ratio = alternate(lambda: first_start(exes["split", how], how == "cached"),
                                              lambda: first_start(exes["one", how], how == "cached"), rounds)
            rows.append((f"First start, {how}, independent frames vs one frame",
                         f"{ms(split_t)} vs {ms(one_t)}; {frames} ({split_block.stat().st_size} bytes) vs one "
                         f"({one_block.stat().st_size} bytes), {os.cpu_count()} cores",
                         f"{ratio:.2f}x", "report"))
    finally:
        for form in ("split", "one"):
            shutil.rmtree(cache_root / f"FirstStart{form}", ignore_errors=True)
    return rows


def reference_app():
    """The reference application's folder (generated once)."""
    ref = WORK / "reference-app"
    complete = WORK / "reference-app.complete"
    if not complete.exists():
        print("generating the reference application ...", file=sys.stderr)
        sh(sys.executable, ROOT / "bench" / "make_reference_app.py", ref)
        complete.write_text("")
    return ref


def reference_block():
    """The reference application's block, its frame and its executable (made once)."""
    ref = reference_app()
    app, block_file, frame_file = WORK / "reference.exe", WORK / "reference.block", WORK / "reference.zst"
    sh(PACK, "pack", "--main", NULL_APP, "--dir", ref, "-o", block_file, *PACK_OPTIONS, stdout=subprocess.DEVNULL)
    sh(PACK, "build", "--block", block_file, "-o", app, stdout=subprocess.DEVNULL)
    block = block_file.read_bytes()
    frame_file.write_bytes(frame_of(block))
    listing = subprocess.run([PACK, "list", app], capture_output=True, text=True, check=True).stdout
    return ref, app, block_file, block, frame_file, listing.strip().splitlines()[-1]


PACK_OPTIONS = ["--window-log", WINDOW_LOG, "--level", LEVEL]


INSTANCES, INSTANCES_PAYLOAD = 4, 50_000_000


def instances_rows(rounds):
    """A `--main` application of about 50 MB (the reference application's first files)
    that starts INSTANCES instances of its own executable at once and waits for them, the
    same application starting none, and the do-nothing starter starting INSTANCES copies of
    a program that returns at once, and none, all alternating. What the instances cost
    (the application with them less without) against what the copies cost (the starter
    with them less without), per round."""
    data = WORK / "instances-app"
    if not (WORK / "instances-app.complete").exists():
        shutil.rmtree(data, ignore_errors=True)
        total = 0
        for path in sorted(p for p in reference_app().rglob("*") if p.is_file()):
            if total >= INSTANCES_PAYLOAD:
                break
            target = data / path.relative_to(WORK / "reference-app")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, target)
            total += path.stat().st_size
        (WORK / "instances-app.complete").write_text("")
    total = sum(p.stat().st_size for p in data.rglob("*") if p.is_file())
    exe = WORK / "instances.exe"
    sh(PACK, "build", "--main", INSTANCES_APP, "--dir", data, "-o", exe, stdout=subprocess.DEVNULL)
    count = str(INSTANCES)
    with_app, alone, with_copies, starter = alternate_all([
        lambda: timed([WINE, exe, count], WINE_ENV), lambda: timed([WINE, exe, "0"], WINE_ENV),
        lambda: timed([WINE, TWO_PROCESS, "--start-copies", count, EXIT_AT_ONCE], WINE_ENV),
        lambda: timed([WINE, TWO_PROCESS, "--start-copies", "0", EXIT_AT_ONCE], WINE_ENV)], rounds)
    cost = [a - b for a, b in zip(with_app, alone)]
    floor = [c - d for c, d in zip(with_copies, starter)]
    ratio = statistics.median(c / f for c, f in zip(cost, floor))
    whole = statistics.median(a / b for a, b in zip(with_app, alone))
    return [
        (f"{INSTANCES} instances of a `--main` application's own executable",
         f"{ms(cost)} ({ms(with_app)} with them - {ms(alone)} without) vs {ms(floor)} ({INSTANCES} do-nothing "
         f"copies: {ms(with_copies)} - {ms(starter)}); {total / 1e6:.0f} MB in the payload, "
         f"{exe.stat().st_size / 1e6:.0f} MB executable", f"{ratio:.2f}x", "<= 2x"),
        (f"The application with {INSTANCES} instances vs alone", f"{ms(with_app)} vs {ms(alone)}", f"{whole:.2f}x",
         "report"),
    ]


def start_up_rows():
    tiny = WORK / "tiny.exe"
    sh(PACK, "build", "--main", NULL_APP, "-o", tiny, stdout=subprocess.DEVNULL)
    tiny_windowed = WORK / "tiny-windowed.exe"
    sh(PACK, "build", "--main", NULL_APP, "-o", tiny_windowed, "--windowed", stdout=subprocess.DEVNULL)
    floor_windowed = windowed_copy(TWO_PROCESS, WORK / "two_process_windowed.exe")
    start_app, start_floor, start_ratio = alternate(
        lambda: timed([WINE, tiny], WINE_ENV), lambda: timed([WINE, TWO_PROCESS], WINE_ENV), ROUNDS * 2)
    cached_tiny, per_run_tiny, cached_tiny_ratio = tiny_cached_start(tiny, ROUNDS * 2)
    # Both as windowed programs: the launcher's parent then also starts a thread with a
    # hidden window (user32 loaded there) to hear of log-off and shut-down.
    windowed_app, windowed_floor, windowed_ratio = alternate(
        lambda: timed([WINE, tiny_windowed], WINE_ENV), lambda: timed([WINE, floor_windowed], WINE_ENV),
        ROUNDS * 2)
    # The same with 2000 unrelated entries in the temporary folder, which every start looks
    # through for the directories of dead runs.
    crowd = crowd_temp_folder(2000)
    try:
        crowd_app, crowd_floor, crowd_ratio = alternate(
            lambda: timed([WINE, tiny], WINE_ENV), lambda: timed([WINE, TWO_PROCESS], WINE_ENV), ROUNDS * 2)
    finally:
        for entry in crowd:
            (entry.rmdir if entry.is_dir() else entry.unlink)()
    return [
        ("Start-up, tiny application", f"{ms(start_app)} vs {ms(start_floor)} (two-process floor)",
         f"{start_ratio:.2f}x", "<= 1.3x"),
        ("Start-up, tiny application, cached vs per run",
         f"{ms(cached_tiny)} vs {ms(per_run_tiny)} (per-run unpacking; cache under {{CACHE_DIR}})",
         f"{cached_tiny_ratio:.2f}x", "<= 1.1x"),
        ("Start-up, tiny application, 2000 entries in the temp folder",
         f"{ms(crowd_app)} vs {ms(crowd_floor)} (two-process floor)", f"{crowd_ratio:.2f}x",
         f"<= {start_ratio + 0.05:.2f}x (+0.05)"),
        ("Start-up, tiny windowed application",
         f"{ms(windowed_app)} vs {ms(windowed_floor)} (windowed two-process floor)", f"{windowed_ratio:.2f}x",
         "<= 1.15x"),
    ]


def main():
    WORK.mkdir(parents=True, exist_ok=True)
    groups = chosen_groups()
    mib = lambda n: f"{n / 2**20:.1f} MiB"
    rows, notes, program_table = [], [], []
    if {"unpack", "memory", "pack", "build", "frames"} & set(groups):
        ref, app, block_file, block, frame_file, summary = reference_block()
        notes.append(f"Reference application: {summary}; block {len(block)} bytes (level {LEVEL}, window "
                     f"2^{WINDOW_LOG}).")

    if "unpack" in groups:
        out = WORK / "floor.out"
        unpack_app, unpack_floor, unpack_ratio = alternate(
            lambda: timed([WINE, app], WINE_ENV),
            lambda: timed(["zstd", "-d", "-q", "-f", frame_file, "-o", out]), ROUNDS)
        out.unlink(missing_ok=True)
        rows.append(("Unpack, end to end", f"{ms(unpack_app)} vs {ms(unpack_floor)} (`zstd -d`, same frame)",
                     f"{unpack_ratio:.2f}x", "<= 1.25x"))
    if "startup" in groups:
        rows += start_up_rows()
    if "instances" in groups:
        rows += instances_rows(ROUNDS)

    chosen_programs = [g for g in PROGRAM_GROUPS if g in groups]
    if chosen_programs:
        program_table, program_rows = programs.compare(chosen_programs, APP_ROUNDS, APP_PACK_ROUNDS)
        rows += program_rows

    if "memory" in groups:
        peak = peak_rss_kib([WINE, app]) * 1024
        baseline = peak_rss_kib([WINE, TWO_PROCESS]) * 1024
        decoder = (1 << WINDOW_LOG) + 131072 + 64
        own = peak - baseline - decoder - len(block)
        rows.append(("Memory above decoder and block", f"peak {mib(peak)} - Wine's own {mib(baseline)} - decoder "
                     f"{mib(decoder)} - block {mib(len(block))}", mib(own), "<= 4 MiB"))

    if "stub" in groups:
        empty = WORK / "empty.block"
        empty.write_bytes(b"")
        stub = WORK / "stub.exe"
        sh(PACK, "build", "--block", empty, "-o", stub, stdout=subprocess.DEVNULL)
        stub_size = stub.stat().st_size
        rows.append(("Stub size (no payload)", f"{stub_size} bytes", f"{stub_size / 1024:.0f} KiB", "<= 256 KiB"))

    if "pack" in groups:
        # Packing against zstd's own tool on two threads, compressing the very stream the
        # block holds with the same level and window.
        stream_file, floor_frame = WORK / "reference.stream", WORK / "reference.T2.zst"
        sh("zstd", "-d", "-q", "-f", frame_file, "-o", stream_file)
        pack_block = WORK / "reference.again.block"
        pack_app, pack_floor, pack_ratio = alternate(
            lambda: timed([PACK, "pack", "--main", NULL_APP, "--dir", ref, "-o", pack_block, *PACK_OPTIONS]),
            lambda: timed(["zstd", "-q", "-f", "-T2", f"-{LEVEL}", f"--zstd=wlog={WINDOW_LOG}", stream_file,
                           "-o", floor_frame]), PACK_ROUNDS, warm_up=1)
        assert pack_block.read_bytes() == block, "packing is not reproducible"
        floor_size = floor_frame.stat().st_size
        for f in (stream_file, floor_frame, pack_block):
            f.unlink()
        rows.append(("Pack time", f"{ms(pack_app)} vs {ms(pack_floor)} (`zstd -T2`, same stream, level and window); "
                     f"block {len(block)} vs frame {floor_size} bytes", f"{pack_ratio:.2f}x", "report"))

    if "defaultpack" in groups:
        rows += default_pack(PACK_ROUNDS)

    if "frames" in groups:
        rows += first_start_rows(ref, ROUNDS)

    if "build" in groups:
        copy = WORK / "copy.block"
        built = WORK / "built.exe"
        build_times, copy_times, build_ratio = alternate(
            lambda: timed([PACK, "build", "--block", block_file, "-o", built]),
            lambda: timed(["cp", block_file, copy]), ROUNDS)
        copy.unlink(missing_ok=True)
        rows.append(("Build from a ready block", f"{ms(build_times)} vs {ms(copy_times)} (`cp` of the block)",
                     f"{build_ratio:.2f}x", "about 1x"))

    table = ["| measure | detail | result | target |", "|---|---|---|---|"]
    table += [f"| {a} | {b} | {c} | {d} |" for a, b, c, d in rows]
    header = [
        "# Benchmark results",
        "",
        f"Run {datetime.date.today().isoformat()} on {machine()}; load average before the run "
        f"{os.getloadavg()[0]:.1f} (other work on the machine moves every figure).",
        *notes,
        f"Medians of {ROUNDS} alternating rounds ({ROUNDS * 2} for start-up, {PACK_ROUNDS} for packing) after two "
        "warm-up rounds (one for packing); start-up times under Wine are bimodal (about 20 or 70 ms for the same "
        "program), so those ratios move between runs.",
    ]
    if program_table:
        header += [
            f"Programs: medians of {APP_ROUNDS} alternating rounds of all nine ways after one warm-up round, "
            f"{APP_PACK_ROUNDS} rounds of packing (the builder's default level); ratios are medians of the per-round ratios, lowest and highest in "
            "brackets. Ours packs in run mode (`build --run`), cached under `{CACHE_DIR}\\{COMPANY}\\{PRODUCT}`; "
            f"caxa is {programs.caxa.PACKAGE}@{programs.caxa.VERSION}'s Windows stub with a gzipped tar (GNU tar, "
            "gzip's default level) and its footer. FFmpeg encodes a one-second clip to H.264 and AAC (every way "
            "writes the same bytes), Node.js runs a 6-line script on a 20 000-word text, the tree's program "
            "returns at once.",
            "",
            *program_table,
        ]
    text = "\n".join(header + [""] + table) + "\n"
    print(text)
    if groups == GROUPS:
        (ROOT / "bench" / "RESULTS.md").write_text(text)
    else:
        print(f"(only {' '.join(groups)}: bench/RESULTS.md left as it was)", file=sys.stderr)


if __name__ == "__main__":
    main()
