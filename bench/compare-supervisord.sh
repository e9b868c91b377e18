#!/usr/bin/env bash
# marnowd beside supervisord, in one run: start latency (median and p99),
# resident memory with 100 and 1,000 idle jobs, the `list` round trip with
# 1,000 jobs and wake-ups per minute at idle, with ratios. Not part of ctest
# (it takes a few minutes). Needs root (a private mount namespace with a
# temporary home) and the supervisor package (scripts/install-deps.sh).
#
#   bash bench/compare-supervisord.sh [--starts N] [--idle-seconds S]
set -euo pipefail
cd "$(dirname "$0")/.."

command -v supervisord >/dev/null || { echo "compare-supervisord: install supervisor (scripts/install-deps.sh)" >&2; exit 1; }
# An optimised build of its own (the development build trusts its own
# program folder, so this one does too).
build="${MARNOW_BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARNOW_BENCH=OFF >/dev/null
# The program folder, and the app beside it when this build has one (the
# end-to-end harness needs a Marnow in the folder).
targets=(marnow-dev-bundle)
if ninja -C "$build" -t query Marnow >/dev/null 2>&1; then
    targets+=(Marnow)
fi
cmake --build "$build" -j "${MARNOW_BENCH_JOBS:-3}" --target "${targets[@]}"
exec python3 bench/compare_supervisord.py "$build/Marnow.app/Contents/MacOS" "$@"
