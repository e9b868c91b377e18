#!/usr/bin/env bash
# Lints one QML file: tools/qmllint-file.sh <qmllint> <arguments…>
#
# Debian 12's qmllint (Qt 6.4) now and then dies from a signal on a file it
# lints cleanly on every other run. A run that ends by a signal says nothing
# about the file, so it is repeated, up to three runs in all; a finding (exit
# status 1..127) fails at once, and a linter that keeps crashing fails too.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: tools/qmllint-file.sh <qmllint> <arguments…>" >&2
  exit 64
fi

for attempt in 1 2 3; do
  "$@"
  status=$?
  if [ "$status" -lt 128 ]; then
    exit "$status"
  fi
  echo "qmllint ended by signal $((status - 128)) (run $attempt of 3)" >&2
done
exit "$status"
