#!/usr/bin/env bash
# Installs the MCP client test's packages into the given folder with npm ci,
# pinned by package-lock.json; does nothing when that folder already holds
# exactly this lock file's packages.
#   install.sh <client folder>
set -euo pipefail
client="$1"
cd "$client"
stamp=node_modules/.marnow-lock.sha256
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "mcp client packages are up to date"
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
