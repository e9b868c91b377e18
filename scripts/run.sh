#!/usr/bin/env bash
# Builds Marnow and runs the daemon in the foreground on the user's support
# directory. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

if [ ! -x build/programs/marnowd/marnowd ]; then
  echo "run: the libraries are built; the daemon marnowd arrives later." >&2
  exit 0
fi
exec build/programs/marnowd/marnowd "$@"
