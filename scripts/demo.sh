#!/usr/bin/env bash
# Sets up, builds and runs the main job of the suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# A tree of its own, so that what the test command builds in build/ never
# depends on whether the demo ran first.
bin="$top/build-demo"
"$top/scripts/build.sh" "$bin" -DTAMRO_TESTS=OFF -DTAMRO_BENCH=OFF
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The log (tamro.txt in TEMP) is kept in the work directory and goes with it: one
# left in /tmp would belong to whoever ran the demo and refuse every other user.
export TEMP=$work
echo "Programs built:"
for p in tamro tamro_auth tamro_indir tamro_sdgen tamro_csum tamro_sysq; do
    [ -x "$bin/$p" ] && echo "  $bin/$p"
done
# A sample file encrypted and decrypted with a passphrase given on standard input
# (noInteractive: the passphrase line, then an empty line that ends the keyfile list).
pass='Sample-Passphrase-7'
head -c 200000 /dev/urandom >"$work/sample.bin"
cd "$work"
printf '%s\n\n' "$pass" | "$bin/tamro" Encrypt sample.bin sample.enc noInteractive >encrypt.log
printf '%s\n\n' "$pass" | "$bin/tamro" Decrypt sample.enc sample.dec noInteractive >decrypt.log
cmp sample.bin sample.dec
echo "Encrypted $(stat -c %s sample.bin) bytes into $(stat -c %s sample.enc) bytes and decrypted them back: identical."
