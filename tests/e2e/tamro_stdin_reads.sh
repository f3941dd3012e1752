#!/usr/bin/env bash
# Standard input as process launchers hand it over: a non-blocking pipe whose
# lines arrive in pieces gives the same passphrases and keyfile entries as the
# whole text at once, and a standard input that cannot be read fails every
# program that reads it, never taken for the end of input.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
PIECES=$(cd "$(dirname "$0")/lib" && pwd)/stdin_in_pieces.py

use_gpg_stand_in

PW='Correct-Horse-07'
cd "$work" || exit 1
head -c 70000 /dev/urandom >plain.bin
mkdir -p keys
# A cut entry would name the shorter keyfile, which exists too.
head -c 5000 /dev/urandom >keys/k
head -c 5000 /dev/urandom >keys/k2

# --- a non-blocking standard input, lines written in two pieces ----------------------------
# <what> | <first piece> | <second piece>: the two pieces together are the
# passphrase and keyfile lines of the run; decryption gets them whole.
while IFS='|' read -r what first second; do
    printf -v first "%b" "$first"
    printf -v second "%b" "$second"
    rm -f p.enc p.dec
    out=$(python3 "$PIECES" "$first" "$second" -- "$B/tamro" Encrypt plain.bin p.enc \
        noInteractive 2>&1)
    rc=$?
    expect_rc 0 "$what: encrypt"
    out=$(printf '%s' "$first$second" | "$B/tamro" Decrypt p.enc p.dec noInteractive 2>&1)
    rc=$?
    expect_rc 0 "$what: decrypt with the whole text"
    cmp -s plain.bin p.dec || fail "$what: the file was encrypted under other key material"
done <<EOF
passphrase cut in the middle|Correct-|Horse-07\n\n
keyfile entry cut in the middle|$PW\n$work/keys/k|2\n\n
EOF

# tamro_auth: the passphrase of the new file in pieces, then checked whole.
mkdir -p auth
out=$(cd auth && python3 "$PIECES" "Correct-" "Horse-07
$PW
$PW
" -- "$B/tamro_auth" . pass.dat noInteractive 2>&1)
rc=$?
expect_rc 0 "tamro_auth: passphrase in pieces"
out=$(cd auth && printf '%s\n' "$PW" | "$B/tamro_auth" . pass.dat JustValidate noInteractive 2>&1)
rc=$?
expect_rc 0 "tamro_auth: validation with the whole passphrase"
expect_text "Validation succeeded." "tamro_auth: validation with the whole passphrase"

# --- a standard input that cannot be read (open for writing only) ---------------------------
# <what> | <directory> | <command line>: every program that reads standard input
# fails with the reason, and writes nothing into its directory but its log.
while IFS='|' read -r what dir cmd; do
    rm -rf "$work/err"
    mkdir -p "$work/err/$dir"
    read -ra words <<<"$cmd"
    out=$(cd "$work/err" && "$B/${words[0]}" "${words[@]:1}" noInteractive 2>&1 0>/dev/null)
    rc=$?
    expect_rc 1 "$what"
    expect_text "Failed reading the input stream" "$what"
    expect_text "Bad file descriptor" "$what"
    left=$(cd "$work/err/$dir" && ls -A)
    [ -z "$left" ] || fail "$what: left $left"
done <<EOF
tamro Encrypt|out|tamro Encrypt $work/plain.bin out/p.enc
tamro_auth|out|tamro_auth out pass.dat
tamro_indir|out|tamro_indir out out
tamro_sdgen|out|tamro_sdgen out
tamro_sysq with checksums|out|tamro_sysq all out ComputeChecksums
EOF

finish "standard input reads"
