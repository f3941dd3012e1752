#!/usr/bin/env bash
# Sets up, checks the style, builds the normal and the sanitizer trees and runs every test in both.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/check-format.sh"
# Every option is stated, so a cache left by an earlier configure cannot turn the tests off.
"$top/scripts/build.sh" "$top/build" -DTAMRO_TESTS=ON -DTAMRO_BENCH=ON -DTAMRO_SANITIZE=OFF -DTAMRO_FUZZ=OFF
"$top/scripts/build.sh" "$top/build-asan" -DTAMRO_TESTS=ON -DTAMRO_BENCH=OFF -DTAMRO_SANITIZE=ON -DTAMRO_FUZZ=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$top/build" && ctest --no-tests=error --output-on-failure -j "$(nproc)")
(cd "$top/build-asan" && ctest --no-tests=error --output-on-failure -j "$(nproc)")
# Every fuzz target keeps building and passes its seeds and a few seconds of fuzzing.
TAMRO_FUZZ_JOBS=$(nproc) "$top/scripts/fuzz.sh" "${TAMRO_FUZZ_SECONDS:-10}"
