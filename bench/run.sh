#!/usr/bin/env bash
# `make bench`: one wineserver for the whole run, then the benchmark.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=$root/build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
"$root/tests/wine-run" cmd /c exit 0 >/dev/null 2>&1 || true
"$wineserver" -p 2>/dev/null || true  # already running is fine
trap '"$wineserver" -k 2>/dev/null || true' EXIT
python3 "$root/bench/bench.py"
