#!/usr/bin/env bash
# Sets up, builds and runs the main job of the suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build" -DTAMRO_TESTS=OFF -DTAMRO_BENCH=OFF
bin="$top/build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "Programs built:"
for p in tamro tamro_auth tamro_indir tamro_sdgen tamro_csum tamro_sysq; do
    [ -x "$bin/$p" ] && echo "  $bin/$p"
done
if [ ! -x "$bin/tamro" ]; then
    echo "The main program tamro is not built yet, so there is no sample file to encrypt."
    exit 0
fi
