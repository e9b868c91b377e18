#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of
# seconds (default 60). Seeds come from fuzz/seeds/<target>/ when present.
#   fuzz/run.sh [seconds] [target ...]
#   fuzz/run.sh --build-only [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
  seconds=0
else
  seconds="${1:-60}"
  shift || true
fi

# -O1 with line tables: what libFuzzer's own guide builds with; reports keep
# their file and line.
build=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARNOW_FUZZ=ON -DMARNOW_TESTS=OFF -DMARNOW_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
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
if [ "$build_only" -eq 1 ]; then
  exit 0
fi

# The targets run side by side, up to MARNOW_FUZZ_JOBS at once (by default
# one per core); each gets the full time on its own core.
fuzz_jobs="${MARNOW_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
run_target() {
  local target="$1" corpus status=0
  corpus="$(mktemp -d)"
  if [ -d "fuzz/seeds/$target" ]; then
    cp -r "fuzz/seeds/$target/." "$corpus/"
  fi
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 \
    -print_final_stats=0 -artifact_prefix="$build/$target-" "$corpus" >"$build/$target.log" 2>&1 || status=$?
  rm -rf "$corpus"
  return "$status"
}

declare -A pids=()
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$fuzz_jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: $target for ${seconds}s"
  run_target "$target" &
  pids[$target]=$!
  running=$((running + 1))
done

status=0
for target in "${targets[@]}"; do
  if ! wait "${pids[$target]}"; then
    echo "fuzz: $target FAILED; see $build/$target.log" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  else
    echo "fuzz: $target: $(grep -E '^Done|#[0-9]+.*DONE' "$build/$target.log" | tail -n 1 || true)"
  fi
done
exit "$status"
