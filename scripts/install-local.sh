#!/usr/bin/env bash
# Installs Marnow on this machine where its programs and texts expect it:
#
#   /Applications/Marnow.app/Contents/         the app bundle (root-owned):
#     MacOS/                                   Marnow (the desktop app, when it is
#                                              built), marnowd, marnowctl,
#                                              marnow-exec, marnow-keychain (0755,
#                                              stripped)
#     Info.plist, Resources/job-notes.json,    the bundle's information, its job
#     Library/LaunchAgents/                    notes and the agent's property list
#       com.tandry.quillon.agent.plist         (0644)
#   /usr/local/share/applications/             the desktop entry that starts the
#     com.tandry.quillon.desktop               app (only when the app is built)
#   /usr/local/bin/                            links to marnowd, marnowctl and
#                                              marnow-keychain
#   /etc/pam.d/marnowctl                       the owner-presence PAM service
#
# With --root-owned also marnow-helper in the same folder (see below).
#
# The bundle is built in build-install/ (as the user who runs this) with the
# installed trusted location (the development build in build/ trusts its own
# build tree) and staged there by `cmake --install`; only the copying runs as
# root, through sudo when needed. Given --programs, the rest of the bundle is
# taken from the folder that holds it when it is a bundle's Contents/MacOS (as
# in a build tree); otherwise only the programs are installed.
#
# Safe to run again: a file already installed with the same bytes, mode and
# owner is left in place, so a run that rebuilt nothing (or only writes a
# pin) replaces no program, and the daemon, app and helper that run keep
# being accepted by the helper. A changed file is written beside its target
# and renamed over it; the end of the output says how many files were new,
# replaced and left as they were, names the programs it replaced (none on a
# first install: there was nothing to replace) and those still running from
# before, which need a restart.
#
# The programs are installed stripped. Built here, their debug information
# stays in the build tree: build-install/debug/<program>.debug, named by the
# installed program's .gnu_debuglink and found by its build id under
# build-install/debug/.build-id (gdb: set debug-file-directory
# <clone>/build-install/debug). The build tree's own programs are never
# stripped; given --programs, the programs in that folder keep theirs.
#
# A ledger key pin is written only when asked for: pinning is optional
# hardening. Each user has a pin of her own,
#   /Library/Application Support/com.tandry.quillon/pins/ledger-key-<uid>.sha256
# holding the fingerprint of her ledger key ('marnowctl ledger
# key-fingerprint', run as that user): 64 lower-case hexadecimal characters
# and a line feed, root-owned, mode 0644, in root-owned 0755 folders. Once it
# is there, only that key signs her ledger.
#
# usage: scripts/install-local.sh [--replace-pin FINGERPRINT] [--pin-for USER FINGERPRINT]
#                                 [--destdir DIR] [--programs DIR] [--root-owned]
#   --replace-pin F      pin F for the user who runs this (through sudo: the
#                        sudo user), replacing her pin if there is one
#   --pin-for USER F     pin F for USER, replacing her pin if there is one
#   --destdir DIR        install under DIR instead of / (for tests and packaging)
#   --programs DIR       take the programs from DIR (and the bundle's other files
#                        from DIR/.. when DIR/../Info.plist exists) instead of
#                        building them
#   --root-owned         also install the privileged helper: marnow-helper in the
#                        bundle with its property list, the bundle and the helper's
#                        data folder made root's alone (the app's provisioning
#                        command, run directly as root), console-uid for the user
#                        who runs this through sudo, and the approval right's PAM
#                        service
#
# Runs as root (or through sudo) unless --destdir is given.
set -euo pipefail

