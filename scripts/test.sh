#!/usr/bin/env bash
# Builds and runs every test: the normal build, a short run of each fuzz target
# (when clang is there), then the sanitizer build.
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
