#!/usr/bin/env bash
# Builds Marnow and runs every test: unit, end-to-end, benchmark smoke runs,
# every unit test again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and a short run of each fuzz target. Installs what it needs first, and ends
# with the time each step took (also when a step fails, the failed step
# included, marked "FAILED"), then how many tests were skipped and why. A
# failed test step does not end the run: the sanitizer build and its tests
# and the fuzz runs still follow, and the run fails at the end, naming every
# step that failed. A step that could not run because an earlier one failed
# (a build) is listed as not run. Run by an ordinary user, the tests that need root
# (mount namespaces, other users' files, the helper) skip themselves, each
# with its reason; run as root, as CI does, they run too, and a test that
# still skips fails the run unless its reason is one of the few that say what
# the machine or the sanitizer build is (EXPECTED_SKIPS in
# scripts/skipped-tests.py).
#
#   MARNOW_SANITIZER_TESTS=0   skips the sanitizer build and its tests
#   MARNOW_FUZZ_SECONDS=N      seconds per fuzz target (default 5; 0 skips)
#
# Where ccache is installed, every build goes through it, with CCACHE_BASEDIR
# at this checkout so that checkouts in other folders share its entries.
set -euo pipefail
cd "$(dirname "$0")/.."

# ---- Each step's wall time and the CPU time of what it ran ----
step_report=()
failed_steps=()
# The steps still to come, in order; each leaves the list when it ran.
planned_steps=()
step_times="$(mktemp)"
background_pid=""
cleanup() {
  if [ -n "$background_pid" ]; then
    kill -- "-$background_pid" 2>/dev/null || true
  fi
  if [ "${#step_report[@]}" -ne 0 ]; then
    echo "test.sh: time by step, $(nproc) cores, load average now $(cut -d ' ' -f 1-3 /proc/loadavg)"
    printf '  %s\n' "${step_report[@]}"
    local name
    for name in "${planned_steps[@]}"; do
      printf '  %-34s not run (a step before it failed)\n' "$name"
    done
    printf '  %-34s %5d s wall\n' "in all" "$SECONDS"
  fi
  skip_report || true
  if [ "${#failed_steps[@]}" -ne 0 ]; then
    echo "test.sh: failed: $(printf '%s; ' "${failed_steps[@]}" | sed 's/; $//')" >&2
  fi
  rm -f "$step_times"
}
# The tests each ctest run skipped, counted by reason from its JUnit file;
# last, for an ordinary user, the reminder that root runs what needs root.
results_gcc="build/logs/ctest-g++.xml"
results_sanitizers="build/logs/ctest-sanitizers.xml"
rm -f "$results_gcc" "$results_sanitizers"
skip_report() {
  [ -s "$results_gcc" ] || [ -s "$results_sanitizers" ] || return 0
  if python3 scripts/skipped-tests.py "g++=$results_gcc" "sanitizers=$results_sanitizers" &&
     [ "$(id -u)" -ne 0 ]; then
    echo "test.sh: running this command as root (as CI does) includes the skipped tests that need root."
  fi
}
trap cleanup EXIT
# The CPU seconds (user + system) of the children waited for so far: the
# second line of `times`, which counts only in this shell, not in a subshell.
children_cpu() {
  awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); n += p[1] * 60 + p[2] } printf "%.0f", n }' \
    "$step_times"
}
# Runs a step and records its time, also when it fails (then marked FAILED
# with its status, and the step's status returned).
step() {
  local name="$1" wall_start=$SECONDS cpu_start status=0 mark=""
  shift
  unplan "$name"
  times >"$step_times"
  cpu_start="$(children_cpu)"
  "$@" || status=$?
  times >"$step_times"
  if [ "$status" -ne 0 ]; then
    mark="  FAILED (status $status)"
    failed_steps+=("$name")
  fi
  step_report+=("$(printf '%-34s %5d s wall %6d s CPU%s' "$name" $((SECONDS - wall_start)) \
    $(($(children_cpu) - cpu_start)) "$mark")")
  return "$status"
}
# A step whose failure does not stop the run: the steps after it still run,
# and the run fails at the end.
check_step() {
  step "$@" || true
}
plan() {
  planned_steps+=("$@")
}
unplan() {
  local kept=() name
  for name in "${planned_steps[@]}"; do
    [ "$name" = "$1" ] || kept+=("$name")
  done
  planned_steps=("${kept[@]}")
}

