#!/usr/bin/env bash
# Crash test of the adaptation run (not a unit test): cycles of `velmora-cli
# adapt` on simulated phones killed with SIGKILL at a random moment (every
# other cycle while the service refuses results, so records are on disk when
# the kill comes), each followed by `velmora-cli resend`, the restart that
# cleans up and re-sends. At the end: records complete before the kills (on
# disk or stored), records stored, lost, duplicates, leftover files, changed
# settings, and processes of killed runs still alive after the restart.
#   bench/crash_adapt.sh [build-dir] [cycles] [phones] [time-scale]
# Defaults: build, 20 cycles, 6 phones, time scale 0.1. Run it isolated:
#   flock -o /tmp/velmora-devices.lock bash bench/crash_adapt.sh
# VELMORA_CRASH_KEEP=1 keeps the work folder.
set -euo pipefail
build=${1:-build}
cycles=${2:-20}
phones=${3:-6}
scale=${4:-0.1}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
. "$here/adapt_common.sh"
adapt_setup velmora-crash VELMORA_CRASH_KEEP --test
base="http://127.0.0.1:$service_port"

mkdir -p "$work/apks"
for i in 1 2; do
  "$bin/apkgen" -p "com.velmora.crash.p$i" -a "com.velmora.crash.p$i.MainActivity" -n "1.$i" "$work/apks/p$i.apk"
done
python3 - "$phones" "$work/phones.json" <<'EOF'
import json, sys
n = int(sys.argv[1])
brands = ["Xiaomi", "HUAWEI", "OPPO", "vivo", "samsung", "OnePlus"]
json.dump({"phones": [{"brand": brands[i % len(brands)], "model": "CRASH-%d" % (i + 1),
                       "release": str(6 + i % 8), "installMs": 500} for i in range(n)]},
          open(sys.argv[2], "w"))
EOF

prog=$work/prog
stage_program "$prog"
settings_of() { grep -E '^(testTimes|workPath)=' "$prog/data/start.conf" | sort || true; }
settings_before=$(settings_of)

"$bin/phonesim" --config "$work/phones.json" --ports-file "$work/serials.txt" >/dev/null 2>"$work/sim.log" &
sim=$!
for _ in $(seq 200); do [ -s "$work/serials.txt" ] && break; sleep 0.1; done
adb start-server >/dev/null 2>&1
for _ in $(seq 600); do
  [ "$(adb devices | grep -c $'\tdevice$')" -ge "$phones" ] && break
  sleep 0.1
done

refuse() {  # the service answers 500 to every result and upload
  for type in app_params tordex_ravlin_fail ravlin_monkey_data; do
    curl -s -o /dev/null -X POST "$base/test/faults" -d \
      "{\"path\":\"/Auto/Service\",\"type\":\"$type\",\"mode\":\"answer\",\"status\":500,\"count\":0}"
  done
  curl -s -o /dev/null -X POST "$base/test/faults" -d \
    '{"path":"/Auto/Service/*","type":"","mode":"answer","status":500,"count":0}'
}

# Processes that carry a killed run's mark (pid given) in their environment.
# An adb server the run started is every program's (it holds no slot and the
# next run uses it): not counted.
marked_by() {  # pid
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -q "^VELMORA_RUN=$1:" || continue
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -q 'fork-server' && continue
    echo "${p#/proc/}"
  done
}

# Run length without a kill, to spread the kills over a whole run.
echo "crash: measuring one run ($phones phones, 2 packages x 2 rounds, time scale $scale)" >&2
t0=$(date +%s)
"$prog/velmora-cli" adapt "$work/apks" --rounds 2 >/dev/null 2>"$work/first.log" || true
run_s=$(( $(date +%s) - t0 + 1 ))
echo "crash: a whole run takes ${run_s} s" >&2

