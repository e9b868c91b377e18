#!/usr/bin/env bash
# Builds Marnow and runs every test (unit, end-to-end, benchmark smoke runs, the
# unit tests again under the sanitizers and a short run of each fuzz target).
# Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
bash scripts/check-tree.sh

jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARNOW_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# Unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang 14; the first finding fails the test), in a second build folder.
# By default the model's tests (core_tests), which keep this step within the
# test command's time; MARNOW_SANITIZER_TESTS=all builds and runs every unit
# test (model, platform, control tool) and the programs they start, and
# MARNOW_SANITIZER_TESTS=0 skips the step. The end-to-end scenarios, the app
# and its tests, the benchmarks and the fuzz targets are never part of it
# (the scenarios run the installed programs; the app's tests would add Qt's
# generated code to this build's time).
sanitizer_tests="${MARNOW_SANITIZER_TESTS:-core}"
if [ "$sanitizer_tests" != "0" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMARNOW_WERROR=ON -DMARNOW_SANITIZE=ON -DMARNOW_BENCH=OFF >/dev/null
  if [ "$sanitizer_tests" = "all" ]; then
    cmake --build build-sanitize -j "$jobs" --target marnow-unit-tests
    UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-sanitize -L unit --output-on-failure -j "$jobs" \
      --timeout 600
  else
    cmake --build build-sanitize -j "$jobs" --target core_tests
    UBSAN_OPTIONS=print_stacktrace=1 build-sanitize/tests/core_tests --gtest_brief=1
  fi
fi

# A brief run of every fuzz target (set MARNOW_FUZZ_SECONDS=0 to skip).
fuzz_seconds="${MARNOW_FUZZ_SECONDS:-5}"
if [ "$fuzz_seconds" != "0" ]; then
  fuzz/run.sh "$fuzz_seconds"
fi
