#!/usr/bin/env bash
# The launcher links libzstd's decoder only, and imports nothing beyond the kernel and the
# C runtime at start (the shell library is loaded when, and where, it is needed).
# Usage: check-launcher-symbols.sh UNSTRIPPED_LAUNCHER_EXE
set -euo pipefail
exe=${1:?usage: check-launcher-symbols.sh EXE}
symbols=$(x86_64-w64-mingw32-nm "$exe")

grep -q ' T ZSTD_decompressStream$' <<<"$symbols" || { echo "no decoder in $exe?" >&2; exit 1; }
compression=$(grep -E ' [TtDdRr] (ZSTD_compress|ZSTD_createCCtx|ZSTD_initCStream|ZSTD_CCtx_|ZSTD_endStream|HUF_compress|FSE_compress|ZSTD_ldm|ZSTD_compressBlock)' <<<"$symbols" || true)
if [ -n "$compression" ]; then
  echo "compression code linked into the launcher:" >&2
  echo "$compression" | head -20 >&2
  exit 1
fi

# Nothing of the C++ runtime's exception handling or thread-safe statics (which bring in a
# threads library): the launcher is plain code, and every kilobyte is start-up time.
runtime=$(grep -E ' [TtDdRr] (__cxa_guard_acquire|__gxx_personality|_Unwind_RaiseException|pthread_)' <<<"$symbols" || true)
if [ -n "$runtime" ]; then
  echo "the C++ runtime's exceptions or thread-safe statics linked into the launcher:" >&2
  echo "$runtime" | head -20 >&2
  exit 1
fi

imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
if [ "$imports" != "kernel32.dll msvcrt.dll " ]; then
  echo "unexpected imports: $imports" >&2
  exit 1
fi
echo "decoder only; imports: $imports"
