#!/usr/bin/env bash
# Does the window's runner page start and run a 4000-thread burst as
# `velmora-cli api-run` does? One run of either shows little: the command's own
# start spread varies several-fold from one run to the next on a small machine.
# So each round runs the command, the page, and the command again on the same
# script (1 flow x 4000 threads x 1 POST to the reference service's /echo) and
# the medians over the rounds are compared: page / command, and, as the floor
# of what this machine can tell apart, the command's second runs / its first.
# Also the page's longest GUI stall in each round (10 ms probe timer), and how much
# of the run's worst one its thread spent runnable, waiting for a processor.
#   bench/api_page_pairs.sh [build-dir] [rounds]
# Needs velmora-cli, tordex-service and api_page_bench built; not a test.
set -euo pipefail
build=${1:-build}
rounds=${2:-9}
bin=$build/bin
for tool in "$bin/velmora-cli" "$bin/tordex-service" "$bin/api_page_bench" python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

. "$(dirname "$0")/burst_common.sh"
raise_limits
start_echo_service
setup_cli_prog
setup_page_prog

# Each run leaves its spread and run time in $spread and $run.
run_cli() {
  write_burst_script "$work/cli.xml"
  "$prog/velmora-cli" api-run "$work/cli.xml" --max-threads 4000 --json >"$work/cli.json" 2>"$work/cli.err" ||
    { echo "velmora-cli failed:" >&2; tail -20 "$work/cli.err" >&2; exit 1; }
  spread=$(json "$work/cli.json" 'd["startSpreadMs"]')
  run=$(json "$work/cli.json" 'd["wallMs"]')
}
run_page() {
  write_burst_script "$work/page.xml"
  QUORVEL_DATA_DIRS="$progui/data:$progui/data" QT_QPA_PLATFORM=offscreen \
    "$progui/api_page_bench" "$work/page.xml" 4000 >"$work/page.json" 2>"$work/page.err" ||
    { echo "api_page_bench failed:" >&2; grep -v '^StartTestThread' "$work/page.err" | tail -20 >&2; exit 1; }
  spread=$(json "$work/page.json" 'd["startSpreadMs"]')
  run=$(json "$work/page.json" 'd["wallMs"]')
  stall=$(json "$work/page.json" 'max(d["guiStallMs"].values())')
  stall_queue=$(json "$work/page.json" 'd["guiStallRunQueueMs"]')
  [ "$(json "$work/page.json" 'd["reported"] and d["uploaded"]')" = True ] || echo "  page: report or upload refused" >&2
}

cli1_spread=() cli1_run=() page_spread=() page_run=() cli2_spread=() cli2_run=() stalls=()
for r in $(seq "$rounds"); do
  run_cli; cli1_spread+=("$spread"); cli1_run+=("$run")
  run_page; page_spread+=("$spread"); page_run+=("$run"); stalls+=("$stall")
  run_cli; cli2_spread+=("$spread"); cli2_run+=("$run")
  echo "round $r (load $(cut -d' ' -f1 /proc/loadavg)): spread ms cli ${cli1_spread[-1]}, page ${page_spread[-1]}," \
       "cli ${cli2_spread[-1]}; run ms cli ${cli1_run[-1]}, page ${page_run[-1]}, cli ${cli2_run[-1]}; GUI stall ${stall} ms (run phase's worst: ${stall_queue} ms of it waiting for a processor)"
done

cli_spread_med=$(median "${cli1_spread[@]}" "${cli2_spread[@]}")
cli_run_med=$(median "${cli1_run[@]}" "${cli2_run[@]}")
echo "median spread ms: cli $cli_spread_med (first runs $(median "${cli1_spread[@]}"), second $(median "${cli2_spread[@]}")), page $(median "${page_spread[@]}")"
echo "median run ms: cli $cli_run_med (first runs $(median "${cli1_run[@]}"), second $(median "${cli2_run[@]}")), page $(median "${page_run[@]}")"
echo "spread page / cli: $(ratio "$(median "${page_spread[@]}")" "$cli_spread_med"); cli second / first: $(ratio "$(median "${cli2_spread[@]}")" "$(median "${cli1_spread[@]}")")"
echo "run time page / cli: $(ratio "$(median "${page_run[@]}")" "$cli_run_med"); cli second / first: $(ratio "$(median "${cli2_run[@]}")" "$(median "${cli1_run[@]}")")"
echo "longest GUI stall: $(printf '%s\n' "${stalls[@]}" | sort -g | tail -1) ms (rounds: ${stalls[*]})"
