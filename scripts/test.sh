#!/usr/bin/env bash
# Sets up, builds and runs every test suite (unit, API, page, desktop, fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR="${KELVARIS_BUILD_DIR:-build}"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 900
