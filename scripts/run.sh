#!/usr/bin/env bash
# Sets up, builds and starts Kelvaris (under a virtual display when there is none).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR="${KELVARIS_BUILD_DIR:-build}"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$BUILD_DIR/kelvaris"
else
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$BUILD_DIR/kelvaris"
fi
