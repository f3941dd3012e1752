#!/usr/bin/env bash
# Encrypting and decrypting with the main program as a user does, the
# passphrase and keyfile entries piped on standard input: round trips under
# the default settings and a handful of others, with keyfiles, a wrong
# passphrase, the input named as the output, and secrets kept out of the log.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
TAMRO=$B/tamro

use_gpg_stand_in

PW='Correct-Horse-07'
cd "$work" || exit 1
head -c 70000 /dev/urandom >plain.bin
printf 'A short line of text.\n' >short.txt
: >empty.txt

# tamro <input lines> <args...>: output in $out, exit code in $rc.
tamro() {
    local lines=$1
    shift
    out=$(printf '%b' "$lines" | "$TAMRO" "$@" noInteractive 2>&1)
    rc=$?
}

# Encrypts $1 into $1.enc and decrypts that into $1.dec with the same extra
# settings and input lines, and checks the round trip.
round_trip() {
    local what=$1 src=$2 lines=$3
    shift 3
    rm -f "$src.enc" "$src.dec"
    tamro "$lines" Encrypt "$src" "$src.enc" "$@"
    [ "$rc" = 0 ] || { fail "$what: encrypt exit $rc: $out"; return; }
    grep -qF 'Done encrypting file.' <<<"$out" || fail "$what: no completion line"
    if [ -s "$src" ] && cmp -s "$src" "$src.enc"; then
        fail "$what: ciphertext equals plaintext"
    fi
    tamro "$lines" Decrypt "$src.enc" "$src.dec" "$@"
    [ "$rc" = 0 ] || { fail "$what: decrypt exit $rc: $out"; return; }
    grep -qF 'Done decrypting file.' <<<"$out" || fail "$what: no decryption completion line"
    cmp -s "$src" "$src.dec" || fail "$what: decrypted file differs"
}

# --- default settings and a handful of others ----------------------------------------------------
round_trip "defaults" plain.bin "$PW\n\n"
[ "$(stat -c %s plain.bin.enc)" -gt 70000 ] || fail "defaults: Normal mode added no padding"
[ "$(stat -c %a plain.bin.enc)" = 600 ] || fail "defaults: encrypted file mode $(stat -c %a plain.bin.enc)"
round_trip "short text" short.txt "$PW\n\n"
round_trip "empty file" empty.txt "$PW\n\n"
round_trip "Simple, no pad, no transform" plain.bin "$PW\n\n" EncryptionModeFlag=Simple \
    OneTimePadAlgorithm=PadNone PlainTextAlgorithm=PlainNull
round_trip "AES-128, uniform pad, outer re-key" plain.bin "$PW\n\n" PlainTextAlgorithm=PlainAES128 \
    OneTimePadAlgorithm=PadUniform PlainTextReKeyFrequency=ReKeyOuter
round_trip "PVS, direct pad, middle re-key" short.txt "$PW\n\n" PlainTextAlgorithm=PlainPVS \
    OneTimePadAlgorithm=PadSimpleDirect PlainTextReKeyFrequency=ReKeyMiddle
round_trip "scrambled pad without header" plain.bin "$PW\n\n" noSaveAdminBytes \
    OneTimePadAlgorithm=PadSimpleScrambled EncryptionModeFlag=Simple

# With the header, decryption takes the parameters from the file, not the settings.
tamro "$PW\n\n" Encrypt short.txt short.hdr PlainTextAlgorithm=PlainPVS EncryptionModeFlag=Simple \
    OneTimePadAlgorithm=PadUniform PlainTextReKeyFrequency=ReKeyOuter
[ "$rc" = 0 ] || fail "header: encrypt exit $rc: $out"
[ "$(stat -c %s short.hdr)" = $(($(stat -c %s short.txt) + 4)) ] || fail "header: Simple-mode size"
tamro "$PW\n\n" Decrypt short.hdr short.hdr.dec
[ "$rc" = 0 ] && cmp -s short.txt short.hdr.dec || fail "header: decryption with default settings"

# Settings from the properties file reach the run; the command line wins over it.
mkdir -p config_tamro
printf 'EncryptionModeFlag=Simple\nPlainTextAlgorithm=PlainPVS\nSaveAdminBytes=False\n' \
    >config_tamro/tamro.properties
