#!/usr/bin/env bash
# Builds the request fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in its own folder and runs it for a while.
# Exits non-zero on a crash, a leak or a time-out.
#
# Usage: scripts/fuzz.sh [seconds, default 60] [build folder, default build-fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
RUN_SECONDS="${1:-60}"
OUT="${2:-build-fuzz}"
mkdir -p "$OUT/corpus"

SOURCES=(tests/fuzz/request_fuzz.cpp host/server/request_gates.cpp host/core/profile.cpp
         host/core/helpers.cpp host/core/globals.cpp platform/files.cpp platform/random.cpp
         platform/user.cpp)
BINARY="$OUT/request_fuzz"
rebuild=1
if [ -x "$BINARY" ]; then
  rebuild=0
  for f in "${SOURCES[@]}" host/*/*.h platform/*.h; do
    [ "$f" -nt "$BINARY" ] && rebuild=1
  done
fi
if [ "$rebuild" = 1 ]; then
  clang++ -std=c++20 -g -O1 -I. \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    "${SOURCES[@]}" -lcrypto -lpthread -o "$BINARY"
fi

# New inputs go to the build folder's corpus; the committed seeds stay as they are.
"$BINARY" -max_total_time="$RUN_SECONDS" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -print_final_stats=1 -artifact_prefix="$OUT/" "$OUT/corpus" tests/fuzz/corpus
