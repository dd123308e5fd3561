#!/usr/bin/env bash
# The adaptation page's window through a run of 2 generated packages on 36
# simulated phones at the demo time scale, beside the same run through
# `velmora-cli adapt` (not a test).
#   bench/ui_bench.sh [build-dir] [phones] [time-scale] [rounds]
# The window runs under the offscreen platform; a 10 ms probe timer on its
# GUI thread gives the longest stall. CPU is each program's own threads (the
# adb and aapt they run are the same work in both).
# UI_BENCH_WRAP, when set, is put before the window's command (a profiler).
# Needs the targets ui_bench, velmora-cli, phonesim, tordex-service and apkgen.
set -euo pipefail
build=${1:-build}
phones=${2:-36}
scale=${3:-0.05}
rounds=${4:-2}
bin=$build/bin
. "$(dirname "$0")/adapt_common.sh"
adapt_setup velmora-ui-bench VELMORA_BENCH_KEEP
export QT_QPA_PLATFORM=offscreen

mkdir -p "$work/apks"
"$bin/apkgen" -p com.velmora.bench.alpha -a com.velmora.bench.alpha.MainActivity "$work/apks/alpha.apk"
"$bin/apkgen" -p com.velmora.bench.beta -a com.velmora.bench.beta.MainActivity "$work/apks/beta.apk"

start_phones "$phones"
# The simulated phones and the service stand in for devices and a server that
# are not on a tester's machine: they yield to the program measured here.
renice -n 10 -p "$sim" "$svc" >/dev/null

# The window: its program folder with the page's settings (rounds, folder).
stage_program "$work/progui"
cp "$bin/ui_bench" "$work/progui/"
cp -a "$bin/res" "$work/progui/" 2>/dev/null || true
sed -i -e "s/^testTimes=.*/testTimes=$rounds/" -e "s|^workPath=.*|workPath=$work/apks|" "$work/progui/data/start.conf"
${UI_BENCH_WRAP:-} "$work/progui/ui_bench" >"$work/ui.out" 2>"$work/ui.log" || { tail -5 "$work/ui.log" >&2; exit 1; }
read -r _ wall_ui _ _ cpu_ui _ _ _ _ stall _ _ rows <<<"$(tr -d ',' <"$work/ui.out")"

# The same run headless.
stage_program "$work/progcli"
"$work/progcli/velmora-cli" adapt "$work/apks" --rounds "$rounds" >/dev/null 2>"$work/cli.log" || true
read -r wall_cli cpu_cli <<<"$(sed -n 's/^velmora-cli: took \([0-9.]*\) s, CPU \([0-9.]*\) s.*/\1 \2/p' "$work/cli.log")"

awk -v p="$phones" -v wu="$wall_ui" -v cu="$cpu_ui" -v wc="$wall_cli" -v cc="$cpu_cli" -v rows="$rows" 'BEGIN {
  printf "%-22s %10s %10s %16s\n", "", "wall s", "CPU s", "CPU per phone s"
  printf "%-22s %10.1f %10.2f %16.3f\n", "window (" rows " rows)", wu, cu, cu / p
  printf "%-22s %10.1f %10.2f %16.3f\n", "velmora-cli adapt", wc, cc, cc / p
}'
echo "longest GUI stall: $stall ms"
awk -v cu="$cpu_ui" -v cc="$cpu_cli" 'BEGIN { printf "CPU window / headless: %.2f\n", cu / cc }'