chmod 600 config_tamro/tamro.properties
tamro "$PW\n\n" Encrypt short.txt short.prop
[ "$rc" = 0 ] || fail "properties: encrypt exit $rc: $out"
# Simple mode without a header: the ciphertext is exactly as long as the text.
[ "$(stat -c %s short.prop)" = "$(stat -c %s short.txt)" ] || fail "properties: not Simple without header"
tamro "$PW\n\n" Decrypt short.prop short.prop.dec
cmp -s short.txt short.prop.dec || fail "properties: round trip"
tamro "$PW\n\n" Decrypt short.prop short.prop.dec2 PlainTextAlgorithm=PlainNull
cmp -s short.txt short.prop.dec2 && fail "properties: command line did not win over the file"
rm -rf config_tamro

# --- keyfiles -------------------------------------------------------------------------------------------
mkdir -p keys/dir
head -c 5000 /dev/urandom >keys/one.key
head -c 300 /dev/urandom >keys/dir/a.key
head -c 9000 /dev/urandom >keys/dir/b.key
round_trip "keyfiles" plain.bin "$PW\n$work/keys/one.key\n$work/keys/dir\n\n"
tamro "$PW\n$work/keys/one.key\n\n" Decrypt plain.bin.enc plain.bin.nokf
[ "$rc" = 0 ] || fail "keyfiles: decrypt with a keyfile missing exit $rc"
cmp -s plain.bin plain.bin.nokf && fail "keyfiles: decrypted without all keyfiles"
round_trip "keyfiles base directory" short.txt "$PW\none.key\n\n" KeyfilesBaseDirectory="$work/keys"

# --- a wrong passphrase: no integrity check, the output is garbage ---------------------------------------
tamro "$PW\n\n" Encrypt short.txt short.enc
tamro "Wrong-Horse-08\n\n" Decrypt short.enc short.wrong
[ "$rc" = 0 ] || fail "wrong passphrase: exit $rc"
cmp -s short.txt short.wrong && fail "wrong passphrase: decrypted to the plaintext"

# --- the input named as the output through another spelling ---------------------------------------------
cp short.txt same.txt
for spelling in ./same.txt "$work/same.txt" "sub/../same.txt" "$work//./same.txt"; do
    mkdir -p sub
    tamro "$PW\n\n" Encrypt same.txt "$spelling"
    [ "$rc" = 1 ] || fail "input as output ($spelling): exit $rc"
    grep -qF 'Failed to encrypt input file' <<<"$out" || fail "input as output ($spelling): no failure line"
    cmp -s short.txt same.txt || fail "input as output ($spelling): input changed"
done
ln -sf same.txt link.txt
tamro "$PW\n\n" Encrypt same.txt link.txt
[ "$rc" = 1 ] || fail "input as output through a link: exit $rc"
cmp -s short.txt same.txt || fail "input as output through a link: input changed"

# --- secrets stay out of the console and the log; the log is the run's ------------------------------------
tamro "$PW\n$work/keys/one.key\n\n" Encrypt short.txt short.log.enc
grep -qF "$PW" <<<"$out" && fail "passphrase on the console"
grep -qF "$PW" "$TEMP/tamro.txt" && fail "passphrase in the log"
grep -qF 'Done encrypting file.' "$TEMP/tamro.txt" || fail "log lacks the run"
head -c 30 "$TEMP/tamro.txt" | grep -q 'Date and Time are:' || fail "log does not start with the run's date line"
tail -n 2 "$TEMP/tamro.txt" | grep -q 'Date and Time are:' || fail "log does not end with the closing date line"

# --- without a terminal, interactive key entry fails ---------------------------------------------------
if command -v setsid >/dev/null; then
    out=$(setsid "$TAMRO" Encrypt short.txt short.tty </dev/null 2>&1)
    rc=$?
    [ "$rc" = 1 ] || fail "interactive without a terminal: exit $rc"
    [ ! -e short.tty ] || fail "interactive without a terminal: output written"
fi

finish "tamro encrypt/decrypt"
