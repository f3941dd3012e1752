#!/usr/bin/env bash
# Times Encrypt and Decrypt of one file on one core (taskset -c 0) and on all
# the cores the affinity mask allows, and prints the ratios the speed goals
# are stated in, with the machine's load beside them:
#   scripts/bench.sh [build-dir] [file MiB, default 256]
# (TAMRO_BENCH_REPS runs of each, default 3: the medians are printed).
# vs draws: the run's generator draw rate as a fraction of the rate of the
# same draws alone on one core (goal with the default settings, one core: at
# least 0.5); vs openssl: openssl enc -aes-128-ctr time over the run's time on
# the same file (goal with the cheapest settings: at least 0.75); "synced":
# the same with openssl's output synced to disk, as a run syncs its own before
# renaming it into place; all/one: the default settings on all cores against
# one core (goals: wall at most 0.75, CPU at most 1.15); the bit scramble of a
# 4 KiB chunk against its own draws (goal: at most 2.0). Every run writes a
# new file after a sync of the disk. Run it on a quiet machine: the load is
# printed before and after.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
mib=${2:-256}
bench="$dir/bench/crypt_file_bench"
cipher="$dir/bench/crypt_cipher_bench"
for b in "$bench" "$cipher"; do
    if [ ! -x "$b" ]; then
        echo "no $b: build the tree first (scripts/build.sh $dir)" >&2
        exit 1
    fi
done
command -v taskset >/dev/null || { echo "taskset is needed (util-linux)" >&2; exit 1; }
one=$(mktemp)
all=$(mktemp)
bls=$(mktemp)
trap 'rm -f "$one" "$all" "$bls"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Each file run $reps times; the medians are printed.
reps=${TAMRO_BENCH_REPS:-3}
runs=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true --benchmark_format=json)
TAMRO_BENCH_FILE_MIB=$mib taskset -c 0 "$bench" "${runs[@]}" >"$one" 2>/dev/null
TAMRO_BENCH_FILE_MIB=$mib "$bench" "${runs[@]}" >"$all" 2>/dev/null
taskset -c 0 "$cipher" --benchmark_filter='bit_scramble_vs_draws' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$bls" 2>/dev/null
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$one" "$all" "$bls" "$load_before" "$load_after" <<'PY'
import json, sys
def medians(path):
    return {b["run_name"].split("/")[0]: b for b in json.load(open(path))["benchmarks"]
            if b.get("aggregate_name") == "median"}
one = medians(sys.argv[1])
every = medians(sys.argv[2])
bls = json.load(open(sys.argv[3]))["benchmarks"]
print("load average before: %s   after: %s   (%d cores usable)" % (
    sys.argv[4], sys.argv[5], int(next(iter(every.values()))["cpus"])))
print("%-22s %5s %7s %7s %7s %8s %8s %9s %7s %9s %7s %8s" % ("run", "MiB", "wall s",
      "CPU s", "MiB/s", "draws s", "vs draws", "openssl s", "vs it", "synced s", "vs it",
      "peak RSS"))
for label, runs in (("one core", one), ("all cores", every)):
    for name, b in runs.items():
        print("%-22s %5d %7.3f %7.3f %7.1f %8.3f %8.2f %9.3f %7.2f %9.3f %7.2f %5.1f MiB" % (
            name + " " + label.split()[0], b["file_mib"], b["run_s"], b["cpu_s"],
            b["mib_per_s"], b["draws_s"], b["ratio_to_draws"], b["openssl_s"],
            b["ratio_to_openssl"], b["openssl_synced_s"], b["ratio_to_openssl_synced"],
            b["peak_rss_mib"]))
print()
for name in ("encrypt_default", "decrypt_default"):
    if name in one and name in every:
        print("%-16s all cores / one core: wall %.2f (goal <= 0.75), CPU %.2f (goal <= 1.15)" % (
            name, every[name]["run_s"] / one[name]["run_s"],
            every[name]["cpu_s"] / one[name]["cpu_s"]))
for name in ("encrypt_default", "decrypt_default"):
    if name in one:
        print("%-16s one core, vs draws: %.2f (goal >= 0.5)" % (name, one[name]["ratio_to_draws"]))
for name in ("encrypt_cheapest", "decrypt_cheapest"):
    if name in every:
        print("%-16s all cores, vs openssl: %.2f (goal >= 0.75), vs openssl synced: %.2f" % (
            name, every[name]["ratio_to_openssl"], every[name]["ratio_to_openssl_synced"]))
for b in bls:
    if b.get("aggregate_name") == "median":
        print("%-16s one core, median of 5: %.2f x its own draws (goal <= 2.0)" % (
            b["run_name"].replace("bit_scramble_vs_draws/1", "bit scramble").replace(
                "bit_scramble_vs_draws/0", "bit unscramble"), b["ratio_to_draws"]))
PY
