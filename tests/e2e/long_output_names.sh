#!/usr/bin/env bash
# Output names as long as a name may be: the programs that replace a file
# through a temporary file beside it write a new file and overwrite an old one
# under a name of 250 and of 255 bytes, and leave nothing else behind.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

use_gpg_stand_in
PW='Long#Name77'
head -c 5000 /dev/urandom >"$work/plain.bin"

# program | input lines | arguments before the name | its log
cases=(
    "tamro|$PW\n\n|Encrypt ../plain.bin|"
    "tamro_csum||Generate ../plain.bin|tamro_csum.log"
    "tamro_auth|$PW\n$PW\n|.|tamro_auth.log"
)
for c in "${cases[@]}"; do
    IFS='|' read -r program lines args log <<<"$c"
    for len in 250 255; do
        name=$(head -c "$len" /dev/zero | tr '\0' n)
        what="$program, $len-byte name"
        run=$work/run
        rm -rf "$run" "${TEMP:?}"/*
        mkdir -p "$run"
        for round in new overwrite; do
            before=$(stat -c %i "$run/$name" 2>/dev/null)
            # shellcheck disable=SC2086 # the arguments are meant to split
            out=$(cd "$run" && printf '%b' "$lines" | "$B/$program" $args "$name" noInteractive 2>&1)
            rc=$?
            expect_rc 0 "$what ($round)"
            lack_text "File name too long" "$what ($round)"
            [ -s "$run/$name" ] || fail "$what ($round): no file"
            [ "$(stat -c %i "$run/$name")" != "$before" ] || fail "$what ($round): file not replaced"
            left=$(ls -A "$run" | grep -vxF -e "$name" -e "$log")
            [ -z "$left" ] || fail "$what ($round): left $left"
            [ -z "$(ls -A "$TEMP" | grep -vx tamro.txt)" ] || fail "$what ($round): left in TEMP $(ls -A "$TEMP")"
        done
    done
done

finish "long output names"
