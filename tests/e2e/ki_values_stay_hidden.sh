#!/usr/bin/env bash
# A pair's value is key material that its name stands for: a B::<name> entry
# whose value is no usable directory is reported by the entry's number, and
# so is a keyfile under a directory a value names that changes or goes during
# the run. The value reaches neither the console nor the log.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
. "$(dirname "$0")/lib/pause.sh"
INDIR=$B/tamro_indir
TAMRO=$B/tamro

use_gpg_stand_in
cd "$work" || exit 1

mkdir master base keys
head -c 3000 /dev/urandom >keys/k.key
head -c 3000 /dev/urandom >plain.bin
echo not a directory >hidden_file.txt
# Each row: what the value is, the value.
rows=(
    "a missing directory|$work/hidden_missing/dir"
    "a regular file|$work/hidden_file.txt"
    "a relative missing directory|hidden_relative/dir"
)
input=('Master#Pass1' 'Master#Pass1')
for ((i = 0; i < ${#rows[@]}; i++)); do
    input+=("KD$i" "KD$i" "${rows[i]#*|}" "${rows[i]#*|}")
done
# A directory of keyfiles that a value names, typed as the name KF.
input+=(KF KF "$work/hidden_keys" "$work/hidden_keys")
input+=('' 'Data#Pass22' 'Data#Pass22' 'Data#Pass22' 'Data#Pass22')
printf '%s\n' "${input[@]}" | "$INDIR" master base noInteractive >/dev/null 2>&1 ||
    fail "tamro_indir"

for ((i = 0; i < ${#rows[@]}; i++)); do
    what=${rows[i]%%|*}
    value=${rows[i]#*|}
    rm -f temp/tamro.txt
    # The entry comes second, so its number is 2.
    out=$(printf '%s\n' 'Data#Pass22' "$work/keys/k.key" "B::KD$i" '' |
        "$TAMRO" Encrypt plain.bin plain.enc KeyIndirectionMode=Required \
            "KeyIndirectionBaseDirectory=$work/base" noInteractive 2>&1)
    rc=$?
    expect_rc 1 "$what"
    expect_text 'Key Indirection feature set to "ON"' "$what"
    expect_text "Keyfile entry 2 does not name a usable keyfiles base directory [B::]" "$what"
    lack_text "hidden_" "$what"
    grep -qF hidden_ temp/tamro.txt && fail "$what: the value is in the log"
    [ -e plain.enc ] && fail "$what: output written"
done

# --- a keyfile under a value's directory that changes or goes during the run ---------------
# The run stops at one moment (the first open of f1, which the first pass reads
# first, or the sync of the output after both passes); the keyfile is changed
# then. Every message names the entry (KF comes second: entry 2), and no path
# through the value reaches standard output, standard error or the log.
fresh_hidden_keys() {
    rm -rf hidden_keys
    mkdir hidden_keys
    for f in f1 f2 f3; do head -c 2000 /dev/urandom >"hidden_keys/$f"; done
    touch -d '2001-01-01 00:00:00' hidden_keys/*
}
# what | stop | change | what the run says
changes=(
    "changed before its read|TAMRO_PAUSE_OPEN=hidden_keys/f1|printf more >>hidden_keys/f2|load_keyfile_sources(): A keyfile of keyfile entry 2 changed during the run"
    "deleted before its read|TAMRO_PAUSE_OPEN=hidden_keys/f1|rm hidden_keys/f3|load_keyfile_sources(): A keyfile of keyfile entry 2 changed during the run"
    "replaced by a FIFO before its read|TAMRO_PAUSE_OPEN=hidden_keys/f1|rm hidden_keys/f2 && mkfifo hidden_keys/f2|Key file of keyfile entry 2"
    "changed after its last read|TAMRO_PAUSE_SYNC=plain.enc.tmp|printf more >>hidden_keys/f1|crypt_file(): A keyfile of keyfile entry 2 changed during the run"
    "deleted after its last read|TAMRO_PAUSE_SYNC=plain.enc.tmp|rm hidden_keys/f2|crypt_file(): A keyfile of keyfile entry 2 changed during the run"
)
for c in "${changes[@]}"; do
    IFS='|' read -r what stop change says <<<"$c"
    fresh_hidden_keys
    rm -f temp/tamro.txt plain.enc
    run_paused "$stop" "$change" "Data#Pass22\n$work/keys/k.key\nKF\n\n" \
        "$TAMRO" Encrypt plain.bin plain.enc KeyIndirectionMode=Required \
        "KeyIndirectionBaseDirectory=$work/base" noInteractive
    [ "$paused" = 1 ] || fail "$what: the run did not stop where it should"
    expect_rc 1 "$what"
    expect_text 'Key Indirection feature set to "ON"' "$what"
    expect_text "$says" "$what"
    grep -qF hidden_ <<<"$std_out" && fail "$what: standard output shows the value"
    grep -qF hidden_ <<<"$std_err" && fail "$what: standard error shows the value"
    grep -qF hidden_ temp/tamro.txt && fail "$what: the log shows the value"
    [ -e plain.enc ] && fail "$what: output written"
done

# Without key indirection a keyfile that goes during the run is a keyfile that
# changed, as any other (its path may show on the console, never in the log).
fresh_hidden_keys
rm -f temp/tamro.txt plain.enc
run_paused TAMRO_PAUSE_OPEN=hidden_keys/f1 "rm hidden_keys/f3" "Data#Pass22\n$work/hidden_keys\n\n" \
    "$TAMRO" Encrypt plain.bin plain.enc noInteractive
[ "$paused" = 1 ] || fail "without key indirection: the run did not stop where it should"
expect_rc 1 "without key indirection"
expect_text "load_keyfile_sources(): A keyfile of keyfile entry 1 changed during the run" \
    "without key indirection"
lack_text "Error opening key file" "without key indirection"
grep -qF hidden_ temp/tamro.txt && fail "without key indirection: the log shows the path"
[ -e plain.enc ] && fail "without key indirection: output written"

finish "key-indirection values"
