#!/usr/bin/env bash
# Builds the program and runs it against the bundled reference service and
# simulated phones when nothing else is configured: a service already
# answering on 127.0.0.1:8090 (the template's serviceHost) and phones already
# attached to adb are used as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)"

bin=$PWD/build/bin
state=${XDG_STATE_HOME:-$HOME/.local/state}/velmora-demo
mkdir -p "$state"
pids=()
started_phones=0
started_service=0
# The demo's simulated phones and its adaptation run use a faster clock.
demo_scale=0.05
cleanup() {
  [ "$started_phones" = 1 ] && "$bin/adbfile/adb" kill-server >/dev/null 2>&1
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

if ! curl -s -o /dev/null --max-time 2 http://127.0.0.1:8090/auto/service/help_info; then
  echo "starting the reference service on 127.0.0.1:8090 (data in $state)"
  "$bin/tordex-service" serve --db "$state/service.db" --port 8090 \
    --public-url http://127.0.0.1:8090 --demo >"$state/service.log" 2>&1 &
  pids+=($!)
  started_service=1
  for _ in $(seq 50); do
    curl -s -o /dev/null --max-time 1 http://127.0.0.1:8090/auto/service/help_info && break
    sleep 0.2
  done
fi

if ! "$bin/adbfile/adb" devices 2>/dev/null | grep -q -P '\tdevice$'; then
  echo "no phone attached: starting three simulated phones (one without room for installs, one whose apps crash)"
  cat >"$state/phones.json" <<'JSON'
{"phones": [
  {"brand": "Xiaomi", "model": "Redmi Note 8", "release": "10"},
  {"brand": "HUAWEI", "model": "P30", "release": "9",
   "faults": {"installFailure": "INSTALL_FAILED_INSUFFICIENT_STORAGE"}},
  {"brand": "vivo", "model": "X9", "release": "7.1.2", "faults": {"crashAfterSec": 5}}
]}
JSON
  VELMORA_TIME_SCALE=$demo_scale "$bin/phonesim" --config "$state/phones.json" \
    --ports-file "$state/phonesim.serials" 2>"$state/phonesim.log" &
  pids+=($!)
  started_phones=1
  "$bin/adbfile/adb" start-server >/dev/null 2>&1 || true
  for _ in $(seq 50); do
    [ "$("$bin/adbfile/adb" devices | grep -c -P '\tdevice$')" -ge 3 ] && break
    sleep 0.2
  done
fi

echo
echo "== phones (velmora-cli devices)"
"$bin/velmora-cli" devices 2>>"$state/cli.log" || true
if [ "$started_phones" = 1 ]; then
  # Two demo APKs through the whole adaptation run, on the simulated phones only.
  apks=$state/demo-apks
  mkdir -p "$apks"
  "$bin/apkgen" -p com.velmora.demo.alpha -a com.velmora.demo.alpha.MainActivity -n 1.0 "$apks/alpha.apk"
  "$bin/apkgen" -p com.velmora.demo.beta -a com.velmora.demo.beta.MainActivity -n 2.3 "$apks/beta.apk"
  login=()
  if [ "$started_service" = 1 ]; then login=(--user demo); fi
  echo
  echo "== an adaptation run of two demo APKs, 2 rounds (velmora-cli adapt)"
  echo "   at 20 times the real clock (VELMORA_TIME_SCALE=$demo_scale): every wait of the program is shortened"
  VELMORA_PASSWORD=demo VELMORA_TIME_SCALE=$demo_scale "$bin/velmora-cli" adapt "$apks" --rounds 2 \
    --html "$state/adapt-report.html" "${login[@]}" 2>>"$state/cli.log" || true
  echo "The HTML report: $state/adapt-report.html"
fi
echo
echo "== the companion app package (velmora-cli apk-info)"
"$bin/velmora-cli" apk-info "$bin/ravlin.apk" 2>>"$state/cli.log" || true

script=$state/demo-script.xml
if curl -sf -o "$script" http://127.0.0.1:8090/apitest/script/1; then
  echo
  echo "== the service's demo API script, 50 threads (velmora-cli api-run)"
  "$bin/velmora-cli" api-run "$script" --max-threads 50 2>>"$state/cli.log" || true
fi
echo
echo "Logs of this run: $state"
echo "The reference service's pages: http://127.0.0.1:8090/apitest/index (user demo, password demo)."
if [ -t 0 ] && [ ${#pids[@]} -gt 0 ]; then
  read -r -p "Press Enter to stop the reference service and the simulated phones. " _
fi
