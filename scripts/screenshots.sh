#!/usr/bin/env bash
# Runs velmora under Xvfb against the reference service and writes
# screenshots of its windows into docs/screenshots/ (PNG).
# Needs a built tree (build/bin); installs Xvfb, xdotool, ImageMagick and openbox when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=${VELMORA_BIN:-$root/build/bin}
out=$root/docs/screenshots
mkdir -p "$out"

need=()
for p in xvfb xauth xdotool imagemagick openbox; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ "${1:-}" != "--inside" ]; then
  exec xvfb-run -a -s "-screen 0 1366x768x24" bash "$0" --inside
fi

work=$(mktemp -d)
keep=${VELMORA_KEEP_WORK:-0}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin/tordex-service" serve --db "$work/service.db" --port "$port" \
  --public-url "http://127.0.0.1:$port" --demo >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/auto/service/help_info" && break
  sleep 0.2
done

# Three simulated phones on an adb server port of their own, at the demo clock:
# the HUAWEI refuses the installs, the vivo's apps crash.
export VELMORA_TIME_SCALE=${VELMORA_TIME_SCALE:-0.05}
export ANDROID_ADB_SERVER_PORT=$((port + 1))
cat >"$work/phones.json" <<'JSON'
{"phones": [
  {"brand": "Xiaomi", "model": "Redmi Note 8", "release": "10"},
  {"brand": "HUAWEI", "model": "P30", "release": "9", "faults": {"installFailure": "INSTALL_FAILED_TEST_ONLY"}},
  {"brand": "vivo", "model": "X9", "release": "7.1.2", "faults": {"crashAfterSec": 5}}
]}
JSON
"$bin/phonesim" --config "$work/phones.json" --ports-file "$work/phonesim.serials" 2>"$work/phonesim.log" &
pids+=($!)
"$bin/adbfile/adb" start-server >/dev/null 2>&1 || true

# Two demo APKs in the page's folder.
apks=$work/apks
mkdir -p "$apks"
"$bin/apkgen" -p com.velmora.demo.alpha -a com.velmora.demo.alpha.MainActivity -n 1.0 "$apks/alpha.apk"
"$bin/apkgen" -p com.velmora.demo.beta -a com.velmora.demo.beta.MainActivity -n 2.3 "$apks/beta.apk"

# A settings file of its own: the demo login remembered, hosts on this service.
mkdir -p "$work/data1"
sed -e "s/127\.0\.0\.1:8090/127.0.0.1:$port/g" -e "s/^userName=.*/userName=demo/" \
  -e "s/^passWord=.*/passWord=demo/" -e "s/^remember=.*/remember=1/" -e "s/^testTimes=.*/testTimes=2/" \
  -e "s|^workPath=.*|workPath=$apks|" "$root/data/start.conf" >"$work/data1/start.conf"
export QUORVEL_DATA_DIRS=$work/data1:$work/data2
export VELMORA_MESSAGE_LOG=$work/messages.txt

