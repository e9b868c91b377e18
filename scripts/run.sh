#!/usr/bin/env bash
# Builds Marnow, installs it (scripts/install-local.sh: the programs in
# /Applications/Marnow.app/Contents/MacOS, marnowd and marnowctl on PATH in
# /usr/local/bin, the PAM service; root's part through sudo when you are not
# root) and runs the installed daemon in the foreground as you, on your
# support directory (~/Library/Application Support/com.tandry.quillon).
# Started through sudo it runs the daemon as the sudo user, never as root;
# root's own daemon runs only when root runs this directly.
# Ctrl-C stops the daemon (status 0) and leaves running jobs running; the
# next start adopts them. The terminal stays the daemon's: other commands
# (marnowctl, scripts/test.sh) go in another one. Arguments are passed to
# marnowd. Installs the packages it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/install-local.sh

marnowd=/Applications/Marnow.app/Contents/MacOS/marnowd
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  echo "run: starting marnowd as $SUDO_USER in the foreground (Ctrl-C stops it; jobs keep running;" \
       "type other commands in another terminal)"
  exec runuser -u "$SUDO_USER" -- "$marnowd" "$@"
fi
echo "run: starting marnowd as $(id -un) in the foreground (Ctrl-C stops it; jobs keep running;" \
     "type other commands in another terminal)"
exec "$marnowd" "$@"
