#!/usr/bin/env bash
# Runs the whole suite, normal and sanitizer builds, several times in a row
# while every processor is kept busy by another process (one `yes` loop per
# processor), and prints for each run whether it passed and how long it took.
# The builds must exist (scripts/test.sh makes them).
#   bench/suite_under_load.sh [runs] [busy-loops]
# SUITE_LOAD_SIDE_BY_SIDE=1 (root only) runs the two builds' suites at the same
# time, each in a process and network namespace of its own: the program ends
# adb servers by name, so two suites seeing each other would cut each other's
# phones. Not a test: it shows whether the suite lands on a busy machine.
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
loops=${2:-$(nproc)}
jobs=$(nproc)
side=${SUITE_LOAD_SIDE_BY_SIDE:-0}
out=${SUITE_LOAD_LOG:-$(mktemp -d)}
mkdir -p "$out"

busy=()
for _ in $(seq "$loops"); do
  yes >/dev/null &
  busy+=($!)
done
trap 'kill "${busy[@]}" 2>/dev/null; wait 2>/dev/null' EXIT
echo "commit $(git rev-parse --short HEAD), $loops busy loops on $(nproc) processors," \
  "$([ "$side" = 1 ] && echo "builds side by side" || echo "builds in turn"), logs in $out"

# One build's suite; its verdict and time go to $out/<log>.verdict.
suite() {
  local b=$1 log=$2 t0 rc secs verdict
  t0=$(date +%s)
  local cmd=(ctest --test-dir "$b" --output-on-failure -j"$jobs")
  if [ "$side" = 1 ]; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      unshare --pid --fork --mount-proc --net bash -c 'ip link set lo up && exec "$@"' _ "${cmd[@]}" >"$log" 2>&1
  else
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "${cmd[@]}" >"$log" 2>&1
  fi
  rc=$?
  secs=$(($(date +%s) - t0))
  if [ $rc -eq 0 ]; then
    verdict=pass
  else
    verdict="FAIL ($(grep -E '^\s+[0-9]+ - ' "$log" | awk '{print $3}' | paste -sd, -))"
  fi
  echo "$b: $verdict in ${secs} s" >"$log.verdict"
}

passed=0 total=0
for r in $(seq "$runs"); do
  if [ "$side" = 1 ]; then
    suite build "$out/run$r-build.log" &
    normal=$!
    suite build-asan "$out/run$r-build-asan.log" &
    wait "$normal" "$!"
  else
    suite build "$out/run$r-build.log"
    suite build-asan "$out/run$r-build-asan.log"
  fi
  for b in build build-asan; do
    total=$((total + 1))
    v=$(cat "$out/run$r-$b.log.verdict")
    case "$v" in *": pass "*) passed=$((passed + 1)) ;; esac
    echo "run $r $v (load $(cut -d' ' -f1 /proc/loadavg))"
  done
done
echo "passed $passed of $total"
