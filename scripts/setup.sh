#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again:
# it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libepoxy-dev libcurl4-openssl-dev libssl-dev openssl
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libarchive-dev libarchive-tools libzstd-dev xvfb xauth chromium libcpp-httplib-dev wrk
  openbox wmctrl x11-utils xdotool imagemagick python3
  xdg-utils libglib2.0-bin
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
# Node.js comes with the machine image (a newer one than Debian's); only when it
# is missing entirely is Debian's taken.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The page's npm dependencies, exactly as package-lock.json pins them.
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
fi
