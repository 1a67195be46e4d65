#!/usr/bin/env bash
# The official Codex and Claude Code CLIs for the tests that run them against
# our own model fakes, pinned by tests/official-clis/package-lock.json apart
# from the page's packages. Only the tests need them, and the download is
# large, so scripts/test.sh fetches them while the build runs. Their install
# scripts are not needed (the tests run the platform packages' programs). A
# failed download is retried; if it still fails, this goes on and those tests
# say the CLIs are missing.
set -uo pipefail
cd "$(dirname "$0")/.."
CLIS=tests/official-clis
if [ -f "$CLIS/package-lock.json" ]; then
  if [ ! -d "$CLIS/node_modules" ] || [ "$CLIS/package-lock.json" -nt "$CLIS/node_modules/.package-lock.json" ]; then
    for attempt in 1 2 3; do
      npm ci --prefix "$CLIS" --ignore-scripts --no-audit --no-fund && break
      echo "setup: installing the official CLIs failed (attempt $attempt of 3)" >&2
      rm -rf "$CLIS/node_modules"
      [ "$attempt" -lt 3 ] && sleep $((attempt * 5))
    done
  fi
fi
