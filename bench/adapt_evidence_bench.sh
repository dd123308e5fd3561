#!/usr/bin/env bash
# What evidence costs when every round passes: `velmora-cli adapt` of 2
# generated packages on 36 simulated phones, with evidence (screenshots and
# log excerpts at failures, cold start and memory per round) and with
# --no-evidence, against the reference service (not a test).
#   bench/adapt_evidence_bench.sh [build-dir] [phones] [time-scale] [rounds] [pairs]
# Runs the two variants in pairs, their order swapped from pair to pair, so
# drift and neighbours' load fall on both; prints each pair's ratio and the
# median (goal <= 1.02), the load average before each run, and what the
# evidence runs asked of the phones beyond the plain runs.
set -euo pipefail
build=${1:-build}
phones=${2:-36}
scale=${3:-0.05}
rounds=${4:-2}
pairs=${5:-5}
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
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  local code=0
  "$work/prog-$name/velmora-cli" adapt "$work/apks" --rounds "$rounds" --json "$@" >"$work/matrix-$name.json" \
    2>"$work/cli-$name.log" || code=$?
  [ "$code" = 0 ] || { echo "velmora-cli adapt ($name) ended with $code" >&2; tail -5 "$work/cli-$name.log" >&2; }
  local took
  took=$(sed -n 's/^velmora-cli: took \([0-9.]*\) s.*/\1/p' "$work/cli-$name.log")
  echo "$took" >"$work/time-$name"
  local failing
  failing=$(python3 -c 'import json, sys; print(sum(r["verdict"] != "pass" for r in json.load(open(sys.argv[1]))["rows"]))' \
    "$work/matrix-$name.json" 2>/dev/null || echo "?")
  printf '  %-6s %6.1f s  (load %s before, exit %s, %s rows not passing)\n' "$name" "$took" "$load" "$code" "$failing"
}

# What a run asked of the phones for evidence, from its debug log: screenshots
# and memory reads (each one adb call), and failures kept.
asked() {  # program folder
  local log=$1/debug.log
  printf 'screencap %d, meminfo %d, failures kept %d' "$(grep -c ': -p: [0-9]* bytes' "$log" || true)" \
    "$(grep -c 'dumpsys meminfo' "$log" || true)" "$(grep -c '失败证据' "$log" || true)"
}

echo "velmora-cli adapt: 2 packages x $rounds rounds on $phones phones, time scale $scale, $pairs pairs"
ratios=()
for p in $(seq "$pairs"); do
  if [ $((p % 2)) = 1 ]; then
    run_adapt "off$p" --no-evidence
    run_adapt "on$p"
  else
    run_adapt "on$p"
    run_adapt "off$p" --no-evidence
  fi
  read -r off <"$work/time-off$p"
  read -r on <"$work/time-on$p"
  ratio=$(awk -v a="$off" -v b="$on" 'BEGIN { printf "%.3f", b / a }')
  ratios+=("$ratio")
  echo "pair $p: ratio $ratio; with evidence $(asked "$work/prog-on$p"); without $(asked "$work/prog-off$p")"
done
python3 - "$work/matrix-on1.json" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))["rows"]
cold = sum(1 for r in rows for h in r["health"] if h["coldStartMs"] is not None)
mem = sum(1 for r in rows for h in r["health"] if h["memoryPssKb"] is not None)
fails = sum(1 for r in rows if r["verdict"] != "pass")
print("with evidence: %d rows (%d not passing), %d cold starts and %d memory readings recorded"
      % (len(rows), fails, cold, mem))
PY
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END {
  m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
  printf "median ratio %.3f of %d pairs (lowest %.3f, highest %.3f; goal <= 1.02)\n", m, NR, r[1], r[NR] }'
echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
