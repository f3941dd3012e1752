#!/usr/bin/env bash
# Sets up, checks the style, builds the normal and the sanitizer trees and runs every test in both,
# then the tests of the threaded code in a ThreadSanitizer tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/check-format.sh"
# Every option is stated, so a cache left by an earlier configure cannot turn the tests off.
"$top/scripts/build.sh" "$top/build" -DTAMRO_TESTS=ON -DTAMRO_BENCH=ON -DTAMRO_SANITIZE=OFF -DTAMRO_TSAN=OFF -DTAMRO_FUZZ=OFF
"$top/scripts/build.sh" "$top/build-asan" -DTAMRO_TESTS=ON -DTAMRO_BENCH=OFF -DTAMRO_SANITIZE=ON -DTAMRO_TSAN=OFF -DTAMRO_FUZZ=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$top/build" && ctest --no-tests=error --output-on-failure -j "$(nproc)")
(cd "$top/build-asan" && ctest --no-tests=error --output-on-failure -j "$(nproc)")
# The threaded code under ThreadSanitizer: the generator feed's tests and the files made with the
# generator on one core against two. Only their programs are built there; any report fails the run.
cmake -S "$top" -B "$top/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRO_TESTS=ON \
    -DTAMRO_BENCH=OFF -DTAMRO_SANITIZE=OFF -DTAMRO_TSAN=ON -DTAMRO_FUZZ=OFF >/dev/null
cmake --build "$top/build-tsan" -j "$(nproc)" --target crypt_feed_test crypt_file_test
(cd "$top/build-tsan" &&
    TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
        ctest --no-tests=error --output-on-failure -j "$(nproc)" \
        -R '^(generator_feed\.|crypt_file\..*second_core)')
# Every fuzz target keeps building and passes its seeds and a few seconds of fuzzing.
TAMRO_FUZZ_JOBS=$(nproc) "$top/scripts/fuzz.sh" "${TAMRO_FUZZ_SECONDS:-10}"
