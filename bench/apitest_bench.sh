#!/usr/bin/env bash
# API engine benchmark (not a test): the engine against `hey` on the same
# loopback server (the reference service's /echo), then 2 flows x 2000 threads
# x 3 steps passing values between steps.
#   bench/apitest_bench.sh [build-dir] [rounds]
# Needs the targets apitest_bench and tordex-service built, and hey and GNU time
# (VELMORA_BENCH_DEPS=1 bash scripts/install-deps.sh).
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
bin=$build/bin
for tool in "$bin/apitest_bench" "$bin/tordex-service" /usr/bin/time hey; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

. "$(dirname "$0")/burst_common.sh"
raise_limits
start_echo_service

field() { sed -n "s/^$1 //p" "$2" | head -1; }
peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }

for r in $(seq "$rounds"); do
  echo "load before round $r: $(cut -d" " -f1-3 /proc/loadavg)"
  /usr/bin/time -v "$bin/apitest_bench" --url "$url" --threads 4000 >"$work/engine.out" 2>"$work/engine.err"
  /usr/bin/time -v hey -n 4000 -c 4000 -m POST "$url" >"$work/hey.out" 2>"$work/hey.err"
  # A second hey run lists every request's start offset: its start spread.
  hey -n 4000 -c 4000 -m POST -o csv "$url" >"$work/hey.csv"
  engine_ms=$(field run_wall_ms "$work/engine.out")
  hey_ms=$(sed -n 's/^[[:space:]]*Total:[[:space:]]*\([0-9.]*\) secs/\1/p' "$work/hey.out" | awk '{ printf "%d", $1 * 1000 }')
  hey_ok=$(sed -n 's/^[[:space:]]*\[200\][[:space:]]*\([0-9]*\) responses/\1/p' "$work/hey.out")
  hey_spread=$(awk -F, 'NR > 1 { s = $8 * 1000; if (min == "" || s < min) min = s; if (s > max) max = s }
      END { printf "%d", max - min }' "$work/hey.csv")
  ratio=$(awk -v a="$engine_ms" -v b="$hey_ms" 'BEGIN { printf "%.2f", a / b }')
  echo "round $r: 1 flow x 4000 threads x 1 step"
  echo "  engine: wall ${engine_ms} ms (threads prepared before, in $(field prepare_ms "$work/engine.out") ms;" \
       "start signal $(field start_signal_ms "$work/engine.out") ms), start spread $(field start_spread_ms "$work/engine.out") ms" \
       "($(field start_offsets_ms "$work/engine.out")), peak RSS $(( $(peak_kib "$work/engine.err") / 1024 )) MiB," \
       "threads $(field threads_started "$work/engine.out"), statuses $(field statuses "$work/engine.out")"
  echo "  hey:    wall ${hey_ms} ms, start spread ${hey_spread} ms, peak RSS $(( $(peak_kib "$work/hey.err") / 1024 )) MiB," \
       "200 answers ${hey_ok}"
  echo "  ratio engine/hey: $ratio"
done

/usr/bin/time -v "$bin/apitest_bench" --url "$url" --threads 2000 --flows 2 --steps 3 >"$work/multi.out" 2>"$work/multi.err"
echo "2 flows x 2000 threads x 3 steps (values passed between steps):"
echo "  wall $(field run_wall_ms "$work/multi.out") ms (prepare $(field prepare_ms "$work/multi.out") ms)," \
     "start spread $(field start_spread_ms "$work/multi.out") ms, peak RSS $(( $(peak_kib "$work/multi.err") / 1024 )) MiB," \
     "threads $(field threads_started "$work/multi.out"), failed threads $(field failed_threads "$work/multi.out")"
grep "^flow" "$work/multi.out" | sed 's/^/  /'
