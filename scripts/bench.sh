#!/usr/bin/env bash
# Runs the whole-file benchmark and prints its ratios:
#   scripts/bench.sh [build-dir] [file MiB, default 256]
# ratio_to_draws: the run's generator draw rate as a fraction of the rate of the
# same draws alone on one core (goal: at least 0.5 with the default settings);
# ratio_to_openssl: openssl enc -aes-128-ctr time over the run's time on the
# same file (goal: at least 1 with the cheapest settings); "synced": the same
# with openssl's output synced to disk, as a run syncs its own before renaming
# it into place. Every run writes a new file after a sync of the disk.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
mib=${2:-256}
bench="$dir/bench/crypt_file_bench"
if [ ! -x "$bench" ]; then
    echo "no $bench: build the tree first (scripts/build.sh $dir)" >&2
    exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
TAMRO_BENCH_FILE_MIB=$mib "$bench" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
print("%-28s %5s %7s %7s %8s %8s %9s %7s %9s %7s %8s" % ("run", "MiB", "run s", "MiB/s",
      "draws s", "vs draws", "openssl s", "vs it", "synced s", "vs it", "peak RSS"))
for b in data["benchmarks"]:
    name = b["name"].split("/")[0]
    print("%-28s %5d %7.3f %7.1f %8.3f %8.2f %9.3f %7.2f %9.3f %7.2f %6.1f MiB" % (
        name, b["file_mib"], b["run_s"], b["mib_per_s"], b["draws_s"], b["ratio_to_draws"],
        b["openssl_s"], b["ratio_to_openssl"], b["openssl_synced_s"],
        b["ratio_to_openssl_synced"], b["peak_rss_mib"]))
PY
