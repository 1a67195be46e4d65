#!/usr/bin/env bash
# Configures and builds into build/ (or $KELVARIS_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KELVARIS_BUILD_DIR:-build}"
WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON
cmake -S . -B "$BUILD_DIR" -G Ninja -DKELVARIS_WERROR="$WERROR" "$@" >/dev/null
cmake --build "$BUILD_DIR"
