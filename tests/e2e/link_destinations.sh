#!/usr/bin/env bash
# A symbolic link where a program writes its result is replaced by the new
# file, not followed: the file it points to stays as it was, and a link that
# points nowhere creates nothing at its target, for the programs that replace a
# file of the user's naming through a private file beside it: tamro,
# tamro_csum and tamro_auth.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

use_gpg_stand_in
cd "$work" || exit 1
head -c 5000 /dev/urandom >plain.bin
PW='Correct-Horse-07'

# label | destination | standard input | program and arguments
cases=(
    "tamro|out.enc|$PW\n\n|tamro Encrypt plain.bin out.enc noInteractive EncryptionModeFlag=Simple"
    "tamro_csum|c.props||tamro_csum Generate plain.bin c.props"
    "tamro_auth|pf.txt|$PW\n$PW\n|tamro_auth . pf.txt noInteractive"
)
for c in "${cases[@]}"; do
    IFS='|' read -r label dest input words <<<"$c"
    read -r -a argv <<<"$words"
    for target in existing missing; do
        rm -f "$dest" "$work/$target.txt"
        [ "$target" = existing ] && printf 'precious\n' >"$work/$target.txt"
        ln -s "$work/$target.txt" "$dest"
        out=$(printf '%b' "$input" | "$B/${argv[0]}" "${argv[@]:1}" 2>&1)
        rc=$?
        expect_rc 0 "$label, link to $target file"
        [ -f "$dest" ] && [ ! -L "$dest" ] || fail "$label, link to $target file: the destination is not a new regular file"
        if [ "$target" = existing ]; then
            [ "$(cat "$work/$target.txt")" = precious ] || fail "$label: the linked file changed"
        else
            [ ! -e "$work/$target.txt" ] || fail "$label: the link's target was created"
        fi
    done
done

finish "links at the destination"
