#!/usr/bin/env bash
# Runs the unit tests that use threads again and again while every core is
# busy, to find the ones that pass only when the machine is quiet: each test
# runs up to N times in a row (default 500) and stops at its first failure,
# whose output is shown and kept. Not part of the test command (it takes
# hours at the default); run it after a change to threads, pools, watchers or
# the tests that wait on them.
#
#   bash scripts/stress-threads.sh [--sanitize] [N]
#
#   --sanitize                 under AddressSanitizer and UndefinedBehavior-
#                              Sanitizer: the build folder build-sanitize,
#                              configured (clang 14) and built here as
#                              scripts/test.sh does, and its unit tests (the
#                              app's are not in that build); the same as
#                              MARNOW_STRESS_SANITIZE=1, and chosen by itself
#                              for a build folder configured so. Faults of
#                              lifetime (a thread let go that returns into a
#                              freed fixture) show only there.
#   MARNOW_STRESS_BUILD=dir    the build folder (default build, or
#                              build-sanitize; configured and built here when
#                              needed, as scripts/test.sh does)
#   MARNOW_STRESS_JOBS=J       tests run side by side (default: the cores)
#   MARNOW_STRESS_LOAD=0       no load generator (the load is on by default)
#   MARNOW_STRESS_FILTER=RE    only the selected tests whose name matches RE
#
# The load: stress-ng (installed from Debian's packages when missing and this
# runs as root) with one CPU worker per core, or else one `yes` per core. The
# tests and the load then share the cores about two to one.
#
# Ends with the tests that failed, each with its output, from the log in
# <build>/logs/stress-threads.log; exit status 1 when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize="${MARNOW_STRESS_SANITIZE:-0}"
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
fi
repeat="${1:-500}"
if [ "$sanitize" = "1" ]; then
  build="${MARNOW_STRESS_BUILD:-build-sanitize}"
else
  build="${MARNOW_STRESS_BUILD:-build}"
fi
if [ -f "$build/CMakeCache.txt" ] && grep -q '^MARNOW_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
  sanitize=1
fi
cores="$(nproc 2>/dev/null || echo 2)"
jobs="${MARNOW_STRESS_JOBS:-$cores}"
if ! [[ "$repeat" =~ ^[1-9][0-9]*$ ]]; then
  echo "stress-threads: the number of runs must be a whole number above 0, not '$repeat'; nothing was run" >&2
  exit 64
fi

# ---- What runs: the test sources that start threads, and why ----
# Whole folders: every test in them drives code with threads of its own.
thread_folders=(
  # The in-process daemon (DaemonHarness): its work pools, control thread,
  # watchers, child reaper and watchdog.
  tests/platform/daemon
  # Path, jobs-folder and wake-up watchers: inotify read on pool threads,
  # results posted back to an executor thread.
  tests/platform/watch
  # The control server: its own listening thread, connections, time-outs.
  tests/platform/control
  # The app's sessions: work on the app's thread pool, control exchanges
  # with the scripted server on its own thread.
  tests/ui/sessions
)
# Single files elsewhere that start threads, or run a fixture that does.
thread_files=(
  tests/platform/util/BlockingPoolTest.cpp         # threads made, let go and ended on demand
  tests/platform/fs/VolumeCallsTest.cpp            # calls let go by their pool, answered on an executor
  tests/platform/support/FixtureClosingTest.cpp    # a fixture closing its executor before a let-go call returns
  tests/platform/linux/InotifyTest.cpp             # inotify re-watch on an executor thread
  tests/platform/linux/PidfdExitWatcherTest.cpp    # exit watch on an executor thread
  tests/platform/approval/ApproverClientTest.cpp   # a fake approver serving on a thread
  tests/platform/approval/Ed25519ApprovalCheckerTest.cpp  # checks raced from threads
  tests/platform/fs/AtomicWriteTest.cpp            # writers racing on threads
  tests/platform/fs/LockFileTest.cpp               # lock holders on threads
  tests/platform/helper/AdminAuthorizationTest.cpp # a prompt answered from a thread
  tests/platform/helper/UnixHelperClientTest.cpp   # a helper stand-in serving on a thread
  tests/platform/ledger/KeychainLedgerSignerTest.cpp      # signers racing on threads
  tests/platform/net/NetworkReachabilityTest.cpp   # probes on threads
  tests/platform/presence/LocalAuthenticationPresenceTest.cpp  # a prompt answered from a thread
  tests/platform/process/BoundedRunTest.cpp        # a child's output read on threads
  tests/platform/store/JobWritersRaceTest.cpp      # job-file writers racing on threads
  # The control tool against a socket server on its own thread
  # (tests/cli/CtlTestSupport).
  tests/cli/CtlClientTest.cpp
  tests/cli/CtlMCPServerTest.cpp
  tests/cli/CtlHelperTest.cpp
  tests/cli/CtlMainTest.cpp
  tests/cli/SocketRunnerControlTest.cpp
)

