#!/usr/bin/env bash
# Installs the Debian 12 packages Marnow builds, tests and runs with.
# Safe to run again: packages already present are left alone. Works as root
# or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev
  nlohmann-json3-dev libssl-dev openssl libhowardhinnant-date-dev libicu-dev
  libplist-dev libplist-utils libasio-dev libpam0g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 socat inotify-tools tzdata acl util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "install-deps: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