me="install-local"
fail() { echo "$me: $*" >&2; exit 1; }
usage() { echo "$me: $*" >&2; sed -n '/^# usage:/,/^# Runs as root/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 64; }

original=("$@")
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pin_fingerprint=""
pin_user=""
pin_uid=""
destdir=""
programs=""
root_owned=0

while [ "$#" -gt 0 ]; do
  case "$1" in
    --replace-pin)
      [ "$#" -ge 2 ] || usage "--replace-pin needs a fingerprint"
      [ -z "$pin_fingerprint" ] || usage "give one of --replace-pin and --pin-for, once"
      pin_fingerprint="$2"; pin_uid="${SUDO_UID:-$(id -u)}"; shift 2 ;;
    --pin-for)
      [ "$#" -ge 3 ] || usage "--pin-for needs a user and a fingerprint"
      [ -z "$pin_fingerprint" ] || usage "give one of --replace-pin and --pin-for, once"
      pin_user="$2"; pin_fingerprint="$3"; shift 3 ;;
    --destdir) [ "$#" -ge 2 ] || usage "--destdir needs a folder"; destdir="$2"; shift 2 ;;
    --programs) [ "$#" -ge 2 ] || usage "--programs needs a folder"; programs="$2"; shift 2 ;;
    --root-owned) root_owned=1; shift ;;
    *) usage "unknown argument $1" ;;
  esac
done

if [ -n "$pin_fingerprint" ] && ! [[ "$pin_fingerprint" =~ ^[0-9a-f]{64}$ ]]; then
  fail "the fingerprint must be 64 lower-case hexadecimal characters (as 'marnowctl ledger key-fingerprint'" \
       "prints it); nothing was installed"
fi
if [ -n "$pin_user" ]; then
  pin_uid="$(id -u -- "$pin_user" 2>/dev/null)" || fail "there is no user $pin_user; nothing was installed"
fi

# ---- the bundle, built and staged as the user who runs this ----
if [ -z "$programs" ]; then
  build="$source_dir/build-install"
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMARNOW_INSTALLED_EXECUTABLES_DIR="/Applications/Marnow.app/Contents/MacOS" \
    -DMARNOW_LAUNCHCTL_PATH=/bin/launchctl -DMARNOW_TESTS=OFF -DMARNOW_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
  rm -rf "$build/stage"
  DESTDIR="$build/stage" cmake --install "$build" --component app >/dev/null
  programs="$build/stage/Applications/Marnow.app/Contents/MacOS"
  "$source_dir/scripts/split-debug.sh" "$programs" "$build/debug"
fi
for name in marnowd marnowctl marnow-exec marnow-keychain; do
  [ -x "$programs/$name" ] || fail "$programs/$name is not built; nothing was installed"
done

