#!/usr/bin/env bash
# Phone discovery as a user meets it: `velmora-cli devices` against simulated
# phones at real time (time scale 1, every shell answer about 100 ms late, as
# real phones answer), beside a plain shell loop that runs the same three
# getprop commands per phone with Debian's adb (not a test).
#   bench/discovery_bench.sh [build-dir] [phones] [rounds]
# Prints, per round: the loop's time, velmora-cli's time with the adb server
# already running, their ratio, and velmora-cli's time from a stopped server
# (the server start included); then the same for one phone.
# Needs the targets velmora-cli and phonesim built, adb and python3.
set -euo pipefail
build=${1:-build}
phones=${2:-36}
rounds=${3:-1}
delay_ms=100
bin=$build/bin
for tool in "$bin/velmora-cli" "$bin/phonesim" adb python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
bin=$(cd "$bin" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-discovery-bench.XXXXXX")
sim=""
cleanup() {
  adb kill-server >/dev/null 2>&1 || true
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# An adb server of its own: HOME, TMPDIR and a free port.
export HOME=$work TMPDIR=$work VELMORA_TIME_SCALE=1
ANDROID_ADB_SERVER_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export ANDROID_ADB_SERVER_PORT

# The program folder velmora-cli runs from, with Debian's adb in adbfile.
prog=$work/prog
mkdir -p "$prog/adbfile" "$prog/run" "$work/data"
cp "$bin/velmora-cli" "$prog/"
cp /usr/bin/adb "$prog/adbfile/adb"
printf '[default]\n' >"$work/data/start.conf"
export QUORVEL_DATA_DIRS="$work/data:$work/data"

ms_now() { date +%s%3N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

start_phones() {  # count
  local n=$1
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; sim=""; fi
  adb kill-server >/dev/null 2>&1 || true
  python3 - "$n" "$delay_ms" >"$work/phones.json" <<'PY'
import json, sys
n, delay = int(sys.argv[1]), int(sys.argv[2])
brands = ["Xiaomi", "HUAWEI", "OPPO", "vivo", "samsung", "Meizu"]
print(json.dumps({"phones": [{"brand": brands[i % len(brands)], "model": "SIM-%d" % (i + 1),
                              "release": str(5 + i % 6), "faults": {"delayMs": delay}} for i in range(n)]}))
PY
  rm -f "$work/serials.txt"
  "$bin/phonesim" --config "$work/phones.json" --ports-file "$work/serials.txt" >/dev/null 2>"$work/sim.log" &
  sim=$!
  for _ in $(seq 100); do [ -s "$work/serials.txt" ] && break; sleep 0.1; done
  [ -s "$work/serials.txt" ] || { echo "phonesim did not start" >&2; exit 1; }
}

wait_listed() {  # count
  adb start-server >/dev/null 2>&1
  for _ in $(seq 200); do
    [ "$(adb devices | grep -c $'\tdevice$')" -ge "$1" ] && return 0
    sleep 0.1
  done
  echo "the phones were not listed" >&2; exit 1
}

# The plain loop: three getprop commands per phone, one after the other.
shell_loop_ms() {
  local t0 t1 s
  t0=$(ms_now)
  for s in $(adb devices | sed -n 's/\tdevice$//p'); do
    adb -s "$s" shell getprop ro.product.brand >/dev/null
    adb -s "$s" shell getprop ro.product.model >/dev/null
    adb -s "$s" shell getprop ro.build.version.release >/dev/null
  done
  t1=$(ms_now)
  echo $((t1 - t0))
}

# velmora-cli devices; checks that every phone was listed in adb's order.
cli_ms() {  # expected count
  local t0 t1 listed
  t0=$(ms_now)
  "$prog/velmora-cli" devices >"$work/cli.out" 2>"$work/cli.err" || { tail -20 "$work/cli.err" >&2; exit 1; }
  t1=$(ms_now)
  listed=$(tail -n +2 "$work/cli.out" | awk '{ print $2 }')
  if [ "$(printf '%s\n' "$listed" | grep -c .)" -ne "$1" ]; then
    echo "velmora-cli listed $(printf '%s\n' "$listed" | grep -c .) of $1 phones" >&2; exit 1
  fi
  if [ "$listed" != "$(adb devices | sed -n 's/\tdevice$//p')" ]; then
    echo "velmora-cli's order differs from adb's" >&2; exit 1
  fi
  echo $((t1 - t0))
}

measure() {  # phones
  local n=$1 r loop warm cold
  start_phones "$n"
  wait_listed "$n"
  for r in $(seq "$rounds"); do
    loop=$(shell_loop_ms)
    warm=$(cli_ms "$n")
    adb kill-server >/dev/null 2>&1 || true
    sleep 2  # the killed server's port is free again
    cold=$(cli_ms "$n")
    wait_listed "$n"
    echo "$n phones, round $r (answers ${delay_ms} ms late, time scale 1):"
    echo "  shell loop (3 x adb shell getprop per phone): ${loop} ms"
    echo "  velmora-cli devices, server running:          ${warm} ms  ratio to the loop $(ratio "$warm" "$loop")"
    echo "  velmora-cli devices, server started by it:    ${cold} ms"
  done
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
measure "$phones"
measure 1
