#!/usr/bin/env bash
# Installs Marnow on this machine where its programs and texts expect it:
#
#   /Applications/Marnow.app/Contents/MacOS/   marnowd, marnowctl, marnow-exec,
#                                              marnow-keychain (root-owned, 0755)
#   /usr/local/bin/                            links to marnowctl and marnow-keychain
#   /etc/pam.d/marnowctl                       the owner-presence PAM service
#   /Library/Application Support/com.tandry.quillon/pins/ledger-key.sha256
#                                              the root-owned ledger key pin
#
# The programs are built in build-install/ with the installed trusted
# location (the development build in build/ trusts its own build tree).
#
# The pin: 64 lower-case hexadecimal characters and a line feed, root-owned,
# mode 0644, in root-owned 0755 folders. Without --replace-pin a pin that
# exists is kept; when there is none, the owner's current ledger key is
# pinned (its fingerprint from 'marnowctl ledger key-fingerprint', run as the
# owner: the sudo user, else the caller); with no key yet, no pin is written
# and the script says how to pin it later.
#
# usage: scripts/install-local.sh [--replace-pin FINGERPRINT] [--destdir DIR]
#                                 [--programs DIR] [--owner USER]
#   --replace-pin F  pin F (the fingerprint 'marnowctl ledger rekey' printed),
#                    replacing the pin that is there
#   --destdir DIR    install under DIR instead of / (for tests and packaging)
#   --programs DIR   take the programs from DIR instead of building them
#   --owner USER     whose ledger key is pinned (default: $SUDO_USER or the caller)
#   --root-owned     also install the privileged helper: marnow-helper in the
#                    bundle with its property list, the bundle and the helper's
#                    data folder made root's alone (the app's provisioning
#                    command, run directly as root), console-uid for the user
#                    who runs this through sudo, and the approval right's PAM
#                    service
#
# Runs as root (or through sudo) unless --destdir is given.
set -euo pipefail

me="install-local"
fail() { echo "$me: $*" >&2; exit 1; }
usage() { echo "$me: $*" >&2; sed -n '/^# usage:/,/^# Runs as root/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 64; }

original=("$@")
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
replace_pin=""
destdir=""
programs=""
root_owned=0
owner="${SUDO_USER:-$(id -un)}"

while [ "$#" -gt 0 ]; do
  case "$1" in
    --replace-pin) [ "$#" -ge 2 ] || usage "--replace-pin needs a fingerprint"; replace_pin="$2"; shift 2 ;;
    --destdir) [ "$#" -ge 2 ] || usage "--destdir needs a folder"; destdir="$2"; shift 2 ;;
    --programs) [ "$#" -ge 2 ] || usage "--programs needs a folder"; programs="$2"; shift 2 ;;
    --owner) [ "$#" -ge 2 ] || usage "--owner needs a user"; owner="$2"; shift 2 ;;
    --root-owned) root_owned=1; shift ;;
    *) usage "unknown argument $1" ;;
  esac
done

if [ -n "$replace_pin" ] && ! [[ "$replace_pin" =~ ^[0-9a-f]{64}$ ]]; then
  fail "the fingerprint must be 64 lower-case hexadecimal characters; nothing was installed"
