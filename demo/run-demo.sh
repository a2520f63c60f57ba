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

temp=$("$root/tests/wine-run" cmd /c echo %TEMP% | tr -d '\r')
temp_unix=$("$root/tests/wine-run" winepath -u "$temp" 2>/dev/null | tr -d '\r')
echo "== running: wine hello.exe \"first argument\" second --exit 7"
set +e
"$root/tests/wine-run" "$out" "first argument" second --exit 7
code=$?
set -e
echo "== exit code: $code"
left=$(find "$temp_unix" -maxdepth 1 -name 'onefile_*' 2>/dev/null | wc -l)
if [ "$left" -eq 0 ]; then
  echo "== unpack directory removed: no onefile_* directory left in $temp"
else
  echo "== unpack directories still present in $temp:" >&2
  find "$temp_unix" -maxdepth 1 -name 'onefile_*' >&2
  exit 1
fi
[ "$code" -eq 7 ]
