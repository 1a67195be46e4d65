#!/usr/bin/env bash
# Sets up, builds and runs every test suite (unit, API, page, desktop, fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The official CLIs, a large download only the tests need, arrive while the
# build keeps the processors busy.
clis_log=$(mktemp)
scripts/setup-clis.sh >"$clis_log" 2>&1 &
clis=$!
scripts/build.sh
wait "$clis" || true
cat "$clis_log"
rm -f "$clis_log"
BUILD_DIR="${KELVARIS_BUILD_DIR:-build}"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 900
