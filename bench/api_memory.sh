#!/usr/bin/env bash
# Memory of an API run as its script grows (not a test): the peak resident set (GNU
# time) of `velmora-cli api-run --json` on scripts of 1 step, 1,000 one-step flows and
# 100,000 steps (100 one-thread flows of 1,000 steps; also with the table instead of
# JSON), each call a POST to the reference
# service's /echo on 127.0.0.1; of a script no thread can run (10,000 one-thread flows
# under the maximum of 4000); and of loading alone (script_load_bench) a 100 MB script
# of 1.1 million one-step flows. Every run is bounded: at most 100,000 calls, and
# BENCH_LIMIT_S seconds (default 600) before it is ended. With a second build folder the
# same runs of that build are measured too, each case before and after in one row.
#   bench/api_memory.sh [build-dir] [before-build-dir]
# Needs velmora-cli, tordex-service and script_load_bench built in each folder, GNU time
# and python3.
set -euo pipefail
build=${1:-build}
before=${2:-}
bin=$build/bin
limit=${BENCH_LIMIT_S:-600}
builds=(after)
[ -n "$before" ] && builds=(before after)
dir_of() { if [ "$1" = before ]; then echo "$before/bin"; else echo "$bin"; fi; }
for b in "${builds[@]}"; do
  for tool in velmora-cli script_load_bench; do
    [ -x "$(dir_of "$b")/$tool" ] || { echo "missing: $(dir_of "$b")/$tool" >&2; exit 1; }
  done
done
for tool in "$bin/tordex-service" /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

. "$(dirname "$0")/burst_common.sh"
raise_limits
start_echo_service
export QUORVEL_DATA_DIRS="$work/data:$work/data"
mkdir -p "$work/data"

# write_script FILE FLOWS STEPS: one thread per flow, every step a POST to /echo.
write_script() {
  python3 - "$1" "$2" "$3" "$base" <<'PY'
import sys
path, flows, steps, base = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
step = '<step action="post" page="*url*/echo" hparam="x"/>' * steps
with open(path, "w") as f:
    f.write('<script starttime="20260101000000">\n')
    for i in range(1, flows + 1):
        f.write(f'<flow id="{i}" name="f{i}" threadcount="1" url="{base}">{step}</flow>\n')
    f.write('</script>\n')
PY
}

peak_mib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1" | awk '{ printf "%.1f", $1 / 1024 }'; }
size_mb() { stat -c %s "$1" | awk '{ printf "%.1f", $1 / 1e6 }'; }

# run BUILD CASE SCRIPT ARGS...: the command's peak, its exit code and what it said.
declare -A peak said
run_cli() {
  local b=$1 case=$2 script=$3
  shift 3
  local prog="$work/prog-$b-$case"
  mkdir -p "$prog"
  cp "$(dir_of "$b")/velmora-cli" "$prog/"
  cp "$script" "$prog/run.xml"
  local rc=0
  timeout "$limit" /usr/bin/time -v "$prog/velmora-cli" api-run "$prog/run.xml" "$@" \
    >"$prog/out.txt" 2>"$prog/err.txt" || rc=$?
  peak[$b,$case]=$(peak_mib "$prog/err.txt")
  if [ "$rc" = 0 ] && [ "${1:-}" = --json ]; then
    said[$b,$case]="$(json "$prog/out.txt" 'str(d["calls"]) + " calls, " + str(d["threadsStarted"]) + " threads"')"
  elif [ "$rc" = 0 ]; then
    said[$b,$case]="$(sed -n 's/^latencies in ms; threads started \([0-9]*\), ended [0-9]*; calls \([0-9]*\).*/\2 calls, \1 threads/p' "$prog/out.txt")"
  else
    said[$b,$case]="exit $rc: $(grep -v '^StartTestThread' "$prog/err.txt" | grep -m1 'velmora-cli:\|Command terminated' || true)"
  fi
  rm -rf "$prog/result"
}

run_load() {
  local b=$1 case=$2 script=$3 rc=0
  timeout "$limit" /usr/bin/time -v "$(dir_of "$b")/script_load_bench" "$script" >"$work/load.out" 2>"$work/load.err" ||
    rc=$?
  peak[$b,$case]=$(peak_mib "$work/load.err")
  said[$b,$case]=$([ "$rc" = 0 ] && cat "$work/load.out" || echo "exit $rc")
}

write_script "$work/s1.xml" 1 1
write_script "$work/s1000.xml" 1000 1
write_script "$work/s100000.xml" 100 1000
write_script "$work/refused.xml" 10000 1
python3 - "$work/big.xml" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write('<script starttime="20260101000000">\n')
    for i in range(1, 1100001):
        f.write(f'<flow id="{i}" threadcount="1"><step page="http://127.0.0.1:1/echo"/></flow>\n')
    f.write('</script>\n')
PY

cp "$work/s100000.xml" "$work/table.xml"
cases=(s1 s1000 s100000 table refused big)
declare -A what=(
  [s1]="1 step (1 flow)"
  [s1000]="1,000 steps (1,000 one-step flows)"
  [s100000]="100,000 steps (100 flows of 1,000)"
  [table]="100,000 steps, the table instead of --json"
  [refused]="10,000 one-step flows, --max-threads 4000"
  [big]="loader alone: 1.1 million one-step flows"
)
for b in "${builds[@]}"; do
  for c in s1 s1000 s100000 refused; do run_cli "$b" "$c" "$work/$c.xml" --json; done
  run_cli "$b" table "$work/table.xml"
  run_load "$b" big "$work/big.xml"
done

echo
header="| script | file MB"
rule="|---|---"
for b in "${builds[@]}"; do
  header="$header | $b: peak MiB"
  rule="$rule|---"
done
echo "$header | what ran |"
echo "$rule|---|"
for c in "${cases[@]}"; do
  row="| ${what[$c]} | $(size_mb "$work/$c.xml")"
  ran=""
  for b in "${builds[@]}"; do
    row="$row | ${peak[$b,$c]}"
    ran="$ran${ran:+; }$b: ${said[$b,$c]}"
  done
  echo "$row | $ran |"
done
