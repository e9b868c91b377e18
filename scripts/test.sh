#!/usr/bin/env bash
# Builds Marnow and runs every test (unit, end-to-end, benchmark smoke runs and
# a short run of each fuzz target). Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
bash scripts/check-tree.sh

jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARNOW_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# A brief run of every fuzz target (set MARNOW_FUZZ_SECONDS=0 to skip).
fuzz_seconds="${MARNOW_FUZZ_SECONDS:-5}"
if [ "$fuzz_seconds" != "0" ]; then
  fuzz/run.sh "$fuzz_seconds"
fi
