#!/usr/bin/env bash
# What evidence costs when every round passes: `velmora-cli adapt` of 2
# generated packages on 36 simulated phones, with evidence (screenshots and
# log excerpts at failures, cold start and memory per round) and with
# --no-evidence, against the reference service (not a test).
#   bench/adapt_evidence_bench.sh [build-dir] [phones] [time-scale] [rounds]
# Prints both wall times and their ratio (goal <= 1.02).
set -euo pipefail
build=${1:-build}
phones=${2:-36}
scale=${3:-0.05}
rounds=${4:-2}
bin=$build/bin
. "$(dirname "$0")/adapt_common.sh"
adapt_setup velmora-evidence-bench VELMORA_BENCH_KEEP

mkdir -p "$work/apks"
"$bin/apkgen" -p com.velmora.bench.alpha -a com.velmora.bench.alpha.MainActivity "$work/apks/alpha.apk"
"$bin/apkgen" -p com.velmora.bench.beta -a com.velmora.bench.beta.MainActivity "$work/apks/beta.apk"

run_adapt() {  # name, extra options...
  local name=$1
  shift
  start_phones "$phones" 10
  stage_program "$work/prog-$name"
  local code=0
  "$work/prog-$name/velmora-cli" adapt "$work/apks" --rounds "$rounds" --json "$@" >"$work/matrix-$name.json" \
    2>"$work/cli-$name.log" || code=$?
  [ "$code" = 0 ] || { echo "velmora-cli adapt ($name) ended with $code" >&2; tail -5 "$work/cli-$name.log" >&2; }
  sed -n 's/^velmora-cli: took \([0-9.]*\) s.*/\1/p' "$work/cli-$name.log" >"$work/time-$name"
}

echo "velmora-cli adapt: 2 packages x $rounds rounds on $phones phones, time scale $scale"
run_adapt off --no-evidence
run_adapt on
python3 - "$work/matrix-on.json" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))["rows"]
cold = sum(1 for r in rows for h in r["health"] if h["coldStartMs"] is not None)
mem = sum(1 for r in rows for h in r["health"] if h["memoryPssKb"] is not None)
print("with evidence: %d rows, %d cold starts and %d memory readings recorded" % (len(rows), cold, mem))
PY
read -r off <"$work/time-off"
read -r on <"$work/time-on"
awk -v a="$off" -v b="$on" 'BEGIN {
  printf "without evidence %.1f s, with evidence %.1f s, ratio %.3f (goal <= 1.02)\n", a, b, b / a }'
