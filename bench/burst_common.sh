# Shared by the burst benchmarks: sourced, not run.
# Raises the limits for 4000 client and 4000 server sockets and their threads,
# then starts the reference service on a free port; sets work, svc, base, url.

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
  "$bin/tordex-service" serve --db "$work/svc.db" --port 0 --threads 256 --backlog 8192 >"$work/svc.log" 2>&1 &
  svc=$!
  for _ in $(seq 100); do grep -q "listening on" "$work/svc.log" && break; sleep 0.1; done
  base=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/svc.log" | head -1)
  [ -n "$base" ] || { echo "service did not start" >&2; cat "$work/svc.log" >&2; exit 1; }
  url="$base/echo"
  echo "server: $url"
}
