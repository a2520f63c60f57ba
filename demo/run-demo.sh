#!/usr/bin/env bash
# Packs the sample application (hello.dll and the data/ folder) into build/demo/hello.exe,
# runs it under Wine with a few arguments, reports its exit code and shows that the
# unpack directory is gone afterwards.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
out=$build/demo/hello.exe
mkdir -p "$build/demo"

"$build/bin/onefile-pack" build --main "$build/win/demo/hello.dll" --dir "$root/demo/data" \
  --company "Onefile Demo" --product "Hello" -o "$out"
echo "== packed: $out ($(stat -c %s "$out") bytes)"
"$build/bin/onefile-pack" list "$out"

echo "== running: wine hello.exe \"first argument\" second --exit 7"
output=$(mktemp)
set +e
"$root/tests/wine-run" "$out" "first argument" second --exit 7 | tee "$output"
code=${PIPESTATUS[0]}
set -e
echo "== exit code: $code"
# The application printed its main module's path: the unpack directory is its folder.
module=$(sed -n 's/^  main module: *//p' "$output" | tr -d '\r')
rm -f "$output"
unpack=${module%\\*}
unpack_unix=$("$root/tests/wine-run" winepath -u "$unpack" 2>/dev/null | tr -d '\r')
if [ -n "$unpack" ] && [ ! -e "$unpack_unix" ]; then
  echo "== unpack directory $unpack is gone"
else
  echo "== unpack directory $unpack is still there" >&2
  exit 1
fi
[ "$code" -eq 7 ]
