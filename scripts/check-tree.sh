#!/usr/bin/env bash
# Guard rails on the source tree, run by the test command:
#  - every C++ source is formatted by the root .clang-format;
#  - the model library includes nothing from the platform or command-line
#    libraries, and the platform library nothing from the command-line one.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0

mapfile -t sources < <(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc')
if [ "${#sources[@]}" -ne 0 ]; then
  if ! clang-format --dry-run --Werror "${sources[@]}" 2>/tmp/check-tree-format.$$; then
    echo "check-tree: these files are not formatted (run: clang-format -i <file>):" >&2
    grep -oE '^[^:]+\.(cpp|hpp|h|cc)' /tmp/check-tree-format.$$ | sort -u >&2
    status=1
  fi
  rm -f /tmp/check-tree-format.$$
fi

layer_check() {
  local folder="$1" pattern="$2" what="$3"
  local hits
  hits="$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"(${pattern})/" "$folder" || true)"
  if [ -n "$hits" ]; then
    echo "check-tree: ${folder}/ must not include ${what}:" >&2
    echo "$hits" >&2
    status=1
  fi
}
layer_check core 'MarnowPlatform|cli|MarnowUI|Marnow' "the platform, command-line or app libraries"
layer_check launchd-text 'core|MarnowPlatform|cli|MarnowUI|Marnow' "any other library of the project"
layer_check MarnowPlatform 'cli|MarnowUI|Marnow' "the command-line or app libraries"

if [ "$status" -eq 0 ]; then
  echo "check-tree: formatting and library layering are clean"
fi
exit "$status"
