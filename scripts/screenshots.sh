#!/usr/bin/env bash
# Runs velmora under Xvfb against the reference service and writes
# screenshots of its windows into docs/screenshots/ (PNG).
# Needs a built tree (build/bin); installs Xvfb, xdotool and ImageMagick when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=${VELMORA_BIN:-$root/build/bin}
out=$root/docs/screenshots
mkdir -p "$out"

need=()
for p in xvfb xauth xdotool imagemagick; do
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
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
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

# A settings file of its own: the demo login remembered, hosts on this service.
mkdir -p "$work/data1"
sed -e "s/127\.0\.0\.1:8090/127.0.0.1:$port/g" "$root/data/start.conf" >"$work/data1/start.conf"
printf 'userName=demo\nremember=1\npassWord=demo\n' >>"$work/data1/start.conf"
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
