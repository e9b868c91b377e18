#!/usr/bin/env bash
# scripts/test.sh after a failed step, in a sandbox of its own: the script
# copied into a folder whose programs are stand-ins (cmake, ctest, the fuzz
# runner, the tree checks) that record their calls and fail where a case
# says. Its time-by-step list names every step, the failed one included;
# a failed test step does not end the run (the sanitizer build and tests and
# the fuzz runs follow, and the run fails at the end); a failed build leaves
# the steps after it listed as not run.
#
#   test_sh_failure_path_test.sh <source tree>
set -euo pipefail

source_tree="$(cd "${1:?the source tree}" && pwd)"
sandbox="$(mktemp -d)"
trap 'rm -rf "$sandbox"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# One run of test.sh; $1 is the stand-in that fails ("ctest-gcc" or
# "build-gcc"). Leaves its output in $sandbox/out and its status in $status.
run_case() {
  local failing="$1" tree="$sandbox/tree-$1"
  mkdir -p "$tree/scripts" "$tree/fuzz" "$tree/bin"
  cp "$source_tree/scripts/test.sh" "$tree/scripts/test.sh"
  printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/install-deps.sh"
  printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/check-tree.sh"
  printf 'import sys\nsys.exit(0)\n' >"$tree/scripts/skipped-tests.py"
  printf '#!/bin/sh\necho "fuzz $*" >>"%s/calls"\nexit 0\n' "$tree" >"$tree/fuzz/run.sh"
  cat >"$tree/bin/cmake" <<EOF
#!/bin/sh
echo "cmake \$*" >>"$tree/calls"
if [ "$failing" = build-gcc ] && [ "\$1" = --build ] && [ "\$2" = build ]; then exit 3; fi
exit 0
EOF
  cat >"$tree/bin/ctest" <<EOF
#!/bin/sh
echo "ctest \$*" >>"$tree/calls"
if [ "$failing" = ctest-gcc ] && [ "\$2" = build ]; then exit 8; fi
exit 0
EOF
  printf '#!/bin/sh\nexit 0\n' >"$tree/bin/renice"
  printf '#!/bin/sh\nexit 1\n' >"$tree/bin/ccache"
  chmod +x "$tree/scripts/"*.sh "$tree/fuzz/run.sh" "$tree/bin/"*
  : >"$tree/calls"
  status=0
  PATH="$tree/bin:$PATH" MARNOW_FUZZ_SECONDS=1 bash "$tree/scripts/test.sh" >"$sandbox/out" 2>&1 || status=$?
  calls="$tree/calls"
}

expect_line() {
  grep -Eq "$1" "$sandbox/out" || fail "$2: no line matching '$1' in:
$(cat "$sandbox/out")"
}

# The unit tests of the first build fail.
run_case ctest-gcc
[ "$status" -ne 0 ] || fail "a failed test step: test.sh ended with status 0"
expect_line '^  tests \(g\+\+\) +[0-9]+ s wall +[0-9]+ s CPU  FAILED \(status 8\)' "the failed step's time"
expect_line '^  builds \(sanitizers, fuzz\) after tests +[0-9]+ s wall' "the background builds"
expect_line '^  tests \(sanitizers\) +[0-9]+ s wall' "the sanitizer tests after a failed step"
expect_line '^  fuzz targets \(1 s each\) +[0-9]+ s wall' "the fuzz runs after a failed step"
expect_line '^test.sh: failed: tests \(g\+\+\)$' "the failed steps named"
grep -q -- '--test-dir build-sanitize' "$calls" || fail "the sanitizer tests never ran"
grep -q -- '--build build-sanitize' "$calls" || fail "the sanitizer build never ran"

# The first build fails: nothing after it can run, and the list says so.
run_case build-gcc
[ "$status" -ne 0 ] || fail "a failed build: test.sh ended with status 0"
expect_line '^  build \(g\+\+\) +[0-9]+ s wall +[0-9]+ s CPU  FAILED \(status 3\)' "the failed build's time"
expect_line '^  tests \(g\+\+\) +not run \(a step before it failed\)' "the tests not run"
expect_line '^  tests \(sanitizers\) +not run \(a step before it failed\)' "the sanitizer tests not run"
if grep -q '^ctest' "$calls"; then
  fail "tests ran after a failed build"
fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "test.sh: every step's time is listed after a failure, and a failed test step does not end the run"
