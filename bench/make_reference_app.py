#!/usr/bin/env python3
"""Writes the benchmark's reference application, the same bytes on every run: 42 data
files, about 124 MB, one to three directories deep, a realistic mix of code-like
binaries, text and already-compressed data. The main module is given separately.

Files of one kind share most of their material, as the libraries and resources of a real
application do, so that a 2^27 window finds long matches across files."""

import random
import sys
from pathlib import Path

TOTAL = 124_000_000
SEED = 1213
KINDS = [("code", 0.50, ".dll"), ("text", 0.40, ".txt"), ("packed", 0.10, ".pak")]
FOLDERS = ["lib", "lib/plugins", "lib/plugins/codecs", "data", "data/locale/en", "share/docs"]
PER_KIND = 14


def code_pool(rng, size):
    vocabulary = [rng.randbytes(rng.randrange(2, 12)) for _ in range(3000)]
    weights = [1.0 / (i + 1) for i in range(len(vocabulary))]
    out = bytearray()
    while len(out) < size:
        out += b"".join(rng.choices(vocabulary, weights, k=2048))
        out += rng.randbytes(64)
    return bytes(out[:size])


def text_pool(rng, size):
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    words = ["".join(rng.choices(letters, k=rng.randrange(2, 11))) for _ in range(8000)]
    weights = [1.0 / (i + 1) ** 0.9 for i in range(len(words))]
    lines = []
    length = 0
    while length < size:
        line = " ".join(rng.choices(words, weights, k=12)) + ".\n"
        lines.append(line)
        length += len(line)
    return "".join(lines).encode()[:size]


def assemble(rng, pool, size, noise):
    """Slices of the pool, each followed by `noise` fresh random bytes."""
    out = bytearray()
    while len(out) < size:
        start = rng.randrange(0, len(pool) - 65536)
        out += pool[start:start + rng.randrange(4096, 65536)]
        out += rng.randbytes(noise)
    return bytes(out[:size])


def main():
    target = Path(sys.argv[1])
    rng = random.Random(SEED)
    pools = {"code": code_pool(rng, 4_000_000), "text": text_pool(rng, 3_000_000)}
    noise = {"code": 2600, "text": 1800}
    index = 0
    for kind, share, suffix in KINDS:
        for i in range(PER_KIND):
            size = int(TOTAL * share / PER_KIND)
            path = target / FOLDERS[index % len(FOLDERS)] / f"{kind}{i:02d}{suffix}"
            index += 1
            path.parent.mkdir(parents=True, exist_ok=True)
            if kind == "packed":
                data = rng.randbytes(size)
            else:
                data = assemble(rng, pools[kind], size, noise[kind])
            path.write_bytes(data)


if __name__ == "__main__":
    main()