sources=()
for folder in "${thread_folders[@]}"; do
  [ -d "$folder" ] || { echo "stress-threads: $folder is gone: update the list in $0" >&2; exit 1; }
  while IFS= read -r file; do sources+=("$file"); done < <(find "$folder" -name '*Test.cpp' | sort)
done
for file in "${thread_files[@]}"; do
  [ -f "$file" ] || { echo "stress-threads: $file is gone: update the list in $0" >&2; exit 1; }
  sources+=("$file")
done

# The GoogleTest suites those files define; CTest names each case
# Suite.Case (a typed or parameterised one Prefix/Suite.Case/N), the app's
# with the prefix "ui.".
suites="$(grep -hoE '^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\([[:space:]]*[A-Za-z0-9_]+' "${sources[@]}" |
  sed -E 's/.*\([[:space:]]*//' | sort -u | paste -sd '|')"
if [ -z "$suites" ]; then
  echo "stress-threads: no test suites found in the listed sources; nothing was run" >&2
  exit 1
fi
selection="^(ui\\.)?([A-Za-z0-9_]+/)?($suites)\\."

# ---- Build when needed ----
if [ ! -f "$build/CMakeCache.txt" ]; then
  if command -v ccache >/dev/null 2>&1; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  fi
  if [ "$sanitize" = "1" ]; then
    # As scripts/test.sh configures its sanitizer build.
    sanitize_flags="-O1 -gline-tables-only -DNDEBUG"
    env CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="$sanitize_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitize_flags" \
      -DMARNOW_WERROR=ON -DMARNOW_SANITIZE=ON -DMARNOW_BENCH=OFF
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DMARNOW_WERROR=ON
  fi
fi
targets=(marnow-unit-tests)
# The app's tests are not part of the sanitizer build (as in scripts/test.sh).
if [ "$sanitize" != "1" ] && cmake --build "$build" --target help | grep -q '^ui_tests:'; then
  targets+=(ui_tests)
fi
cmake --build "$build" -j "$cores" --target "${targets[@]}"

# ---- The load ----
load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${load_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  load_pids=()
}
trap stop_load EXIT
if [ "${MARNOW_STRESS_LOAD:-1}" != "0" ]; then
  if ! command -v stress-ng >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends stress-ng >/dev/null 2>&1 ||
      { apt-get update >/dev/null 2>&1 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends stress-ng >/dev/null 2>&1; } ||
      echo "stress-threads: stress-ng could not be installed; loading the cores with yes instead"
  fi
  if command -v stress-ng >/dev/null 2>&1; then
    stress-ng --cpu "$cores" --cpu-method all --quiet &
    load_pids+=($!)
    echo "stress-threads: load: stress-ng, $cores CPU workers"
  else
    for _ in $(seq "$cores"); do
      yes >/dev/null &
      load_pids+=($!)
    done
    echo "stress-threads: load: $cores times yes"
  fi
fi

# ---- The runs ----
mkdir -p "$build/logs"
log="$build/logs/stress-threads.log"
filter=()
if [ -n "${MARNOW_STRESS_FILTER:-}" ]; then
  filter=(-R "${MARNOW_STRESS_FILTER}")
fi
count="$(ctest --test-dir "$build" -N -R "$selection" "${filter[@]}" | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')"
mode="g++"
sanitizer_env=()
if [ "$sanitize" = "1" ]; then
  mode="sanitizers"
  # As scripts/test.sh runs the sanitizer build's tests.
  sanitizer_env=(UBSAN_OPTIONS=print_stacktrace=1)
fi
echo "stress-threads: $count tests from ${#sources[@]} files ($mode, $build), up to $repeat runs each," \
  "$jobs side by side; log in $log"
status=0
# Each test runs alone in its own process, as in the test command; a test's
# time-out stays its own (300 s).
env "${sanitizer_env[@]}" ctest --test-dir "$build" -R "$selection" "${filter[@]}" \
  --repeat "until-fail:$repeat" -j "$jobs" --output-on-failure --no-tests=error >"$log" 2>&1 || status=$?
stop_load

# ---- What failed ----
failed="$(sed -n '/^The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) .*/\1/p')"
grep -E '^[0-9]+% tests passed|^Total Test time' "$log" || true
if [ "$status" -eq 0 ]; then
  echo "stress-threads: every test passed $repeat runs in a row under load ($mode)"
  exit 0
fi
if [ -z "$failed" ]; then
  echo "stress-threads: ctest failed with status $status (see $log):"
  tail -n 20 "$log"
  exit 1
fi
echo "stress-threads: these tests failed (each stopped at its first failure):"
while IFS= read -r name; do
  echo
  echo "==== $name"
  # Its result line and the output CTest prints after it, up to the next
  # test's line.
  awk -v name="$name" '
    /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: / || /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { keep = 0 }
    /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: / && index($0, ": " name " ") && $0 !~ / Passed / { keep = 1 }
    keep { print }
  ' "$log"
done <<<"$failed"
exit 1
