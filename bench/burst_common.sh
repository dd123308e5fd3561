# Shared by the burst benchmarks: sourced, not run.
# Raises the limits for 4000 client and 4000 server sockets and their threads,
# then starts the reference service on a free port; sets work, svc, base, url.
# setup_cli_prog and setup_page_prog make the program folders the command and
# the window's runner page run from (prog, progui).

raise_limits() {
  ulimit -n "$(ulimit -Hn)"
  if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 10000 ]; then
    echo "ulimit -n too low: $(ulimit -n)" >&2
    exit 1
  fi
  ulimit -u unlimited 2>/dev/null || true
  echo "limits: open files $(ulimit -n), processes $(ulimit -u), threads-max $(cat /proc/sys/kernel/threads-max)," \
       "somaxconn $(cat /proc/sys/net/core/somaxconn), cpus $(nproc)"
}

start_echo_service() {
  work=$(mktemp -d)
  trap 'kill "$svc" 2>/dev/null || true; wait "$svc" 2>/dev/null || true; rm -rf "$work"' EXIT
  # BURST_SERVICE_SESSION=1: the service is a session of its own, so that with the kernel's
  # autogroups it takes the processors as a service on another machine would, whatever
  # priorities the client's threads have.
  local own=()
  [ "${BURST_SERVICE_SESSION:-0}" = 1 ] && own=(setsid)
  "${own[@]}" "$bin/tordex-service" serve --db "$work/svc.db" --port 0 --threads 256 --backlog 8192 >"$work/svc.log" 2>&1 &
  svc=$!
  for _ in $(seq 100); do grep -q "listening on" "$work/svc.log" && break; sleep 0.1; done
  base=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/svc.log" | head -1)
  [ -n "$base" ] || { echo "service did not start" >&2; cat "$work/svc.log" >&2; exit 1; }
  url="$base/echo"
  echo "server: $url"
}

# The command runs from a program folder of its own (result/ and debug.log land there).
setup_cli_prog() {
  prog=$work/prog
  mkdir -p "$prog" "$work/data"
  cp "$bin/velmora-cli" "$prog/"
  export QUORVEL_DATA_DIRS="$work/data:$work/data"
}

# The page runs from a program folder of its own, logged in as a user of the service.
setup_page_prog() {
  progui=$work/progui
  mkdir -p "$progui/data"
  cp "$bin/api_page_bench" "$progui/"
  "$bin/tordex-service" add-user bench --password bench --db "$work/svc.db" >/dev/null
  sed -e 's/^userName=.*/userName=bench/' -e 's/^passWord=.*/passWord=bench/' -e 's/^remember=.*/remember=1/' \
    -e "s|^serviceHost=.*|serviceHost=${base#http://}|" -e "s|^apiTestHost=.*|apiTestHost=${base#http://}|" \
    "$bin/data/start.conf" >"$progui/data/start.conf"
}

# One flow of 4000 threads (or BURST_THREADS), one POST to the service's /echo.
write_burst_script() {
  cat >"$1" <<XML
<script starttime="20260101000000">
  <flow id="1" name="burst" threadcount="${BURST_THREADS:-4000}" url="$base">
    <step action="post" page="*url*/echo" hparam="x"/>
  </flow>
</script>
XML
}

ms_now() { date +%s%3N; }
json() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" "$1" "$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : v[NR / 2] }'; }
