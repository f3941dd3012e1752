#!/usr/bin/env bash
# Programs started with standard input, output or error closed: the log and the
# files they open never take a standard descriptor's place, so console text
# stays out of the log, the run ends as it would with the descriptor open, and
# the log holds what a normal run's log holds.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

use_gpg_stand_in

PW='Correct-Horse-07'
cd "$work" || exit 1
head -c 70000 /dev/urandom >plain.bin

# A log with its times masked.
masked() {
    sed 's/#I#.*#i#/#I# (time) #i#/' "$1"
}

# run <closing> <program> <args...>: runs the program with the passphrase on
# standard input and the redirection <closing> ("" for none); console text
# that still has a descriptor goes to console.txt, the exit code to $rc.
run() {
    local closing=$1
    shift
    case $closing in
    "") printf '%s\n\n' "$PW" | "$@" >console.txt 2>&1 ;;
    "<&-") "$@" <&- >console.txt 2>&1 ;;
    ">&-") printf '%s\n\n' "$PW" | "$@" >&- 2>console.txt ;;
    "2>&-") printf '%s\n\n' "$PW" | "$@" 2>&- >console.txt ;;
    esac
    rc=$?
}

# --- tamro Encrypt ---------------------------------------------------------------------------
rm -f p.enc
run "" "$B/tamro" Encrypt plain.bin p.enc noInteractive
[ "$rc" = 0 ] || fail "normal run: exit $rc"
masked temp/tamro.txt >normal.log
grep -qF 'Done encrypting file.' normal.log || fail "normal run: the log lacks the completion line"

for closing in ">&-" "2>&-"; do
    rm -f p.enc p.dec temp/tamro.txt
    run "$closing" "$B/tamro" Encrypt plain.bin p.enc noInteractive
    expect_rc 0 "tamro $closing"
    masked temp/tamro.txt | cmp -s - normal.log || fail "tamro $closing: the log differs from a normal run's"
    out=$(printf '%s\n\n' "$PW" | "$B/tamro" Decrypt p.enc p.dec noInteractive 2>&1)
    rc=$?
    expect_rc 0 "tamro $closing: decrypt"
    cmp -s plain.bin p.dec || fail "tamro $closing: the decrypted file differs"
done

# Without standard input there is no passphrase: the run fails as with an empty
# input, without reading anything else in its place, and writes no output.
rm -f p.enc temp/tamro.txt
run "<&-" "$B/tamro" Encrypt plain.bin p.enc noInteractive
out=$(cat console.txt)
expect_rc 1 "tamro <&-"
lack_text "Failed reading the input stream" "tamro <&-"
[ -e p.enc ] && fail "tamro <&-: wrote the output file"
grep -qF 'Encrypting file:' temp/tamro.txt || fail "tamro <&-: the log lacks the start of the run"

# --- a utility: tamro_csum Generate -----------------------------------------------------------
run "" "$B/tamro_csum" Generate plain.bin normal.props
[ "$rc" = 0 ] || fail "tamro_csum normal run: exit $rc"
masked tamro_csum.log | sed 's/normal\.props/x.props/' >normal_csum.log

for closing in "<&-" ">&-" "2>&-"; do
    rm -f x.props tamro_csum.log
    run "$closing" "$B/tamro_csum" Generate plain.bin x.props
    expect_rc 0 "tamro_csum $closing"
    masked tamro_csum.log | cmp -s - normal_csum.log ||
        fail "tamro_csum $closing: the log differs from a normal run's"
    diff -q <(grep -v '^#' x.props) <(grep -v '^#' normal.props) >/dev/null ||
        fail "tamro_csum $closing: the checksums differ"
done

finish "closed standard descriptors"