: >"$work/complete.txt"
alive_after=0
leftover=0
settings_changed=0
for cycle in $(seq "$cycles"); do
  curl -s -o /dev/null -X POST -d "" "$base/test/faults/clear"
  refusing=0
  if [ $((cycle % 2)) = 0 ]; then refuse; refusing=1; fi
  "$prog/velmora-cli" adapt "$work/apks" --rounds 2 >/dev/null 2>"$work/cycle$cycle.log" &
  cli=$!
  delay=$(python3 -c "import random; print(round(random.uniform(0.5, $run_s), 2))")
  sleep "$delay"
  kill -KILL "$cli" 2>/dev/null || true
  wait "$cli" 2>/dev/null || true
  # Complete before the kill: on disk as a record, or stored by the service.
  python3 - "$prog/logfile" "$work/service.db" >>"$work/complete.txt" <<'EOF'
import glob, json, sqlite3, sys
for path in glob.glob(sys.argv[1] + "/*.dat"):
    try:
        doc = json.load(open(path, encoding="utf-8", errors="replace"))
        print("%s %s" % (doc["type"], doc["params"]["guid"]))
    except Exception as e:
        print("unreadable %s" % path)
db = sqlite3.connect(sys.argv[2])
for t, g in db.execute("SELECT type, guid FROM results WHERE type != 'heartBeat'"):
    print("%s %s" % (t, g))
EOF
  curl -s -o /dev/null -X POST -d "" "$base/test/faults/clear"
  "$prog/velmora-cli" resend >/dev/null 2>>"$work/cycle$cycle.log" || true
  sleep 1
  alive=$(marked_by "$cli" | wc -l)
  marked_by "$cli" | while read -r p; do echo "  alive: $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"; done >&2
  (find "$prog/logfile" "$prog/monkeylog" "$prog/ravlinlog" "$prog/run" -type f; \
   find "$prog/adbfile" -type f -regextype posix-extended -regex '.*/(adb[1-9][0-9]*(_[1-9][0-9]*)?|apkinfo_.*|command_apk_.*)'; \
   find "$work" -maxdepth 1 -name 'velmora-adapt-*') >"$work/left$cycle.txt"
  left=$(wc -l <"$work/left$cycle.txt")
  sed 's/^/  left: /' "$work/left$cycle.txt" >&2
  changed=0
  [ "$(settings_of)" = "$settings_before" ] || changed=1
  alive_after=$((alive_after + alive))
  leftover=$((leftover + left))
  settings_changed=$((settings_changed + changed))
  echo "crash: cycle $cycle killed after ${delay} s (service refusing: $refusing): $alive processes alive, $left files left, settings changed: $changed" >&2
done

python3 - "$work/complete.txt" "$work/service.db" "$alive_after" "$leftover" "$settings_changed" <<'EOF'
import collections, sqlite3, sys
complete = set(l.strip() for l in open(sys.argv[1]) if l.strip())
unreadable = [c for c in complete if c.startswith("unreadable")]
complete -= set(unreadable)
db = sqlite3.connect(sys.argv[2])
stored = collections.Counter("%s %s" % (t, g) for t, g in
                             db.execute("SELECT type, guid FROM results WHERE type != 'heartBeat'"))
uploads = collections.Counter(db.execute("SELECT kind, original_name FROM uploads"))
lost = complete - set(stored)
dups = sum(n - 1 for n in stored.values())
updups = sum(n - 1 for n in uploads.values())
print("records complete before the kills: %d" % len(complete))
print("records stored by the service:     %d" % len(stored))
print("lost:                              %d" % len(lost))
print("duplicates:                        %d" % dups)
print("zip uploads stored twice:          %d" % updups)
print("unreadable records on disk:        %d" % len(unreadable))
print("leftover files after restarts:     %s" % sys.argv[4])
print("changed settings after restarts:   %s" % sys.argv[5])
print("killed runs' processes alive:      %s" % sys.argv[3])
for l in sorted(lost):
    print("  lost: %s" % l)
EOF
