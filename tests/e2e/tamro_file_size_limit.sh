#!/usr/bin/env bash
# Programs run under a file-size limit (ulimit -f) that their output exceeds:
# the write fails and is reported, the run exits 1 (not killed by SIGXFSZ),
# the half-written temporary file is gone and an old destination is kept.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

use_gpg_stand_in

PW='Correct-Horse-07'
cd "$work" || exit 1
head -c 3000000 /dev/urandom >big.bin
head -c 70000 /dev/urandom >plain.bin

# limited <what> <blocks of 1 KiB> <directory> <program> <args...>: runs the
# program in <directory> under the limit, the passphrase on standard input,
# and checks that it failed cleanly and that every file there that existed is
# unchanged and no other file but its log appeared.
limited() {
    local what=$1 blocks=$2 dir=$3
    shift 3
    local before after
    before=$(cd "$dir" && find . -type f ! -name '*.log' -exec md5sum {} + | sort)
    out=$(cd "$dir" && ulimit -f "$blocks" && printf '%s\n\n' "$PW" | "$@" 2>&1)
    rc=$?
    expect_rc 1 "$what"
    expect_text "File too large" "$what"
    after=$(cd "$dir" && find . -type f ! -name '*.log' -exec md5sum {} + | sort)
    [ "$before" = "$after" ] || fail "$what: files changed or were left: $(diff <(echo "$before") <(echo "$after"))"
}

mkdir -p enc csum sysq
cp big.bin enc/big.bin
echo "old output" >enc/big.enc
limited "tamro Encrypt of 3 MB under 1000 KiB" 1000 enc "$B/tamro" Encrypt big.bin big.enc noInteractive

# All the digests of a file take some 3 KiB, its log less than 1 KiB.
cp plain.bin csum/plain.bin
echo "# old checksums" >csum/plain.props
limited "tamro_csum Generate under 2 KiB" 2 csum "$B/tamro_csum" Generate plain.bin plain.props \
    ChecksumAlgorithms=all

# The system information runs to several KiB: a file that fits the limit is
# written, the one that does not is no result and goes; none is cut at the limit.
mkdir -p sysq/out
out=$(cd sysq && ulimit -f 1 && "$B/tamro_sysq" all out 2>&1)
rc=$?
expect_rc 1 "tamro_sysq under 1 KiB"
expect_text "File too large" "tamro_sysq under 1 KiB"
expect_text "tamro_sysq(): Failed writing requested system info to file" "tamro_sysq under 1 KiB"
for f in sysq/out/*; do
    [ -e "$f" ] || continue
    case $f in
    */System_ID_Info_Long.txt | */System_State_Info.txt | */System_ID_Info_Short.txt) ;;
    *) fail "tamro_sysq under 1 KiB: left $f" ;;
    esac
    [ "$(stat -c %s "$f")" -lt 1024 ] || fail "tamro_sysq under 1 KiB: $f cut at the limit"
done

finish "file-size limit"