shot() {  # shot NAME WINDOW-ID
  import -window "$2" "$out/$1.png"
  echo "wrote $out/$1.png"
}
window_of() {  # the newest visible window whose name matches
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

shot_over() {  # shot_over NAME WINDOW-ID: the window and whatever stands over it
  eval "$(xdotool getwindowgeometry --shell "$2")"
  import -window root -crop "${WIDTH}x${HEIGHT}+$X+$Y" +repage "$out/$1.png"
  echo "wrote $out/$1.png"
}

# A window manager: dialogs get placed and focused, tooltips shown as on a desktop.
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 0.5

# A login that fails, with its real message box (no message log), in a run of its own.
mkdir -p "$work/fail1"
sed -e "s/^passWord=.*/passWord=wrong/" "$work/data1/start.conf" >"$work/fail1/start.conf"
QUORVEL_DATA_DIRS=$work/fail1:$work/fail2 VELMORA_MESSAGE_LOG= "$bin/velmora" >"$work/velmora-fail.out" 2>&1 &
fail_pid=$!
pids+=($fail_pid)
fail_main=$(window_of '^Velmora$')
fail_login=$(window_of '^登录$')
xdotool windowactivate --sync "$fail_login" 2>/dev/null || xdotool windowfocus --sync "$fail_login" || true
xdotool key --window "$fail_login" Return
box=$(window_of '^测试Tordex$') && { sleep 0.5; shot_over login-failed "$fail_main"; }
kill "$fail_pid" 2>/dev/null || true
wait "$fail_pid" 2>/dev/null || true

"$bin/velmora" >"$work/velmora.out" 2>&1 &
pids+=($!)
main=$(window_of '^Velmora$')
login=$(window_of '^登录$')
sleep 0.5
shot login "$login"
shot main-before-login root
xdotool windowactivate --sync "$login" 2>/dev/null || xdotool windowfocus --sync "$login" || true
xdotool key --window "$login" Return
for _ in $(seq 50); do
  xdotool search --onlyvisible --name '^登录$' >/dev/null 2>&1 || break
  sleep 0.2
done
sleep 1
shot main "$main"

# The folder dialog of 选择 opens in the APK folder, in Chinese.
click() {  # click X Y (window coordinates)
  xdotool mousemove --window "$main" "$1" "$2" click 1
}
click $((1024 - 380 - 55)) $((100 + 51 + 96))
if dialog=$(window_of '^请选择APK所在路径$'); then
  sleep 0.5
  shot_over file-dialog "$main"
  xdotool windowactivate --sync "$dialog" 2>/dev/null || true
  xdotool key Escape || true
  sleep 0.5
fi

# The adaptation page: wait for the phones and the companion phase, tick both
# APKs and start; one shot while it runs, one after.
# The companion phase ends with a state report to the service.
for _ in $(seq 150); do
  [ "$(grep -c heartBeat "$work/service.log" 2>/dev/null || true)" -ge 2 ] && break
  sleep 0.2
done
sleep 1
W=1024
tree_left=$((W - 360))
click $((tree_left + 12)) $((100 + 53 + 8))
click $((tree_left + 12)) $((100 + 53 + 24))
log_start=$(wc -c <"$bin/debug.log")
click $((tree_left - 210 + 40)) $((100 + 22 + 12))
sleep 4
shot adapt-running "$main"
for _ in $(seq 300); do
  tail -c +"$log_start" "$bin/debug.log" | grep -q "超时检测--------------end" && break
  sleep 0.5
done
sleep 2
shot adapt-done "$main"

# The vivo's result cell under the pointer shows its rounds; a double click
# opens its evidence. Its row is its slot, which its evidence folder is named by.
run_dir=$(ls -td "$bin"/evidence/*/ 2>/dev/null | head -n 1)
vivo=$(ls "$run_dir" 2>/dev/null | grep -m 1 '_vivo_X9_' || true)
if [ -n "$vivo" ]; then
  row=$((10#${vivo%%_*} - 1))
  cell_x=$((40 + 1 + 847 + 41))
  cell_y=$((100 + 421 + 1 + 33 + row * 30 + 15))
  xdotool mousemove --window "$main" "$cell_x" "$cell_y"
  sleep 2.5
  # The window and the tooltip, which may reach out of it.
  eval "$(xdotool getwindowgeometry --shell "$main")"
  x0=$X y0=$Y x1=$((X + WIDTH)) y1=$((Y + HEIGHT))
  for id in $(xdotool search --onlyvisible --class velmora 2>/dev/null); do
    [ "$id" = "$main" ] && continue
    eval "$(xdotool getwindowgeometry --shell "$id")"
    x0=$((X < x0 ? X : x0)) y0=$((Y < y0 ? Y : y0))
    x1=$((X + WIDTH > x1 ? X + WIDTH : x1)) y1=$((Y + HEIGHT > y1 ? Y + HEIGHT : y1))
  done
  import -window root -crop "$((x1 - x0))x$((y1 - y0))+$x0+$y0" +repage "$out/adapt-tooltip.png"
  echo "wrote $out/adapt-tooltip.png"
  xdotool click --repeat 2 --delay 80 1
  evidence=$(window_of '^失败证据')
  sleep 1
  shot adapt-evidence "$evidence"
  xdotool key Escape || true
else
  echo "no evidence of the vivo X9 in $run_dir: no tooltip or evidence screenshot"
fi

# 数据报告 on a machine without a browser opens in a window of the program's own
# (where a browser is set up, the page goes there and there is no shot).
click $((1024 - 398 + 34)) 41
if report=$(window_of '^数据报告$'); then
  sleep 2
  shot data-report "$report"
  xdotool windowclose "$report" 2>/dev/null || true
fi

# The API page: a window holding a web view draws through OpenGL, which a
# capture from outside shows black, so the page test draws its own images
# (editor, manager, and the runner after a run against a reference service).
if [ -x "$bin/test_api_pages" ]; then
  VELMORA_SCREENSHOT_DIR=$out QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 VELMORA_BIN_DIR=$bin \
    "$bin/test_api_pages" --gtest_filter='*ScriptFromTheEditorRunsFromTheRunnerPage' >"$work/api_pages.out" 2>&1 &&
    echo "wrote $out/api-editor.png $out/api-manager.png $out/api-runner.png" ||
    echo "API page screenshots failed (see $work/api_pages.out)"
fi

# The adaptation matrix's HTML report of a run with failures (one crash on two
# phone models, an install refusal on a third), drawn by Qt WebEngine in the
# report test. A run whose phone gave no screenshot is run again.
if [ -x "$bin/test_report_browser" ]; then
  for _ in 1 2 3; do
    rm -rf "$work/report"
    bash "$root/bench/adapt_evidence_demo.sh" "$(dirname "$bin")" "$work/report" 0.05 >"$work/report.out" 2>&1 || true
    [ "$(find "$work/report/evidence" -name '*.png' 2>/dev/null | wc -l)" -ge 3 ] && break
  done
  VELMORA_REPORT_PAGE=$work/report/matrix.html VELMORA_SCREENSHOT_DIR=$out QT_QPA_PLATFORM=offscreen \
    QTWEBENGINE_DISABLE_SANDBOX=1 "$bin/test_report_browser" --gtest_filter='*PictureOfAReportForTheDocs' \
    >>"$work/report.out" 2>&1 && echo "wrote $out/adapt-report.png" ||
    echo "report screenshot failed (see $work/report.out)"
fi
