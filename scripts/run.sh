#!/usr/bin/env bash
# Builds the program and starts it against the bundled reference service and
# simulated phones when nothing else is configured.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)"
if [ -x build/bin/velmora-demo.sh ]; then
  exec build/bin/velmora-demo.sh "$@"
fi
echo "Built in build/bin:"
ls -1 build/bin
