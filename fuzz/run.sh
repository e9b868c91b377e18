#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of
# seconds (default 60). Seeds come from fuzz/seeds/<target>/ when present.
#   fuzz/run.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true

build=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARNOW_FUZZ=ON -DMARNOW_TESTS=OFF -DMARNOW_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for source in fuzz/*Fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
# Only the fuzz targets and what they link: the rest of the tree is not built
# with clang here (see fuzz/CMakeLists.txt). MARNOW_BUILD_JOBS limits the jobs.
cmake --build "$build" -j "${MARNOW_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target "${targets[@]}" >/dev/null

status=0
for target in "${targets[@]}"; do
  corpus="$(mktemp -d)"
  if [ -d "fuzz/seeds/$target" ]; then
    cp -r "fuzz/seeds/$target/." "$corpus/"
  fi
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 \
       -print_final_stats=0 -artifact_prefix="$build/$target-" "$corpus" >"$build/$target.log" 2>&1; then
    echo "fuzz: $target FAILED; see $build/$target.log" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  else
    grep -E '^Done|#[0-9]+.*DONE' "$build/$target.log" | tail -n 1 || true
  fi
  rm -rf "$corpus"
done
exit "$status"