fi
if [ -z "$destdir" ] && [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -- "$0" --owner "$owner" "${original[@]}"
  fi
  fail "run as root or through sudo"
fi
if [ -n "$destdir" ]; then
  mkdir -p "$destdir"
  destdir="$(cd "$destdir" && pwd)"
fi

bundle_rel="/Applications/Marnow.app/Contents/MacOS"
bundle="$destdir$bundle_rel"
bin="$destdir/usr/local/bin"
pam_dir="$destdir/etc/pam.d"
support="$destdir/Library/Application Support/com.tandry.quillon"
pins="$support/pins"
pin="$pins/ledger-key.sha256"

# ---- the programs ----
if [ -z "$programs" ]; then
  build="$source_dir/build-install"
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMARNOW_INSTALLED_EXECUTABLES_DIR="$bundle_rel" -DMARNOW_LAUNCHCTL_PATH=/bin/launchctl \
    -DMARNOW_TESTS=OFF -DMARNOW_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target marnowd marnowctl marnow-exec marnow-keychain
  sources=("$build/programs/marnowd/marnowd" "$build/programs/marnowctl/marnowctl"
           "$build/programs/marnow-exec/marnow-exec" "$build/programs/marnow-keychain/marnow-keychain")
else
  sources=()
  for name in marnowd marnowctl marnow-exec marnow-keychain; do
    sources+=("$programs/$name")
  done
fi
for file in "${sources[@]}"; do
  [ -x "$file" ] || fail "$file is not built; nothing was installed"
done

# Each folder on the way is root-owned and writable by root alone.
make_root_dir() {
  install -d -m 0755 -o root -g root "$1" 2>/dev/null || install -d -m 0755 "$1"
}
for dir in "$destdir/Applications" "$destdir/Applications/Marnow.app" "$destdir/Applications/Marnow.app/Contents" \
           "$bundle" "$bin"; do
  make_root_dir "$dir"
done
for file in "${sources[@]}"; do
  # A copy beside the target, then a rename: a running marnowd keeps its image.
  name="$(basename "$file")"
  install -m 0755 "$file" "$bundle/.$name.new"
  mv -f "$bundle/.$name.new" "$bundle/$name"
done
ln -sfn "$bundle_rel/marnowctl" "$bin/marnowctl"
ln -sfn "$bundle_rel/marnow-keychain" "$bin/marnow-keychain"
echo "$me: installed marnowd, marnowctl, marnow-exec and marnow-keychain in $bundle"

if [ -f "$source_dir/packaging/pam.d/marnowctl" ]; then
  make_root_dir "$destdir/etc"
  make_root_dir "$pam_dir"
  install -m 0644 "$source_dir/packaging/pam.d/marnowctl" "$pam_dir/marnowctl"
  echo "$me: installed the PAM service $pam_dir/marnowctl"
fi

# ---- the pin ----
write_pin() {
  make_root_dir "$destdir/Library"
  make_root_dir "$destdir/Library/Application Support"
  make_root_dir "$support"
  make_root_dir "$pins"
  local tmp="$pins/.ledger-key.sha256.new"
  rm -f "$tmp"
  ( umask 022; printf '%s\n' "$1" > "$tmp" )
  chown root:root "$tmp" 2>/dev/null || true
  chmod 0644 "$tmp"
  mv -f "$tmp" "$pin"
  echo "$me: pinned ledger key $1 in $pin"
}

if [ -n "$replace_pin" ]; then
  write_pin "$replace_pin"
elif [ -e "$pin" ] || [ -L "$pin" ]; then
  echo "$me: kept the ledger key pin $pin (replace it with --replace-pin FINGERPRINT)"
elif [ -n "$destdir" ]; then
  echo "$me: no pin written (give --replace-pin FINGERPRINT to pin a key under --destdir)"
else
  fingerprint=""
  if id -u "$owner" >/dev/null 2>&1; then
    fingerprint="$(runuser -u "$owner" -- "$bundle/marnowctl" ledger key-fingerprint 2>/dev/null || true)"
  fi
  if [[ "$fingerprint" =~ ^[0-9a-f]{64}$ ]]; then
    write_pin "$fingerprint"
  else
    echo "$me: $owner has no ledger key yet, so no pin was written; after 'marnowctl ledger resign' creates it," \
         "run: scripts/install-local.sh --replace-pin \$(marnowctl ledger key-fingerprint)"
  fi
fi

# ---- the privileged helper (--root-owned) ----
# marnow-helper goes into the bundle beside the other programs, with the
# property list that names it; then the one provisioning command the app runs
# with administrator privileges (RootHelperProvisioningPlan), run here
# directly as root: the bundle root's alone, the helper's data folder
# root-owned 0755. console-uid tells the helper who "the user at the console"
# is on a machine without a graphical session: the user who runs this through
# sudo.
if [ "$root_owned" -eq 1 ]; then
  helper_source="$programs/marnow-helper"
  if [ -z "$programs" ] || [ ! -x "$helper_source" ]; then
    helper_source="$source_dir/build-install/programs/marnow-helper/marnow-helper"
    if [ ! -x "$helper_source" ]; then
      cmake -S "$source_dir" -B "$source_dir/build-install" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMARNOW_INSTALLED_EXECUTABLES_DIR="/Applications/Marnow.app/Contents/MacOS" \
        -DMARNOW_TESTS=OFF -DMARNOW_BENCH=OFF >/dev/null
      cmake --build "$source_dir/build-install" -j "$(nproc 2>/dev/null || echo 2)" --target marnow-helper
    fi
  fi
  [ -x "$helper_source" ] || fail "$helper_source is not built; the helper was not installed"
  app="$destdir/Applications/Marnow.app"
  install -m 0755 "$helper_source" "$app/Contents/MacOS/.marnow-helper.new"
  mv -f "$app/Contents/MacOS/.marnow-helper.new" "$app/Contents/MacOS/marnow-helper"

  daemons="$app/Contents/Library/LaunchDaemons"
  make_root_dir "$app/Contents/Library"
  make_root_dir "$daemons"
  cat > "$daemons/.com.tandry.quillon.helper.plist.new" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.tandry.quillon.helper</string>
	<key>BundleProgram</key>
	<string>Contents/MacOS/marnow-helper</string>
</dict>
</plist>
PLIST
  chmod 0644 "$daemons/.com.tandry.quillon.helper.plist.new"
  mv -f "$daemons/.com.tandry.quillon.helper.plist.new" "$daemons/com.tandry.quillon.helper.plist"
  echo "$me: installed marnow-helper and its property list in $app"

  # The provisioning command: every path in the shell's single-quote form,
  # the steps joined by && so that the first failure stops the rest.
  q() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
  data="$destdir/Library/Application Support/com.tandry.quillon"
  make_root_dir "$destdir/Library"
  make_root_dir "$destdir/Library/Application Support"
  command="/bin/chown -R root:root $(q "$app") && /bin/chmod -R go-w $(q "$app")"
  command+=" && /bin/mkdir -p $(q "$data") && /bin/chown root:root $(q "$data") && /bin/chmod 0755 $(q "$data")"
  /bin/sh -c "$command" || fail "provisioning failed: $command"
  echo "$me: $app and $data are root's alone"

  console_uid="${SUDO_UID:-}"
  if [ -n "$console_uid" ] && [ "$console_uid" != "0" ]; then
    ( umask 022; printf '%s\n' "$console_uid" > "$data/.console-uid.new" )
    chown root:root "$data/.console-uid.new" 2>/dev/null || true
    chmod 0644 "$data/.console-uid.new"
    mv -f "$data/.console-uid.new" "$data/console-uid"
    echo "$me: the helper serves uid $console_uid ($data/console-uid) when no one is logged in graphically"
  else
    echo "$me: no console-uid written (run this through sudo as the owner to name her)"
  fi

  make_root_dir "$destdir/etc"
  make_root_dir "$pam_dir"
  install -m 0644 "$source_dir/packaging/pam.d/com.tandry.quillon.approve-root-job" \
    "$pam_dir/com.tandry.quillon.approve-root-job"
  echo "$me: installed the PAM service $pam_dir/com.tandry.quillon.approve-root-job;" \
       "register the helper with: marnowctl helper register"
fi
