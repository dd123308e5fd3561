#!/usr/bin/env bash
# The adaptation run as a CI job meets it: `velmora-cli adapt` of 2 generated
# packages x 2 rounds on 36 simulated phones against the reference service,
# beside the same run on one phone (not a test).
#   bench/adapt_bench.sh [build-dir] [phones] [time-scale] [rounds]
# The one-phone run is the floor: one phone's path through every fixed wait
# of the start-up and the rounds (the settings template's runTime, spaceTime
# and waitInstall, the phones' own install and monkey times), with nothing
# else on the machine to wait for. Prints both wall times, their ratio, and
# velmora-cli's own CPU time (its threads, not the adb and aapt it runs) per
# phone-minute as a share of one core.
# Needs the targets velmora-cli, phonesim, tordex-service and apkgen built,
# adb and python3.
set -euo pipefail
build=${1:-build}
phones=${2:-36}
scale=${3:-0.05}
rounds=${4:-2}
bin=$build/bin
. "$(dirname "$0")/adapt_common.sh"
adapt_setup velmora-adapt-bench VELMORA_BENCH_KEEP

mkdir -p "$work/apks"
"$bin/apkgen" -p com.velmora.bench.alpha -a com.velmora.bench.alpha.MainActivity "$work/apks/alpha.apk"
"$bin/apkgen" -p com.velmora.bench.beta -a com.velmora.bench.beta.MainActivity "$work/apks/beta.apk"

# One run (not in a subshell: the phones' process is tracked); writes "wall cpu"
# in seconds from velmora-cli's own closing line to $work/times<phones>.
run_adapt() {  # phones
  start_phones "$1"
  stage_program "$work/prog$1"
  local code=0
  "$work/prog$1/velmora-cli" adapt "$work/apks" --rounds "$rounds" --json >"$work/matrix$1.json" \
    2>"$work/cli$1.log" || code=$?
  if [ "$code" != 0 ]; then
    echo "velmora-cli adapt on $1 phones ended with $code (log: $work/cli$1.log)" >&2
    tail -5 "$work/cli$1.log" >&2
  fi
  python3 - "$work/matrix$1.json" "$1" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))["rows"]
bad = [r for r in rows if r["verdict"] != "pass"]
if len(rows) != 2 * int(sys.argv[2]) or bad:
    print("unexpected matrix: %d rows, %d not passed" % (len(rows), len(bad)), file=sys.stderr)
PY
  sed -n 's/^velmora-cli: took \([0-9.]*\) s, CPU \([0-9.]*\) s.*/\1 \2/p' "$work/cli$1.log" >"$work/times$1"
}

echo "velmora-cli adapt: 2 packages x $rounds rounds, time scale $scale, reference service"
run_adapt 1
run_adapt "$phones"
read -r floor floor_cpu <"$work/times1"
read -r wall cpu <"$work/times$phones"
awk -v p="$phones" -v w="$wall" -v f="$floor" -v c="$cpu" -v fc="$floor_cpu" 'BEGIN {
  printf "%-28s %10s %10s\n", "", "wall s", "CPU s"
  printf "%-28s %10.1f %10.2f\n", "1 phone (floor)", f, fc
  printf "%-28s %10.1f %10.2f\n", p " phones", w, c
  printf "wall / floor: %.3f (goal <= 1.05)\n", w / f
  printf "CPU per phone-minute: %.2f s = %.2f %% of one core per phone (goal <= 1 %%)\n", c / p / (w / 60), 100 * c / p / w
}'