sanitizer_tests="${MARNOW_SANITIZER_TESTS:-1}"
fuzz_seconds="${MARNOW_FUZZ_SECONDS:-5}"
plan "tree checks" "configure" "build (g++)"
[ "$sanitizer_tests" = "0" ] || plan "configure (sanitizers)"
plan "tests (g++)" "builds (sanitizers, fuzz) after tests"
[ "$sanitizer_tests" = "0" ] || plan "tests (sanitizers)"
[ "$fuzz_seconds" = "0" ] || plan "fuzz targets (${fuzz_seconds} s each)"
[ "$(id -u)" -ne 0 ] || plan "skips as root"

scripts/install-deps.sh
check_step "tree checks" bash scripts/check-tree.sh

jobs="$(nproc 2>/dev/null || echo 2)"
if command -v ccache >/dev/null 2>&1; then
  # Read by CMake when it first configures a build folder.
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi

# -g1: line tables and function names for backtraces, without the full debug
# information that no test reads and that takes a fifth of the compile time.
step "configure" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DMARNOW_WERROR=ON
step "build (g++)" cmake --build build -j "$jobs"

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang 14; the first finding fails the test), in a second build folder:
# every unit-test program (model, platform, control tool, the daemon's
# options; label unit) and the programs they start. The end-to-end scenarios,
# the app and its tests, the benchmarks and the fuzz targets are not part of
# it (the scenarios run the installed programs; the fuzz targets have their
# own build). -O1 with line tables only: the reports keep their file and line,
# and the build takes far less time than at -O2 with full debug information.
if [ "$sanitizer_tests" != "0" ]; then
  sanitize_flags="-O1 -gline-tables-only -DNDEBUG"
  step "configure (sanitizers)" env CC=clang-14 CXX=clang++-14 cmake -S . -B build-sanitize -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="$sanitize_flags" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitize_flags" -DMARNOW_WERROR=ON -DMARNOW_SANITIZE=ON \
    -DMARNOW_BENCH=OFF
fi

# The sanitizer build and the fuzz targets' build run while the tests of the
# first build do, at the lowest priority (nice 19): they take only the
# processor time those tests leave idle and barely slow them.
mkdir -p build/logs
background_log="build/logs/background-builds.log"
build_in_background() {
  renice -n 19 -p "$BASHPID" >/dev/null
  if [ "$sanitizer_tests" != "0" ]; then
    cmake --build build-sanitize -j "$jobs" --target marnow-unit-tests || return 1
  fi
  if [ "$fuzz_seconds" != "0" ]; then
    fuzz/run.sh --build-only || return 1
  fi
}
set -m
build_in_background >"$background_log" 2>&1 &
background_pid=$!
set +m

check_step "tests (g++)" ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 \
  --output-junit "$PWD/$results_gcc"

wait_for_background_builds() {
  local status=0
  # Nothing else is left to run: back to the normal priority (as root; on a
  # shared machine a low priority would leave it behind everyone else's work).
  renice -n 0 -g "$background_pid" >/dev/null 2>&1 || true
  wait "$background_pid" || status=$?
  background_pid=""
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$background_log" >&2
    echo "test.sh: the sanitizer or fuzz build failed; see $background_log" >&2
    return 1
  fi
}
# The wall time is what is left after the tests; the CPU time is all of it.
# A failed background build leaves what it did not build not run.
background_built=1
step "builds (sanitizers, fuzz) after tests" wait_for_background_builds || background_built=0

if [ "$sanitizer_tests" != "0" ] && [ "$background_built" = "1" ]; then
  check_step "tests (sanitizers)" env UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize -L unit --output-on-failure -j "$jobs" --timeout 600 \
    --output-junit "$PWD/$results_sanitizers"
fi

# A brief run of every fuzz target, side by side.
if [ "$fuzz_seconds" != "0" ] && [ "$background_built" = "1" ]; then
  check_step "fuzz targets (${fuzz_seconds} s each)" fuzz/run.sh "$fuzz_seconds"
fi
# As root every test can run: a skip for any other reason than what the
# machine is (no mount namespace, a missing tool) fails the run.
if [ "$(id -u)" -eq 0 ]; then
  check_step "skips as root" python3 scripts/skipped-tests.py --unexpected "g++=$results_gcc" \
    "sanitizers=$results_sanitizers"
fi
# The time by step follows (printed on the way out, also after a failure).
if [ "${#failed_steps[@]}" -ne 0 ]; then
  exit 1
fi
