#!/usr/bin/env bash
# Builds Marnow, installs it (scripts/install-local.sh: the programs in
# /Applications/Marnow.app/Contents/MacOS, the PAM service, the ledger key
# pin when the owner has a key) and runs the installed daemon in the
# foreground on the user's support directory
# (~/Library/Application Support/com.tandry.quillon). Ctrl-C stops the
# daemon (status 0) and leaves running jobs running; the next start adopts
# them. Arguments are passed to marnowd. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/install-local.sh

# The daemon runs as the user who asked, not as root through sudo.
marnowd=/Applications/Marnow.app/Contents/MacOS/marnowd
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  exec runuser -u "$SUDO_USER" -- "$marnowd" "$@"
fi
exec "$marnowd" "$@"
