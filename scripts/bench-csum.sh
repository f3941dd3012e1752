#!/usr/bin/env bash
# Runs the checksums-file benchmark and prints its ratio to rhash:
#   scripts/bench-csum.sh [build-dir] [file MiB, default 256]
# The default set of twelve digests over one read of the file, and the eight
# SHA-2 and SHA-3 digests beside rhash computing the same eight on the same
# file in the same loop; "times rhash" is rhash's time over ours (goal: at
# least 2). rhash is installed when it is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
mib=${2:-256}
bench="$dir/bench/crypt_csumfile_bench"
if [ ! -x "$bench" ]; then
    echo "no $bench: build the tree first (scripts/build.sh $dir)" >&2
    exit 1
fi
if ! command -v rhash >/dev/null; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q rhash
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
TAMRO_CSUM_BENCH_MIB=$mib "$bench" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" "$mib" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
mib = int(sys.argv[2])
for b in data["benchmarks"]:
    name = b["name"].split("/")[0]
    if b.get("error_occurred"):
        print("%-30s %s" % (name, b.get("error_message", "failed")))
        continue
    seconds = b["real_time"] / 1000.0  # milliseconds per iteration
    if "speedup_vs_rhash" in b:
        print("%-30s %5d MiB  tamro %8.1f ms (%7.1f MiB/s)  rhash %8.1f ms (%7.1f MiB/s)  "
              "%.2f times rhash" % (name, mib, b["tamro_ms"], mib / (b["tamro_ms"] / 1000.0),
                                    b["rhash_ms"], mib / (b["rhash_ms"] / 1000.0),
                                    b["speedup_vs_rhash"]))
    else:
        print("%-30s %5d MiB  %8.1f ms (%7.1f MiB/s)" % (name, mib, b["real_time"],
                                                        mib / seconds))
PY
