#!/usr/bin/env bash
# Prepared input that ends before a secret is named as such, with a closed
# standard input as with an empty one, and nothing is written; an entry longer
# than an entry may be names the limit it broke.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

use_gpg_stand_in
cd "$work" || exit 1
mkdir -p m d
printf 'plain text\n' >in.txt
# An auth file for JustValidate, and a derived set for tamro_sdgen.
printf '%s\n' 'Auth#Pass11' 'Auth#Pass11' | "$B/tamro_auth" . have.dat noInteractive >/dev/null 2>&1 ||
    fail "auth file not made"
printf '%s\n' 'Master#Pass1' 'Master#Pass1' n n v v '' 'Data#Pass22' 'Data#Pass22' 'Data#Pass22' \
    'Data#Pass22' | "$B/tamro_indir" m d noInteractive >/dev/null 2>&1 || fail "data sets not made"
state() {
    find . -path ./temp -prune -o -type f ! -name '*.log' -printf '%p %s %T@\n' | sort
}

# Each row: the program and its arguments, the message a run with no input gives.
rows=(
    "tamro_indir m d|create_ki_master_data_set(): No Key Indirection master password was given (the input ended before a master password line)"
    "tamro_sdgen d|restore_sd_data_file(): No Data Encryption password was given (the input ended before a Data Encryption password line)"
    "tamro_auth . new.dat|generate_auth_file(): No passphrase was given (the input ended before a passphrase line)"
    "tamro_auth . have.dat JustValidate|validate_auth_file(): No passphrase was given (the input ended before a passphrase line)"
    "tamro Encrypt in.txt out.bin|process_wide_password(): No passphrase was given (the input ended before a passphrase line)"
)
for row in "${rows[@]}"; do
    IFS='|' read -r words message <<<"$row"
    read -r -a argv <<<"$words"
    for stdin in closed empty; do
        what="$words, standard input $stdin"
        before=$(state)
        if [ "$stdin" = closed ]; then
            out=$("$B/${argv[0]}" "${argv[@]:1}" noInteractive 2>&1 <&-)
        else
            out=$("$B/${argv[0]}" "${argv[@]:1}" noInteractive 2>&1 </dev/null)
        fi
        rc=$?
        expect_rc 1 "$what"
        expect_text "$message" "$what"
        lack_text "User aborted" "$what"
        lack_text "must be at least 8 bytes long" "$what"
        [ "$(state)" = "$before" ] || fail "$what: files changed"
    done
done

# A keyfile entry longer than 4091 bytes: the run names the entry by its
# number and the limit, and writes nothing.
long=$(head -c 4092 /dev/zero | tr '\0' k)
out=$(printf '%s\n%s\n%s\n\n' 'Correct-Horse-07' k.key "$long" |
    "$B/tamro" Encrypt in.txt out.bin noInteractive 2>&1)
rc=$?
expect_rc 1 "an entry of 4092 bytes"
expect_text "get_keyfile_entries(): Keyfile entry 2 is longer than 4091 bytes, the most a keyfile entry may hold" \
    "an entry of 4092 bytes"
lack_text "[interactive]" "an entry of 4092 bytes"
[ -e out.bin ] && fail "an entry of 4092 bytes: output written"

finish "input that ends early"
