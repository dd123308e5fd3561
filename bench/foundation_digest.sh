#!/usr/bin/env bash
# Foundation benchmark (not a test): FileDigest against sha1sum on a 256 MiB
# file (hyperfine), then DebugLog lines per second from 36 threads at once.
#   bench/foundation_digest.sh [build-dir] [lines-per-thread]
# Needs hyperfine (VELMORA_BENCH_DEPS=1 bash scripts/install-deps.sh).
set -euo pipefail
build=${1:-build}
lines=${2:-2000}
cmake --build "$build" --target foundation_bench -j2 >/dev/null
drv=$build/bin/foundation_bench
command -v hyperfine >/dev/null || { echo "missing: hyperfine" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/big.bin"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), cpus $(nproc)"

ours=$("$drv" digest "$work/big.bin" | cut -d' ' -f1)
theirs=$(sha1sum "$work/big.bin" | cut -d' ' -f1)
[ "$ours" = "$theirs" ] || { echo "digest mismatch: $ours vs $theirs" >&2; exit 1; }

hyperfine --warmup 1 --runs 5 --export-json "$work/h.json" \
  -n FileDigest "$drv digest $work/big.bin" \
  -n sha1sum "sha1sum $work/big.bin"
python3 - "$work/h.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
a, b = r["FileDigest"]["mean"], r["sha1sum"]["mean"]
print(f"FileDigest {a:.3f} s, sha1sum {b:.3f} s (256 MiB): ratio FileDigest/sha1sum = {a / b:.2f}"
      f" ({256 / a:.0f} vs {256 / b:.0f} MiB/s)")
PY

mkdir -p "$work/log1" "$work/log2"
"$drv" log 36 "$lines" "$work/log1"
"$drv" log 36 "$lines" "$work/log2" echo
