#!/usr/bin/env bash
# Builds and runs every test: the normal build, a short fuzz run of the script
# loader (when clang is there), then the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DWERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if command -v clang++ >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DSANITIZE=ON -DBUILD_TESTING=ON >/dev/null
  cmake --build build-fuzz --target fuzz_apitest_script -j"$jobs"
  corpus=$(mktemp -d)
  build-fuzz/bin/fuzz_apitest_script -max_total_time=20 "$corpus" 2>&1 | tail -n 1
  rm -rf "$corpus"
fi

cmake -S . -B build-asan -DWERROR=ON -DSANITIZE=ON -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
