#!/usr/bin/env bash
# A run with failures to look at: `velmora-cli adapt` of one generated package
# on three simulated phones, two models (both Android 8) whose app crashes
# after its start and one refusing the install; writes the matrix as HTML,
# JSON and JUnit into OUT-DIR (not a test).
#   bench/adapt_evidence_demo.sh [build-dir] OUT-DIR [time-scale]
set -euo pipefail
build=${1:-build}
out=$(mkdir -p "${2:?OUT-DIR}" && cd "$2" && pwd)
scale=${3:-0.05}
bin=$build/bin
. "$(dirname "$0")/adapt_common.sh"
adapt_setup velmora-evidence-demo VELMORA_BENCH_KEEP
mkdir -p "$work/apks"
"$bin/apkgen" -p com.velmora.demo.shop -a com.velmora.demo.shop.MainActivity "$work/apks/shop.apk"
cat >"$work/phones.json" <<'JSON'
{"phones": [
  {"brand": "Xiaomi", "model": "Redmi Note 5", "release": "8.1.0", "props": {"ro.build.version.sdk": "27"},
   "faults": {"crashAfterSec": 5}},
  {"brand": "OPPO", "model": "A73", "release": "8.0.0", "props": {"ro.build.version.sdk": "26"},
   "faults": {"crashAfterSec": 5}},
  {"brand": "samsung", "model": "SM-G950F", "release": "9", "props": {"ro.build.version.sdk": "28"},
   "faults": {"installFailure": "INSTALL_FAILED_OLDER_SDK"}}
]}
JSON
"$bin/phonesim" --config "$work/phones.json" --ports-file "$work/serials.txt" >/dev/null 2>"$work/sim.log" &
sim=$!
for _ in $(seq 100); do [ -s "$work/serials.txt" ] && break; sleep 0.1; done
adb start-server >/dev/null 2>&1
for _ in $(seq 300); do [ "$(adb devices | grep -c $'\tdevice$')" -ge 3 ] && break; sleep 0.1; done
[ "$(adb devices | grep -c $'\tdevice$')" -ge 3 ] || { echo "the phones were not listed" >&2; exit 1; }
stage_program "$work/prog"
code=0
"$work/prog/velmora-cli" adapt "$work/apks" --rounds 1 --json --html "$out/matrix.html" --junit "$out/junit.xml" \
  >"$out/matrix.json" 2>"$work/cli.log" || code=$?
# The screenshots the pages link stay with them.
rm -rf "$out/evidence" && cp -a "$work/prog/evidence" "$out/" 2>/dev/null || true
echo "velmora-cli adapt ended with $code; matrix in $out"
