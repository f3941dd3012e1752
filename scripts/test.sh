#!/usr/bin/env bash
# Sets up, checks the style, builds the normal and the sanitizer trees and runs every test in both.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/check-format.sh"
"$top/scripts/build.sh" "$top/build"
"$top/scripts/build.sh" "$top/build-asan" -DTAMRO_SANITIZE=ON -DTAMRO_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$top/build" && ctest --output-on-failure -j "$(nproc)")
(cd "$top/build-asan" && ctest --output-on-failure -j "$(nproc)")
# Every fuzz target keeps building and passes its seeds and a few seconds of fuzzing.
TAMRO_FUZZ_JOBS=$(nproc) "$top/scripts/fuzz.sh" "${TAMRO_FUZZ_SECONDS:-10}"
