#!/usr/bin/env bash
# A pair's value is key material that its name stands for: a B::<name> entry
# whose value is no usable directory is reported by the entry's number, and
# the value reaches neither the console nor the log.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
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

finish "key-indirection values"
