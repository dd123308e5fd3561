#!/usr/bin/env bash
# The API burst through the command a user runs: `velmora-cli api-run` of a
# script with one flow of 4000 threads and one step, beside `hey -n 4000
# -c 4000`, both against the reference service's /echo (not a test). Each round
# runs the command as it is by default and with --pre-connect (connects made
# while preparing, left out of the calls' times), then hey, then the machine's
# floor: bench/burst_floor.c, bare sockets released by one futex wake, with the
# connect at the release and made ahead (what any client can reach here).
# Between the two runs of the command, the window's API runner page runs the
# same script (bench/api_page_bench.cpp, offscreen: Load, Prepare, Start as a
# user presses them, logged in so that its end reports and uploads), measured
# by the command's own listener; a 10 ms probe timer gives the GUI thread's
# longest stall. The last lines compare the page with the command's default.
#   bench/cli_bench.sh [build-dir] [rounds]
# Needs the targets velmora-cli, tordex-service and api_page_bench built, and
# hey and GNU time (VELMORA_BENCH_DEPS=1 bash scripts/install-deps.sh).
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
bin=$build/bin
for tool in "$bin/velmora-cli" "$bin/tordex-service" "$bin/api_page_bench" /usr/bin/time hey python3 cc; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

. "$(dirname "$0")/burst_common.sh"
raise_limits
start_echo_service

setup_cli_prog
setup_page_prog

peak_mib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1" | awk '{ printf "%d", $1 / 1024 }'; }

cc -O2 -pthread -o "$work/burst_floor" "$(dirname "$0")/burst_floor.c"
port=${base##*:}

declare -A cli_process_ms cli_run_ms cli_line
page_stalls=() spread_ratios=() run_ratios=()
for r in $(seq "$rounds"); do
  echo "load before round $r: $(cut -d" " -f1-3 /proc/loadavg), sockets in TIME-WAIT $(ss -Htan state time-wait | wc -l)"
  write_burst_script "$work/burst.xml"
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
    [ "$mode" = default ] || continue
    # The page, right after the command's default run, on the same script.
    cp "$work/burst.xml" "$work/burst-page.xml"
    t0=$(ms_now)
    QUORVEL_DATA_DIRS="$progui/data:$progui/data" QT_QPA_PLATFORM=offscreen \
      /usr/bin/time -v "$progui/api_page_bench" "$work/burst-page.xml" 4000 >"$work/page.json" 2>"$work/page.err" ||
      { echo "api_page_bench failed:" >&2; grep -v '^StartTestThread' "$work/page.err" | tail -20 >&2; exit 1; }
    t1=$(ms_now)
    page_process_ms=$((t1 - t0))
    page_run_ms=$(json "$work/page.json" 'd["wallMs"]')
    page_spread=$(json "$work/page.json" 'd["startSpreadMs"]')
    page_stall=$(json "$work/page.json" 'max(d["guiStallMs"].values())')
    page_line="run $page_run_ms ms (start signal to last thread), process $page_process_ms ms, phases ms $(json "$work/page.json" '" ".join(k+"="+str(v) for k,v in d["phasesMs"].items())'), start spread $page_spread ms, peak RSS $(peak_mib "$work/page.err") MiB, threads $(json "$work/page.json" 'd["threadsStarted"]'), statuses $(json "$work/page.json" 'd["flows"][0]["codes"]'), latency ms $(json "$work/page.json" '" ".join(k+"="+str(v) for k,v in d["flows"][0]["steps"][0]["latencyMs"].items())'), reported $(json "$work/page.json" 'd["reported"]') uploaded $(json "$work/page.json" 'd["uploaded"]')"
    page_gui="longest GUI stall $page_stall ms (by phase: $(json "$work/page.json" '" ".join(k+"="+str(v) for k,v in d["guiStallMs"].items())')), longest list refresh $(json "$work/page.json" 'd["longestRefreshMs"]') ms, refreshes $(json "$work/page.json" 'd["refreshes"]'), flow row ended $(json "$work/page.json" 'd["flowRowEnded"]'), result rows $(json "$work/page.json" 'd["resultRows"]'), messages $(json "$work/page.json" 'len(d["messages"])')"
    cli_spread=$(json "$work/cli.json" 'd["startSpreadMs"]')
    page_stalls+=("$page_stall")
    spread_ratios+=("$(ratio "$page_spread" "$cli_spread")")
    run_ratios+=("$(ratio "$page_run_ms" "${cli_run_ms[default]}")")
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
  echo "  API page: $page_line"
  echo "  API page: $page_gui"
  echo "  page / velmora-cli default: spread ${spread_ratios[-1]}, run ${run_ratios[-1]}"
  echo "  hey: wall ${hey_ms} ms, peak RSS $(peak_mib "$work/hey.err") MiB, 200 answers ${hey_ok}, mean per call in s: ${hey_phases}"
  echo "  floor, connect at the release: $("$work/burst_floor" 4000 "$port" 0)"
  echo "  floor, connected ahead: $("$work/burst_floor" 4000 "$port" 1)"
  for mode in default pre-connect; do
    echo "  ratio velmora-cli $mode/hey: run $(awk -v a="${cli_run_ms[$mode]}" -v b="$hey_ms" 'BEGIN { printf "%.2f", a / b }')," \
         "process $(awk -v a="${cli_process_ms[$mode]}" -v b="$hey_ms" 'BEGIN { printf "%.2f", a / b }')"
  done
done
echo "longest GUI stall (API page): $(printf '%s\n' "${page_stalls[@]}" | sort -g | tail -1) ms (rounds: ${page_stalls[*]})"
echo "spread page / cli: $(median "${spread_ratios[@]}") (median; rounds: ${spread_ratios[*]})"
echo "run time page / cli: $(median "${run_ratios[@]}") (median; rounds: ${run_ratios[*]})"
