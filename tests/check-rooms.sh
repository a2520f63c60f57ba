#!/usr/bin/env bash
# The launcher's rooms, and the builder's, include only rooms below them (tests excepted): a
# room that calls up, or two rooms that call each other, fail this check, naming the file and
# the include. The builder's rooms are builder/NAME; builder/testing (the tests' fixtures) is
# not a room, and a room's own test files (NAME_test.cpp, NAME_test_support.h) count as tests.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A allowed=(
  [platform]="platform"
  [payload]="payload platform"
  [templates]="templates payload platform"
  [run]="run templates payload platform"
  [roles]="roles run templates payload platform"
  [hosting]="hosting run payload platform"
  [runner]="runner roles platform"
  [builder/windows]="builder/windows builder/base"
  [builder/base]="builder/base payload"
  [builder/pe]="builder/pe builder/base"
  [builder/pack]="builder/pack builder/pe builder/base payload runner"
  [builder/executable]="builder/executable builder/pack builder/pe builder/base payload runner"
  [builder/inspect]="builder/inspect builder/executable builder/pack builder/pe builder/base payload runner"
  [builder/cli]="builder/cli builder/inspect builder/executable builder/pack builder/pe builder/base payload runner"
)
status=0
for room in "${!allowed[@]}"; do
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -n -e 's/.*#include "\(builder\/[a-z_]*\)\/.*/\1/p;t' -e 's/.*#include "\([a-z_]*\)\/.*/\1/p' <<<"$line")
    [ -n "$target" ] || continue
    if [[ " ${allowed[$room]} " != *" $target "* ]]; then
      echo "check-rooms: $file includes from $target/, which $room/ may not use" >&2
      status=1
    fi
  done < <(grep -H '#include "' "$room"/*.h "$room"/*.cpp 2>/dev/null | grep -v '_test\.cpp:\|_test_support\.h:' || true)
done
[ $status -eq 0 ] && echo "check-rooms: no room includes one above it"
exit $status
