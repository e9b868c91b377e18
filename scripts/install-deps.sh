#!/usr/bin/env bash
# Installs the Debian 12 packages Marnow builds, tests and runs with.
# Safe to run again: packages already present are left alone. Works as root
# or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev clang-format
  nlohmann-json3-dev libssl-dev openssl libhowardhinnant-date-dev libicu-dev
  libplist-dev libplist-utils libasio-dev libpam0g-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 socat inotify-tools tzdata acl util-linux supervisor jq
  # The desktop app (Qt 6.4 from Debian; libqt6svg6 for the SVG image plugin)
  # and its screenshots (a virtual X server, the window grabber, converter).
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qml6-module-qtqml qml6-module-qtqml-models
  qml6-module-qtqml-workerscript qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qttest libqt6svg6
  xvfb xauth fonts-dejavu-core x11-apps imagemagick
  # The app's desktop entry is checked against the freedesktop format.
  desktop-file-utils
  # The app's tests build a locale with a decimal comma from its sources.
  locales
  # The real app's screenshots wait for its window with xwininfo.
  x11-utils
  # "Open in Editor" asks xdg-mime for the desktop's default application of
  # the script's type.
  xdg-utils
)

# Node and npm run the MCP client test (the official MCP SDK, Node 18 or
# later). Debian's packages only where no node or npm is installed at all, so
# that a newer Node installed otherwise stays as it is.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The PAM services through which marnowctl checks the owner's password and
# the privileged helper an administrator's.
pam_folder="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/packaging/pam.d"
pam_services=(marnowctl com.tandry.quillon.approve-root-job)
pam_needed=0
for service in "${pam_services[@]}"; do
  if [ -d /etc/pam.d ] && ! cmp -s "$pam_folder/$service" "/etc/pam.d/$service"; then
    pam_needed=1
  fi
done

if [ "${#missing[@]}" -eq 0 ] && [ "$pam_needed" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "install-deps: root or sudo is needed for: ${missing[*]} /etc/pam.d" >&2
  exit 1
fi

if [ "${#missing[@]}" -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "$pam_needed" -eq 1 ]; then
  for service in "${pam_services[@]}"; do
    "${SUDO[@]}" install -m 0644 "$pam_folder/$service" "/etc/pam.d/$service"
  done
fi
