# Shared by the adaptation benchmarks: sourced, not run.
# adapt_setup checks the tools, makes the work folder (removed at the end unless the
# named variable is 1), points HOME, TMPDIR and adb's server port into it and starts
# the reference service; sets bin (absolute), work, svc, service_port. A script's
# own clean-up runs first when it defines before_cleanup. stage_program makes a
# program folder that logs in as the service's demo user.

adapt_setup() {  # work-folder prefix, keep variable, extra tordex-service options...
  local prefix=$1
  keep_var=$2
  shift 2
  for tool in "$bin/velmora-cli" "$bin/phonesim" "$bin/tordex-service" "$bin/apkgen" adb python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
  bin=$(cd "$bin" && pwd)
  work=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")
  sim=""
  svc=""
  trap adapt_cleanup EXIT

  export HOME=$work TMPDIR=$work VELMORA_TIME_SCALE=$scale
  ANDROID_ADB_SERVER_PORT=$(free_port)
  export ANDROID_ADB_SERVER_PORT
  service_port=$(free_port)
  "$bin/tordex-service" serve --db "$work/service.db" --port "$service_port" "$@" \
    --public-url "http://127.0.0.1:$service_port" --demo >"$work/service.log" 2>&1 &
  svc=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$service_port/auto/service/help_info" && break
    sleep 0.1
  done
}

adapt_cleanup() {
  if declare -F before_cleanup >/dev/null; then before_cleanup || true; fi
  adb kill-server >/dev/null 2>&1 || true
  for p in $sim $svc; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "${!keep_var:-0}" = 1 ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A program folder of its own: the build's adbfile, working folders, companion app,
# the settings template's waits with the demo user remembered.
stage_program() {  # dir
  local prog=$1
  rm -rf "$prog"
  mkdir -p "$prog"/{run,logfile,monkeylog,ravlinlog,apktemp,data}
  cp -a "$bin/adbfile" "$prog/"
  cp "$bin/velmora-cli" "$bin/ravlin.apk" "$prog/"
  sed -e 's/^userName=.*/userName=demo/' -e 's/^passWord=.*/passWord=demo/' -e 's/^remember=.*/remember=1/' \
    -e "s/^serviceHost=.*/serviceHost=127.0.0.1:$service_port/" "$bin/data/start.conf" >"$prog/data/start.conf"
  export QUORVEL_DATA_DIRS="$prog/data:$prog/data"
}

# count generated phones (brands in turn, models SIM-1..., Android releases 5
# upwards in turn over span releases, default 6) on a fresh adb server; the
# simulator's pid in sim. Ends the script when they are not all listed.
start_phones() {  # count [span]
  local n=$1 span=${2:-6}
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; sim=""; fi
  adb kill-server >/dev/null 2>&1 || true
  python3 - "$n" "$span" >"$work/phones.json" <<'PY'
import json, sys
n, span = int(sys.argv[1]), int(sys.argv[2])
brands = ["Xiaomi", "HUAWEI", "OPPO", "vivo", "samsung", "Meizu"]
print(json.dumps({"phones": [{"brand": brands[i % len(brands)], "model": "SIM-%d" % (i + 1),
                              "release": str(5 + i % span)} for i in range(n)]}))
PY
  rm -f "$work/serials.txt"
  "$bin/phonesim" --config "$work/phones.json" --ports-file "$work/serials.txt" >/dev/null 2>"$work/sim.log" &
  sim=$!
  for _ in $(seq 100); do [ -s "$work/serials.txt" ] && break; sleep 0.1; done
  adb start-server >/dev/null 2>&1
  for _ in $(seq 300); do
    [ "$(adb devices | grep -c $'\tdevice$')" -ge "$n" ] && return 0
    sleep 0.1
  done
  echo "the phones were not listed" >&2
  exit 1
}
