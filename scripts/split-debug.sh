#!/usr/bin/env bash
# Moves the debug information of the programs in a staged folder into a debug
# folder, so that the programs can be installed small:
#
#   scripts/split-debug.sh STAGED_PROGRAMS DEBUG_FOLDER
#
# Each executable file in STAGED_PROGRAMS (a copy made for installing, never
# a build tree's own programs) is stripped in place and given a
# .gnu_debuglink to DEBUG_FOLDER/<program>.debug, which holds its debug
# information; DEBUG_FOLDER/.build-id/xx/yyyy.debug links the same file by
# the program's build id. gdb finds them with
#   set debug-file-directory DEBUG_FOLDER
# DEBUG_FOLDER is emptied first: it holds the debug files of the last staging
# only. Without objcopy (binutils) nothing is changed and the status is 0.
set -euo pipefail

me="split-debug"
[ "$#" -eq 2 ] || { echo "usage: scripts/split-debug.sh STAGED_PROGRAMS DEBUG_FOLDER" >&2; exit 64; }
stage="$1"
debug="$2"
[ -d "$stage" ] || { echo "$me: $stage is not a folder; nothing was stripped" >&2; exit 1; }
if ! command -v objcopy >/dev/null 2>&1 || ! command -v readelf >/dev/null 2>&1; then
  echo "$me: objcopy and readelf (binutils) are not installed: the programs keep their debug information"
  exit 0
fi

rm -rf "$debug"
mkdir -p "$debug/.build-id"
debug="$(cd "$debug" && pwd)"
for program in "$stage"/*; do
  name="$(basename "$program")"
  [ -f "$program" ] && [ -x "$program" ] && [ ! -L "$program" ] || continue
  objcopy --only-keep-debug "$program" "$debug/$name.debug"
  objcopy --strip-all "$program"
  objcopy --add-gnu-debuglink="$debug/$name.debug" "$program"
  id="$(LC_ALL=C readelf -n "$program" | sed -n 's/^ *Build ID: *\([0-9a-f]\{3,\}\)$/\1/p' | head -n 1)"
  if [ -n "$id" ]; then
    mkdir -p "$debug/.build-id/${id:0:2}"
    ln -f "$debug/$name.debug" "$debug/.build-id/${id:0:2}/${id:2}.debug"
  fi
done
echo "$me: the programs in $stage are stripped; their debug information is in $debug"
