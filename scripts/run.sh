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
# marnowd. Installs the packages it needs first. Run by anyone but root it
# asks for the sudo password at once, before the build.
set -euo pipefail
cd "$(dirname "$0")/.."

# Installing needs root, through sudo for anyone else: its password is asked
# for here, before the build, and kept fresh while the build runs, so that
# no prompt waits (and times out) at the end of a long build. The keeper
# ends with this script, and before the daemon starts.
sudo_keeper=""
stop_sudo_keeper() {
  if [ -n "$sudo_keeper" ]; then
    kill "$sudo_keeper" 2>/dev/null || true
    wait "$sudo_keeper" 2>/dev/null || true
    sudo_keeper=""
  fi
}
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
  echo "run: installing needs root: sudo asks for your password now, before the build"
  sudo -v || { echo "run: sudo did not accept; nothing was built or installed" >&2; exit 1; }
  parent=$$
  (
    nap=""
    trap 'kill $nap 2>/dev/null; exit 0' TERM
    while :; do
      sleep 60 &
      nap=$!
      wait "$nap" || true
      kill -0 "$parent" 2>/dev/null && sudo -n -v 2>/dev/null || exit 0
    done
  ) &
  sudo_keeper=$!
  trap stop_sudo_keeper EXIT
fi

scripts/install-deps.sh
scripts/install-local.sh
stop_sudo_keeper
trap - EXIT

marnowd=/Applications/Marnow.app/Contents/MacOS/marnowd
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  echo "run: starting marnowd as $SUDO_USER in the foreground (Ctrl-C stops it; jobs keep running;" \
       "type other commands in another terminal)"
  exec runuser -u "$SUDO_USER" -- "$marnowd" "$@"
fi
echo "run: starting marnowd as $(id -un) in the foreground (Ctrl-C stops it; jobs keep running;" \
     "type other commands in another terminal)"
exec "$marnowd" "$@"
