#!/usr/bin/env bash
# The API burst through the command a user runs: `velmora-cli api-run` of a
# script with one flow of 4000 threads and one step, beside `hey -n 4000
# -c 4000`, both against the reference service's /echo (not a test).
#   bench/cli_bench.sh [build-dir] [rounds]
# Needs the targets velmora-cli and tordex-service built, and hey and GNU time
# (VELMORA_BENCH_DEPS=1 bash scripts/install-deps.sh).
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
bin=$build/bin
for tool in "$bin/velmora-cli" "$bin/tordex-service" /usr/bin/time hey python3; do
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

for r in $(seq "$rounds"); do
  echo "load before round $r: $(cut -d" " -f1-3 /proc/loadavg)"
  cat >"$work/burst.xml" <<XML
<script starttime="20260101000000">
  <flow id="1" name="burst" threadcount="4000" url="$base">
    <step action="post" page="*url*/echo" hparam="x"/>
  </flow>
</script>
XML
  t0=$(ms_now)
  /usr/bin/time -v "$prog/velmora-cli" api-run "$work/burst.xml" --max-threads 4000 --json \
    >"$work/cli.json" 2>"$work/cli.err" || { echo "velmora-cli failed:" >&2; tail -20 "$work/cli.err" >&2; exit 1; }
  t1=$(ms_now)
  /usr/bin/time -v hey -n 4000 -c 4000 -m POST -d x "$url" >"$work/hey.out" 2>"$work/hey.err"
  cli_process_ms=$((t1 - t0))
  cli_run_ms=$(json "$work/cli.json" 'd["wallMs"]')
  hey_ms=$(sed -n 's/^[[:space:]]*Total:[[:space:]]*\([0-9.]*\) secs/\1/p' "$work/hey.out" | awk '{ printf "%d", $1 * 1000 }')
  hey_ok=$(sed -n 's/^[[:space:]]*\[200\][[:space:]]*\([0-9]*\) responses/\1/p' "$work/hey.out")
  echo "round $r: 1 flow x 4000 threads x 1 step"
  echo "  velmora-cli: run ${cli_run_ms} ms (start signal to last thread), process ${cli_process_ms} ms" \
       "(load, 4000 threads prepared, run, result file, archive), start spread $(json "$work/cli.json" 'd["startSpreadMs"]') ms," \
       "peak RSS $(peak_mib "$work/cli.err") MiB, threads $(json "$work/cli.json" 'd["threadsStarted"]')," \
       "statuses $(json "$work/cli.json" 'd["flows"][0]["codes"]')," \
       "latency ms $(json "$work/cli.json" '" ".join(k+"="+str(v) for k,v in d["flows"][0]["steps"][0]["latencyMs"].items())')"
  echo "  hey:         wall ${hey_ms} ms, peak RSS $(peak_mib "$work/hey.err") MiB, 200 answers ${hey_ok}"
  echo "  ratio velmora-cli/hey: run $(awk -v a="$cli_run_ms" -v b="$hey_ms" 'BEGIN { printf "%.2f", a / b }')," \
       "process $(awk -v a="$cli_process_ms" -v b="$hey_ms" 'BEGIN { printf "%.2f", a / b }')"
done
