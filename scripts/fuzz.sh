#!/usr/bin/env bash
# Builds every libFuzzer target of fuzz/ with clang++ (AddressSanitizer, UBSan
# and libFuzzer) in an out-of-tree build directory and runs each on a scratch
# copy of its seeds in tests/data/fuzz/<reader>/ for SECONDS (default 60).
# Exits non-zero when any target crashes, leaks, runs out of memory or times
# out on an input, or has no seeds; the reproducers are kept in
# <build dir>/artifacts/<reader>/.
#
#   scripts/fuzz.sh [SECONDS] [READER...]      e.g. scripts/fuzz.sh 120 properties cmdline
#
# TAMRO_FUZZ_BUILD_DIR chooses the build directory (default build-fuzz), and
# TAMRO_FUZZ_JOBS how many targets run at once (default 1).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
case $seconds in
'' | *[!0-9]*)
    echo "fuzz.sh: SECONDS must be a whole number (got '$seconds')" >&2
    exit 2
    ;;
esac
dir=${TAMRO_FUZZ_BUILD_DIR:-$top/build-fuzz}
jobs=${TAMRO_FUZZ_JOBS:-1}

cmake -S "$top" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAMRO_FUZZ=ON -DTAMRO_TESTS=OFF -DTAMRO_BENCH=OFF >/dev/null
cmake --build "$dir" --target fuzz_targets -j 4

# The targets that read files write one per input: a memory file system when there is one.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    work=$(mktemp -d -p /dev/shm)
else
    work=$(mktemp -d)
fi
trap 'rm -rf "$work"' EXIT

readers=()
for src in "$top"/fuzz/fuzz_*.cpp; do
    reader=$(basename "$src" .cpp)
    reader=${reader#fuzz_}
    if (($#)) && [[ " $* " != *" $reader "* ]]; then
        continue
    fi
    readers+=("$reader")
done
if ((${#readers[@]} == 0)); then
    echo "fuzz.sh: no target matches: $*" >&2
    exit 2
fi

# Runs one target; its output goes to $work/<reader>.log, its verdict to
# $work/<reader>.rc.
run_one() {
    local reader=$1
    local seeds="$top/tests/data/fuzz/$reader"
    local corpus="$work/corpus/$reader"
    local artifacts="$dir/artifacts/$reader"
    local cwd="$work/cwd/$reader"
    mkdir -p "$corpus" "$artifacts" "$cwd" "$work/tmp/$reader"
    if ! compgen -G "$seeds/*" >/dev/null; then
        echo "no seeds in $seeds" >"$work/$reader.log"
        echo 1 >"$work/$reader.rc"
        return
    fi
    cp "$seeds"/* "$corpus"/
    local rc=0
    # Each target runs in a directory of its own, so that nothing it looks for
    # beside itself (a default configuration directory) comes from elsewhere.
    (cd "$cwd" &&
        TMPDIR="$work/tmp/$reader" \
            ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1 \
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            "$dir/fuzz/fuzz_$reader" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -malloc_limit_mb=1024 -detect_leaks=1 -print_final_stats=1 \
            -artifact_prefix="$artifacts/" "$corpus") >"$work/$reader.log" 2>&1 || rc=$?
    echo "$rc" >"$work/$reader.rc"
}

running=0
for reader in "${readers[@]}"; do
    echo "fuzz_$reader: ${seconds}s"
    run_one "$reader" &
    running=$((running + 1))
    if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

failed=()
for reader in "${readers[@]}"; do
    rc=$(cat "$work/$reader.rc")
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$reader.log" | tail -1)
    if [ "$rc" != 0 ]; then
        failed+=("$reader")
        echo "FAILED fuzz_$reader (exit $rc); reproducers in $dir/artifacts/$reader/:"
        tail -n 60 "$work/$reader.log"
    else
        echo "passed fuzz_$reader: ${runs:-0} inputs in ${seconds}s"
    fi
done
if ((${#failed[@]})); then
    echo "fuzz.sh: ${#failed[@]} of ${#readers[@]} targets failed: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz.sh: all ${#readers[@]} targets passed"
