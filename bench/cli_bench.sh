#!/usr/bin/env bash
# The API burst through the command a user runs: `velmora-cli api-run` of a
# script with one flow of 4000 threads and one step, beside `hey -n 4000
# -c 4000`, both against the reference service's /echo (not a test). Each round
# runs the command as it is by default and with --pre-connect (connects made
# while preparing, left out of the calls' times), then hey, then the machine's
# floor: bench/burst_floor.c, bare sockets released by one futex wake, with the
# connect at the release and made ahead (what any client can reach here).
#   bench/cli_bench.sh [build-dir] [rounds]
# Needs the targets velmora-cli and tordex-service built, and hey and GNU time
# (VELMORA_BENCH_DEPS=1 bash scripts/install-deps.sh).
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
bin=$build/bin
for tool in "$bin/velmora-cli" "$bin/tordex-service" /usr/bin/time hey python3 cc; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

. "$(dirname "$0")/burst_common.sh"
raise_limits
start_echo_service

# The command runs from a program folder of its own (result/ and debug.log land there).
prog=$work/prog
mkdir -p "$prog" "$work/data"
cp "$bin/velmora-cli" "$prog/"
export QUORVEL_DATA_DIRS="$work/data:$work/data"

ms_now() { date +%s%3N; }
peak_mib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1" | awk '{ printf "%d", $1 / 1024 }'; }
json() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" "$1" "$2"; }

cc -O2 -pthread -o "$work/burst_floor" "$(dirname "$0")/burst_floor.c"
port=${base##*:}

declare -A cli_process_ms cli_run_ms cli_line
for r in $(seq "$rounds"); do
  echo "load before round $r: $(cut -d" " -f1-3 /proc/loadavg), sockets in TIME-WAIT $(ss -Htan state time-wait | wc -l)"
  cat >"$work/burst.xml" <<XML
<script starttime="20260101000000">
  <flow id="1" name="burst" threadcount="4000" url="$base">
    <step action="post" page="*url*/echo" hparam="x"/>
  </flow>
</script>
XML
  for mode in default pre-connect; do
    extra=()
    [ "$mode" = pre-connect ] && extra=(--pre-connect)
    cp "$work/burst.xml" "$work/burst-$mode.xml"
    t0=$(ms_now)
    /usr/bin/time -v "$prog/velmora-cli" api-run "$work/burst-$mode.xml" --max-threads 4000 --json "${extra[@]}" \
      >"$work/cli.json" 2>"$work/cli.err" || { echo "velmora-cli failed:" >&2; tail -20 "$work/cli.err" >&2; exit 1; }
    t1=$(ms_now)
    cli_process_ms[$mode]=$((t1 - t0))
    cli_run_ms[$mode]=$(json "$work/cli.json" 'd["wallMs"]')
    cli_line[$mode]="run ${cli_run_ms[$mode]} ms (start signal to last thread), process ${cli_process_ms[$mode]} ms, phases ms $(json "$work/cli.json" '" ".join(k+"="+str(v) for k,v in d["phasesMs"].items())') (process start to load: $(( ${cli_process_ms[$mode]} - $(json "$work/cli.json" 'sum(d["phasesMs"].values())') )) ms incl. exit), start spread $(json "$work/cli.json" 'd["startSpreadMs"]') ms, connects excluded $(json "$work/cli.json" 'd["connectsExcluded"]'), peak RSS $(peak_mib "$work/cli.err") MiB, threads $(json "$work/cli.json" 'd["threadsStarted"]'), statuses $(json "$work/cli.json" 'd["flows"][0]["codes"]'), latency ms $(json "$work/cli.json" '" ".join(k+"="+str(v) for k,v in d["flows"][0]["steps"][0]["latencyMs"].items())')"
  done
  /usr/bin/time -v hey -n 4000 -c 4000 -m POST -d x "$url" >"$work/hey.out" 2>"$work/hey.err"
  hey_ms=$(sed -n 's/^[[:space:]]*Total:[[:space:]]*\([0-9.]*\) secs/\1/p' "$work/hey.out" | awk '{ printf "%d", $1 * 1000 }')
  hey_ok=$(sed -n 's/^[[:space:]]*\[200\][[:space:]]*\([0-9]*\) responses/\1/p' "$work/hey.out")
  # hey's own phases: its DNS+dialup and request-write averages over the calls.
  hey_phases=$(sed -n 's/^[[:space:]]*\(DNS+dialup\|req write\|resp wait\|resp read\):[[:space:]]*\([0-9.]*\) secs.*/\1 \2/p' "$work/hey.out" | paste -sd, -)
  echo "round $r: 1 flow x 4000 threads x 1 step"
  for mode in default pre-connect; do
    echo "  velmora-cli $mode: ${cli_line[$mode]}"
  done
  echo "  hey: wall ${hey_ms} ms, peak RSS $(peak_mib "$work/hey.err") MiB, 200 answers ${hey_ok}, mean per call in s: ${hey_phases}"
  echo "  floor, connect at the release: $("$work/burst_floor" 4000 "$port" 0)"
  echo "  floor, connected ahead: $("$work/burst_floor" 4000 "$port" 1)"
  for mode in default pre-connect; do
    echo "  ratio velmora-cli $mode/hey: run $(awk -v a="${cli_run_ms[$mode]}" -v b="$hey_ms" 'BEGIN { printf "%.2f", a / b }')," \
         "process $(awk -v a="${cli_process_ms[$mode]}" -v b="$hey_ms" 'BEGIN { printf "%.2f", a / b }')"
  done
done
