#!/usr/bin/env bash
# Builds Velmora and shows its main job. When no Tordex service answers on
# 127.0.0.1:8090 it starts the bundled reference service (demo user demo /
# demo); when no phone is attached it starts six simulated phones, two of
# them faulty (one refuses installs, one's apps crash). With a display it
# starts the window; without one it runs the same demo headless and prints
# the compatibility matrix, the API table and the HTML report's path.
# Everything it started ends with it, also on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

bin=$root/build/bin
state=${XDG_STATE_HOME:-$HOME/.local/state}/velmora-demo
mkdir -p "$state"
pids=()
started_phones=0
demo_scale=0.05

cleanup() {
  trap - EXIT INT TERM
  [ "$started_phones" = 1 ] && "$bin/adbfile/adb" kill-server >/dev/null 2>&1
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

service_answers() { curl -s -o /dev/null --max-time 2 http://127.0.0.1:8090/auto/service/help_info; }
# Taken means something accepts a connection there. A bind test would also
# fail on the TIME-WAIT sockets a run of a minute ago left, which the service
# itself binds over.
port_taken() { timeout 2 bash -c ': </dev/tcp/127.0.0.1/8090' 2>/dev/null; }

if service_answers; then
  echo "using the Tordex service that answers on 127.0.0.1:8090"
elif port_taken; then
  echo "127.0.0.1:8090 is taken by a program that is not a Tordex service;" >&2
  echo "stop it (see: ss -ltnp 'sport = :8090') or point serviceHost in the settings elsewhere." >&2
  exit 1
else
  echo "starting the reference service on 127.0.0.1:8090 (its data stays in $state)"
  "$bin/tordex-service" serve --db "$state/service.db" --port 8090 \
    --public-url http://127.0.0.1:8090 --demo >"$state/service.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    service_answers && break
    kill -0 "${pids[-1]}" 2>/dev/null || { tail -5 "$state/service.log" >&2; exit 1; }
    sleep 0.2
  done
  service_answers || { echo "the reference service did not answer (log: $state/service.log)" >&2; exit 1; }
fi

if "$bin/adbfile/adb" devices 2>/dev/null | grep -q -P '\tdevice$'; then
  echo "using the phones attached to adb (real phones run at real time)"
else
  echo "no phone attached: starting six simulated phones (HUAWEI P30 refuses installs, vivo X9's apps crash)"
  cat >"$state/phones.json" <<'JSON'
{"phones": [
  {"brand": "Xiaomi", "model": "Redmi Note 8", "release": "10"},
  {"brand": "HUAWEI", "model": "P30", "release": "9",
   "faults": {"installFailure": "INSTALL_FAILED_NO_MATCHING_ABIS"}},
  {"brand": "vivo", "model": "X9", "release": "7.1.2", "faults": {"crashAfterSec": 5}},
  {"brand": "OPPO", "model": "Reno5", "release": "11"},
  {"brand": "samsung", "model": "Galaxy S10", "release": "12"},
  {"brand": "Meizu", "model": "16th", "release": "8.1.0"}
]}
JSON
  # The simulated phones and the program share a faster clock: a round takes seconds.
  export VELMORA_TIME_SCALE=$demo_scale
  echo "the demo runs every wait of the program at $demo_scale of its real length (VELMORA_TIME_SCALE)"
  "$bin/phonesim" --config "$state/phones.json" --ports-file "$state/phonesim.serials" \
    2>"$state/phonesim.log" &
  pids+=($!)
  started_phones=1
  "$bin/adbfile/adb" start-server >/dev/null 2>&1 || true
  for _ in $(seq 100); do
    [ "$("$bin/adbfile/adb" devices | grep -c -P '\tdevice$')" -ge 6 ] && break
    sleep 0.2
  done
fi

# The demo's settings of its own, with the demo APKs as the page's folder.
apks=$state/demo-apks
mkdir -p "$apks" "$state/data"
chmod 700 "$state/data"  # it keeps the demo login
"$bin/apkgen" -p com.velmora.demo.alpha -a com.velmora.demo.alpha.MainActivity -n 1.0 -l Alpha "$apks/alpha.apk"
"$bin/apkgen" -p com.velmora.demo.beta -a com.velmora.demo.beta.MainActivity -n 2.3 -l Beta "$apks/beta.apk"
export QUORVEL_DATA_DIRS=$state/data:$state/data
[ -f "$state/data/start.conf" ] || install -m 600 "$bin/data/start.conf" "$state/data/start.conf"
sed -i -e "s|^workPath=.*|workPath=$apks|" -e "s/^testTimes=.*/testTimes=2/" "$state/data/start.conf"
VELMORA_PASSWORD=${VELMORA_PASSWORD:-demo} "$bin/velmora-cli" login --user demo --remember \
  2>>"$state/cli.log" || echo "the demo login failed (log: $state/cli.log); log in by hand in the window"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo
  echo "1. Log in: the login window is filled with the demo login; press 登录."
  echo "2. Tick alpha.apk and beta.apk in 本地安装包 (top right) and press 执行; the device list shows every phone's rounds."
  echo "3. Close the window to end the demo. Logs: $bin/debug.log and $state"
  "$bin/velmora" 2>>"$state/velmora.log" || true
  exit 0
fi

echo
echo "no display: the same demo without the window"
echo
echo "== an adaptation run of two demo APKs, 2 rounds (velmora-cli adapt)"
"$bin/velmora-cli" adapt "$apks" --rounds 2 --html "$state/adapt-report.html" 2>>"$state/cli.log" || true
echo "The HTML report: $state/adapt-report.html"
script=$state/demo-script.xml
if curl -sf -o "$script" http://127.0.0.1:8090/apitest/script/1; then
  echo
  echo "== the service's demo API script, 50 threads (velmora-cli api-run)"
  "$bin/velmora-cli" api-run "$script" --max-threads 50 2>>"$state/cli.log" || true
fi
echo
echo "Logs of this run: $bin/debug.log and $state"
