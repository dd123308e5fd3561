#!/usr/bin/env bash
# Builds and runs every test: the normal build, a short run of each fuzz target
# (when clang is there), then the AddressSanitizer build and the threaded
# modules' tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DWERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if command -v clang++ >/dev/null 2>&1; then
  fuzzers=(fuzz_apitest_script fuzz_service_reply fuzz_net_task fuzz_adb_output fuzz_aapt_badging
    fuzz_settings fuzz_device_id_cache)
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DSANITIZE=ON -DBUILD_TESTING=ON >/dev/null
  cmake --build build-fuzz -j"$jobs" $(printf -- '--target %s ' "${fuzzers[@]}")
  # A short run of each; a crash, leak or failed check ends the script here.
  for f in "${fuzzers[@]}"; do
    corpus=$(mktemp -d)
    echo "$f:"
    if ! out=$(build-fuzz/bin/"$f" -max_total_time=15 -timeout=60 -artifact_prefix="$corpus/" "$corpus" 2>&1); then
      printf '%s\n' "$out" | tail -n 40
      exit 1
    fi
    printf '%s\n' "$out" | tail -n 1
    rm -rf "$corpus"
  done
fi

cmake -S . -B build-asan -DWERROR=ON -DSANITIZE=ON -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# The threaded modules' tests once more under ThreadSanitizer (only what they
# need is built). A report ends its process with a failure and is written to
# build-tsan/tsan (TSAN_OPTIONS: cmake/Velmora.cmake).
tsan_tests=(test_process test_worker test_page_core test_apitest test_apirunner test_adapt_page
  test_adapt_services)
cmake -S . -B build-tsan -DWERROR=ON -DSANITIZE_THREAD=ON -DBUILD_TESTING=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j"$jobs" $(printf -- '--target %s ' "${tsan_tests[@]}")
rm -f build-tsan/tsan/report.*
# This ThreadSanitizer expects at most 28 bits of address randomisation.
tsan_run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  tsan_run=(setarch "$(uname -m)" -R)
fi
tsan_status=0
"${tsan_run[@]}" ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
  -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$" || tsan_status=$?
# A tool's report counts even when its test passed; a test's own counts with
# its failure (a death test's expected crash leaves one too).
shopt -s nullglob
tool_reports=()
for r in build-tsan/tsan/report.*; do
  [[ $r == build-tsan/tsan/report.test_* ]] || tool_reports+=("$r")
done
if [ "$tsan_status" -ne 0 ] || [ ${#tool_reports[@]} -gt 0 ]; then
  for r in build-tsan/tsan/report.*; do
    echo "== $r"
    cat "$r"
  done
  exit 1
fi
