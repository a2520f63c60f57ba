#!/usr/bin/env bash
# Runs every fuzz target for SECONDS, one after the other (one job: the machine is shared),
# each from its checked-in corpus and the inputs earlier runs found (build/fuzz/corpus).
# Findings go to build/fuzz/findings/, logs to build/fuzz/logs/. Usage: fuzz/run.sh BUILD_FUZZ_DIR SECONDS [TARGET...]
# With FUZZ_CLOCK=cpu, SECONDS counts the target's own CPU time instead of the wall clock
# (on a busy machine a wall-clock round gets less than it says); the target is then
# interrupted once it has had them, which libFuzzer ends with its final figures.
set -euo pipefail
dir=${1:?usage: run.sh BUILD_FUZZ_DIR SECONDS}
seconds=${2:?usage: run.sh BUILD_FUZZ_DIR SECONDS}
clock=${FUZZ_CLOCK:-wall}
root=$(cd "$(dirname "$0")/.." && pwd)
source <(sed -n 's/^set(onefile_fuzz_targets \(.*\))$/targets="\1"/p' "$root/fuzz/targets.cmake")
shift 2
if [ $# -gt 0 ]; then targets="$*"; fi
mkdir -p "$dir/findings"
ticks=$(getconf CLK_TCK)

# CPU seconds a process has used so far (user and system, all its threads).
cpu_seconds() {
  local fields
  # The command name (field 2) may hold spaces: count from its closing parenthesis.
  read -r -a fields <<<"$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null)" || true
  echo $(( (${fields[11]:-0} + ${fields[12]:-0}) / ticks ))
}

status=0
for target in $targets; do
  work="$dir/corpus/$target"
  mkdir -p "$work"
  # Each round keeps its own log (logs/NAME-WHEN.log); NAME.log is the latest.
  mkdir -p "$dir/logs"
  log="$dir/logs/$target-$(date -u +%Y%m%dT%H%M%SZ).log"
  ln -sfn "logs/${log##*/}" "$dir/$target.log"
  echo "fuzz: $target for ${seconds}s ($clock clock)" >&2
  limit=$seconds
  if [ "$clock" = cpu ]; then limit=$((seconds * 20)); fi
  "$dir/fuzz/fuzz_$target" -max_total_time="$limit" -print_final_stats=1 -dict="$root/fuzz/$target.dict" \
    -artifact_prefix="$dir/findings/$target-" -max_len=1048576 -rss_limit_mb=4096 -timeout=30 \
    "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1 &
  pid=$!
  # The CPU time it had at the last look (within 5 seconds of its end), for the figures.
  used=0
  while kill -0 "$pid" 2>/dev/null; do
    now=$(cpu_seconds "$pid")
    if [ "$now" -gt "$used" ]; then used=$now; fi
    if [ "$clock" = cpu ] && [ "$used" -ge "$seconds" ]; then kill -INT "$pid" 2>/dev/null || true; break; fi
    sleep 5
  done
  code=0; wait "$pid" || code=$?
  # Our own interrupt is the end of a CPU-clock round, not a finding.
  if [ $code -ne 0 ] && ! { [ "$clock" = cpu ] && grep -q 'libFuzzer: run interrupted' "$log" \
      && ! grep -q '^==[0-9]*==ERROR\|^SUMMARY:\|deadly signal\|Test unit written' "$log"; }; then
    status=1; echo "fuzz: $target found something, see $log" >&2
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | sed "s/^/  $target /" >&2 || true
  grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1 | sed "s/^/  $target /" >&2 || true
  echo "cpu_seconds: $used" >>"$log"
  echo "  $target cpu_seconds: $used" >&2
done
exit $status
