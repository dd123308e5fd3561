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
for tool in "$bin/velmora-cli" "$bin/phonesim" "$bin/tordex-service" "$bin/apkgen" adb python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
bin=$(cd "$bin" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-soak.XXXXXX")
sim=""
svc=""
sampler=""
cleanup() {
  [ -n "$sampler" ] && { kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; }
  adb kill-server >/dev/null 2>&1 || true
  for p in $sim $svc; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "${VELMORA_SOAK_KEEP:-0}" = 1 ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export HOME=$work TMPDIR=$work VELMORA_TIME_SCALE=$scale
ANDROID_ADB_SERVER_PORT=$(free_port)
export ANDROID_ADB_SERVER_PORT
service_port=$(free_port)

"$bin/tordex-service" serve --db "$work/service.db" --port "$service_port" --test \
  --public-url "http://127.0.0.1:$service_port" --demo >"$work/service.log" 2>&1 &
svc=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$service_port/auto/service/help_info" && break
  sleep 0.1
done

mkdir -p "$work/apks"
for i in $(seq "$packages"); do
  "$bin/apkgen" -p "com.velmora.soak.p$i" -a "com.velmora.soak.p$i.MainActivity" -n "1.$i" "$work/apks/p$i.apk"
done

# Phones and their faults: the plan is written first, phonesim's settings from it.
python3 "$here/soak_check.py" plan --phones "$phones" --scale "$scale" --packages "$packages" \
  --rounds "$rounds" --out "$work/plan.json" --phonesim "$work/phones.json"

prog=$work/prog
mkdir -p "$prog"/{run,logfile,monkeylog,ravlinlog,apktemp,data}
cp -a "$bin/adbfile" "$prog/"
cp "$bin/velmora-cli" "$bin/ravlin.apk" "$prog/"
sed -e 's/^userName=.*/userName=demo/' -e 's/^passWord=.*/passWord=demo/' -e 's/^remember=.*/remember=1/' \
  -e "s/^serviceHost=.*/serviceHost=127.0.0.1:$service_port/" "$bin/data/start.conf" >"$prog/data/start.conf"
export QUORVEL_DATA_DIRS="$prog/data:$prog/data"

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
