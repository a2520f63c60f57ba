#!/usr/bin/env bash
# Runs every fuzz target for SECONDS, one after the other (one job: the machine is shared),
# each from its checked-in corpus and the inputs earlier runs found (build/fuzz/corpus).
# Findings go to build/fuzz/findings/. Usage: fuzz/run.sh BUILD_FUZZ_DIR SECONDS [TARGET...]
set -euo pipefail
dir=${1:?usage: run.sh BUILD_FUZZ_DIR SECONDS}
seconds=${2:?usage: run.sh BUILD_FUZZ_DIR SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
source <(sed -n 's/^set(onefile_fuzz_targets \(.*\))$/targets="\1"/p' "$root/fuzz/targets.cmake")
shift 2
if [ $# -gt 0 ]; then targets="$*"; fi
mkdir -p "$dir/findings"
status=0
for target in $targets; do
  work="$dir/corpus/$target"
  mkdir -p "$work"
  log="$dir/$target.log"
  echo "fuzz: $target for ${seconds}s" >&2
  "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -dict="$root/fuzz/$target.dict" \
    -artifact_prefix="$dir/findings/$target-" -max_len=1048576 -rss_limit_mb=4096 -timeout=30 \
    "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1 || { status=1; echo "fuzz: $target found something, see $log" >&2; }
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | sed "s/^/  $target /" >&2 || true
  grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1 | sed "s/^/  $target /" >&2 || true
done
exit $status