if [ -z "$destdir" ] && [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    echo "$me: installing as root through sudo"
    programs="$(cd "$programs" && pwd)"
    exec sudo -- "$0" --programs "$programs" "${original[@]}"
  fi
  fail "the programs are built in $programs; installing them needs root: run this again as root or through sudo"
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

# Each folder on the way is root-owned and writable by root alone.
make_root_dir() {
  install -d -m 0755 -o root -g root "$1" 2>/dev/null || install -d -m 0755 "$1"
}
for dir in "$destdir/Applications" "$destdir/Applications/Marnow.app" "$destdir/Applications/Marnow.app/Contents" \
           "$bundle" "$destdir/usr" "$destdir/usr/local" "$bin"; do
  make_root_dir "$dir"
done
# Every file is first written beside its target. One whose bytes, mode and
# owner equal the target's is dropped and the target stays as it is: a
# program that did not change keeps its file, so a daemon, app or helper
# running it needs no restart (the helper refuses a program whose file was
# replaced while it ran). Any other is renamed over its target, so no reader
# sees half a file and a running program keeps its image.
# Where nothing stood before, the file is new: only a file that was there is
# replaced, and only a program that was there can still run from before.
new_files=()
replaced_files=()
kept_files=()
replaced_programs=()
put_in_place() {
  local staged="$1" target="$2"
  if [ -f "$target" ] && [ ! -L "$target" ] && cmp -s "$staged" "$target" &&
     [ "$(stat -c '%a %u %g' "$staged")" = "$(stat -c '%a %u %g' "$target")" ]; then
    rm -f "$staged"
    kept_files+=("$target")
  elif [ -e "$target" ] || [ -L "$target" ]; then
    mv -f "$staged" "$target"
    replaced_files+=("$target")
  else
    mv -f "$staged" "$target"
    new_files+=("$target")
  fi
}
staged_path() { printf '%s/.%s.new\n' "$(dirname "$1")" "$(basename "$1")"; }
# A program is copied stripped (the staged ones already are).
strip_option=()
if command -v strip >/dev/null 2>&1; then
  strip_option=(--strip)
else
  echo "$me: strip (binutils) is not installed: the programs are installed as they are"
fi
install_program() {
  local from="$1" to="$2" staged
  staged="$(staged_path "$2")"
  install -m 0755 "${strip_option[@]}" "$from" "$staged"
  local before="${#replaced_files[@]}"
  put_in_place "$staged" "$to"
  if [ "${#replaced_files[@]}" -ne "$before" ]; then
    replaced_programs+=("$(basename "$to")")
  fi
}
for name in marnowd marnowctl marnow-exec marnow-keychain; do
  install_program "$programs/$name" "$bundle/$name"
done
for name in marnowd marnowctl marnow-keychain; do
  if [ "$(readlink "$bin/$name" 2>/dev/null)" != "$bundle_rel/$name" ]; then
    ln -sfn "$bundle_rel/$name" "$bin/$name"
  fi
done
echo "$me: installed marnowd, marnowctl, marnow-exec and marnow-keychain in $bundle" \
     "(marnowd, marnowctl and marnow-keychain are on PATH in /usr/local/bin)"

# ---- the rest of the bundle and the desktop entry ----
# The bundle's own files come from the Contents folder that holds the
# programs (Info.plist carries the build's version); the fixed ones, when a
# Contents folder lacks them, from packaging/bundle in the sources.
app="$destdir/Applications/Marnow.app"
contents=""
if [ -f "$programs/../Info.plist" ]; then
  contents="$(cd "$programs/.." && pwd)"
fi
bundle_file() {
  if [ -n "$contents" ] && [ -f "$contents/$1" ]; then
    printf '%s\n' "$contents/$1"
  else
    printf '%s\n' "$source_dir/packaging/bundle/$1"
  fi
}
install_file() {
  local mode="$1" from="$2" to="$3" staged
  staged="$(staged_path "$3")"
  install -m "$mode" "$from" "$staged"
  put_in_place "$staged" "$to"
}
if [ -n "$contents" ]; then
  for dir in "$app/Contents/Resources" "$app/Contents/Library" "$app/Contents/Library/LaunchAgents"; do
    make_root_dir "$dir"
  done
  install_file 0644 "$contents/Info.plist" "$app/Contents/Info.plist"
  for file in Resources/job-notes.json Library/LaunchAgents/com.tandry.quillon.agent.plist; do
    install_file 0644 "$(bundle_file "$file")" "$app/Contents/$file"
  done
  echo "$me: installed Info.plist, the job notes and the agent's property list in $app"
else
  echo "$me: no Info.plist beside $programs: only the programs were installed, not the rest of the app bundle"
fi
if [ -x "$programs/Marnow" ]; then
  install_program "$programs/Marnow" "$bundle/Marnow"
  applications="$destdir/usr/local/share/applications"
  make_root_dir "$destdir/usr/local/share"
  make_root_dir "$applications"
  install_file 0644 "$source_dir/packaging/com.tandry.quillon.desktop" "$applications/com.tandry.quillon.desktop"
  echo "$me: installed the app $bundle/Marnow and its desktop entry $applications/com.tandry.quillon.desktop"
else
  echo "$me: no app (Marnow) in $programs (it needs Qt 6): no app and no desktop entry installed"
fi

if [ -f "$source_dir/packaging/pam.d/marnowctl" ]; then
  make_root_dir "$destdir/etc"
  make_root_dir "$pam_dir"
  install_file 0644 "$source_dir/packaging/pam.d/marnowctl" "$pam_dir/marnowctl"
  echo "$me: installed the PAM service $pam_dir/marnowctl"
fi

# ---- the pin, only when asked ----
if [ -n "$pin_fingerprint" ]; then
  pin="$pins/ledger-key-$pin_uid.sha256"
  make_root_dir "$destdir/Library"
  make_root_dir "$destdir/Library/Application Support"
  make_root_dir "$support"
  make_root_dir "$pins"
  tmp="$(staged_path "$pin")"
  rm -f "$tmp"
  ( umask 022; printf '%s\n' "$pin_fingerprint" > "$tmp" )
  chown root:root "$tmp" 2>/dev/null || true
  chmod 0644 "$tmp"
  put_in_place "$tmp" "$pin"
  echo "$me: pinned ledger key $pin_fingerprint for uid $pin_uid in $pin"
else
  echo "$me: no ledger key pin written (optional: after 'marnowctl ledger resign', run" \
       "scripts/install-local.sh --replace-pin \$(marnowctl ledger key-fingerprint))"
fi
if [ -e "$pins/ledger-key.sha256" ]; then
  echo "$me: $pins/ledger-key.sha256 is the machine-wide pin of an earlier install; it is no longer read" \
       "(each user has ledger-key-<uid>.sha256) and can be removed"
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
        -DMARNOW_LAUNCHCTL_PATH=/bin/launchctl -DMARNOW_TESTS=OFF -DMARNOW_BENCH=OFF >/dev/null
      cmake --build "$source_dir/build-install" -j "$(nproc 2>/dev/null || echo 2)" --target marnow-helper
    fi
  fi
  [ -x "$helper_source" ] || fail "$helper_source is not built; the helper was not installed"
  install_program "$helper_source" "$app/Contents/MacOS/marnow-helper"

  daemons="$app/Contents/Library/LaunchDaemons"
  make_root_dir "$app/Contents/Library"
  make_root_dir "$daemons"
  install_file 0644 "$(bundle_file Library/LaunchDaemons/com.tandry.quillon.helper.plist)" \
    "$daemons/com.tandry.quillon.helper.plist"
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
    put_in_place "$data/.console-uid.new" "$data/console-uid"
    echo "$me: the helper serves uid $console_uid ($data/console-uid) when no one is logged in graphically"
  else
    echo "$me: no console-uid written (run this through sudo as the owner to name her)"
  fi

  make_root_dir "$destdir/etc"
  make_root_dir "$pam_dir"
  install_file 0644 "$source_dir/packaging/pam.d/com.tandry.quillon.approve-root-job" \
    "$pam_dir/com.tandry.quillon.approve-root-job"
  echo "$me: installed the PAM service $pam_dir/com.tandry.quillon.approve-root-job"
  if [ -d /run/systemd/system ]; then
    echo "$me: register and start the helper with: sudo marnowctl helper register"
  else
    echo "$me: register the helper with: sudo marnowctl helper register; this machine has no systemd, so" \
         "that starts nothing: start the helper yourself, and again after each restart of the machine" \
         "(README: Root jobs):"
    echo "  sudo sh -c 'nohup $bundle_rel/marnow-helper >>/var/log/marnow-helper.log 2>&1 &'"
  fi
fi

# ---- what changed ----
changes=()
[ "${#new_files[@]}" -eq 0 ] || changes+=("installed ${#new_files[@]} new file(s)")
[ "${#replaced_files[@]}" -eq 0 ] || changes+=("replaced ${#replaced_files[@]} file(s)")
[ "${#kept_files[@]}" -eq 0 ] || changes+=("left ${#kept_files[@]} unchanged in place")
summary="${changes[0]}"
for change in "${changes[@]:1}"; do
  summary="$summary, $change"
done
echo "$me: $summary"
if [ "${#replaced_programs[@]}" -ne 0 ]; then
  echo "$me: replaced the programs ${replaced_programs[*]}"
elif [ "${#kept_files[@]}" -eq 0 ] && [ "${#replaced_files[@]}" -eq 0 ]; then
  echo "$me: nothing was installed here before, so nothing that runs needs a restart"
else
  echo "$me: no program was replaced, so nothing that runs needs a restart"
fi

# ---- programs still running from before ----
# A daemon, app or helper started before this install keeps running its old
# program (now a deleted file), which the helper no longer accepts. Only a
# program this install replaced can be one.
if [ -z "$destdir" ]; then
  running=()
  for exe in /proc/[0-9]*/exe; do
    target="$(readlink "$exe" 2>/dev/null)" || continue
    for name in marnowd Marnow marnow-helper; do
      if [ "$target" = "$bundle_rel/$name (deleted)" ] && [[ " ${running[*]} " != *" $name "* ]]; then
        running+=("$name")
      fi
    done
  done
  if [ "${#running[@]}" -ne 0 ]; then
    echo "$me: still running the programs from before this install: ${running[*]}; restart them to run" \
         "the new ones (the helper refuses the old ones; README: Root jobs, after a reinstall)"
  fi
fi
