#!/usr/bin/env bash
# The kit that both builders carry (the launcher stub, run mode's module and the libzstd
# revision beside them) is the same bytes wherever the checkout lies: a release built on CI
# and one built on a laptop from the same sources must not differ. The sources are copied to
# two folders whose paths differ in length, and only the kit's targets are built in each.
# Usage: check-kit-reproducible.sh SOURCE_DIR ZSTD_SOURCE_DIR [CMAKE]
set -euo pipefail
usage="usage: check-kit-reproducible.sh SOURCE_DIR ZSTD_SOURCE_DIR [CMAKE]"
source_dir=${1:?$usage}
zstd_source_dir=${2:?$usage}
cmake=${3:-cmake}

work=$(mktemp -d "${TMPDIR:-/tmp}/onefile-kit.XXXXXX")
trap 'rm -rf "$work"' EXIT
trees=("$work/a" "$work/a-checkout-whose-path-is-much-longer/src")

for tree in "${trees[@]}"; do
  mkdir -p "$tree"
  # Everything but the build outputs and git's own files: what a fresh checkout holds.
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
  "$cmake" -S "$tree" -B "$tree/build/win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZSTD_SOURCE_DIR="$zstd_source_dir" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64.cmake" >/dev/null
  "$cmake" --build "$tree/build/win" --target onefile_stub onefile_runner >/dev/null
done

status=0
first=${trees[0]}/build/kit
second=${trees[1]}/build/kit
files=$(cd "$first" && find . -type f | sort)
if [[ "$files" != "$(cd "$second" && find . -type f | sort)" ]]; then
  echo "the two kits hold different files:" >&2
  diff <(echo "$files") <(cd "$second" && find . -type f | sort) >&2 || true
  status=1
fi
for file in $files; do
  if cmp -s "$first/$file" "$second/$file"; then
    echo "same bytes: ${file#./}"
  else
    echo "differs: ${file#./} ($(cmp -l "$first/$file" "$second/$file" 2>/dev/null | wc -l) bytes)" >&2
    # What usually tells why: the image base, the time stamp, the section addresses.
    diff <(x86_64-w64-mingw32-objdump -h -p "$first/$file" 2>/dev/null | sed 1,2d) \
         <(x86_64-w64-mingw32-objdump -h -p "$second/$file" 2>/dev/null | sed 1,2d) | head -20 >&2 || true
    status=1
  fi
done
exit $status
