#!/usr/bin/env bash
# Soak of the adaptation run (not a test): simulated phones with faults spread
# over them x generated APKs x rounds through `velmora-cli adapt` against the
# reference service, at a fast clock. bench/soak_check.py then holds three
# views of the run against each other: the matrix printed (--json), the
# service's stored records and uploads (its SQLite file), and the files left
# in the program folder; and reads the samples of velmora-cli's memory and
# descriptors taken while it ran.
#   bench/soak_adapt.sh [build-dir] [phones] [packages] [rounds] [time-scale]
# Defaults: build, 36 phones, 5 packages, 3 rounds, time scale 0.2 (the APK scan watch, 10 s nominal, must outlast the scan of the packages beside the discovery of every phone on a loaded machine).
# Run it isolated (the program ends every adb and aapt it can see):
#   flock -o /tmp/velmora-devices.lock bash bench/soak_adapt.sh
# VELMORA_SOAK_KEEP=1 keeps the work folder; VELMORA_SOAK_LIMIT (s, default
# 1500) is how long the run may take before it counts as not ending by itself.
set -euo pipefail
build=${1:-build}
phones=${2:-36}
packages=${3:-5}
rounds=${4:-3}
scale=${5:-0.2}
limit=${VELMORA_SOAK_LIMIT:-1500}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
sampler=""
before_cleanup() {
  if [ -n "$sampler" ]; then kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; fi
}
. "$here/adapt_common.sh"
adapt_setup velmora-soak VELMORA_SOAK_KEEP --test

mkdir -p "$work/apks"
for i in $(seq "$packages"); do
  "$bin/apkgen" -p "com.velmora.soak.p$i" -a "com.velmora.soak.p$i.MainActivity" -n "1.$i" "$work/apks/p$i.apk"
done

# Phones and their faults: the plan is written first, phonesim's settings from it.
python3 "$here/soak_check.py" plan --phones "$phones" --scale "$scale" --packages "$packages" \
  --rounds "$rounds" --out "$work/plan.json" --phonesim "$work/phones.json"

prog=$work/prog
stage_program "$prog"

"$bin/phonesim" --config "$work/phones.json" --ports-file "$work/serials.txt" >/dev/null 2>"$work/sim.log" &
sim=$!
for _ in $(seq 200); do [ -s "$work/serials.txt" ] && break; sleep 0.1; done
adb start-server >/dev/null 2>&1
listed=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["listed"])' "$work/plan.json")
for _ in $(seq 600); do
  [ "$(adb devices | grep -c $'\tdevice$')" -ge "$listed" ] && break
  sleep 0.1
done
# The server the run finds; everything else of the program must be gone at its end.
server_pids=$(pgrep -x adb | tr '\n' ' ' || true)

echo "soak: $phones phones x $packages packages x $rounds rounds, time scale $scale" >&2
start=$(date +%s%N)
"$prog/velmora-cli" adapt "$work/apks" --rounds "$rounds" --json >"$work/matrix.json" 2>"$work/cli.log" &
cli=$!
python3 "$here/soak_check.py" sample --pid "$cli" --progress "$work/cli.log" --out "$work/samples.tsv" &
sampler=$!
code=""
deadline=$(( $(date +%s) + limit ))
while kill -0 "$cli" 2>/dev/null; do
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "soak: the run did not end within $limit s" >&2
    kill -INT "$cli" 2>/dev/null || true
    sleep 30
    kill -KILL "$cli" 2>/dev/null || true
    code=timeout
    break
  fi
  sleep 0.5
done
if [ -z "$code" ]; then set +e; wait "$cli"; code=$?; set -e; fi
end=$(date +%s%N)
sleep 1  # what the program leaves running must still be there after a moment
wait "$sampler" 2>/dev/null || true
sampler=""

# Processes still running: the program's tools, its scripts, any aapt; the adb
# server found before the run is not the program's.
ps -eo pid=,args= >"$work/ps.txt"

python3 "$here/soak_check.py" check --work "$work" --exit "$code" \
  --wall "$(( (end - start) / 1000000 ))" --server-pids "$server_pids"
