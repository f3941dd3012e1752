#!/usr/bin/env bash
# tamro_auth <AuthFileDirectory> <AuthFileName> with a name that holds a
# directory of its own: what is checked is the file the program writes, the
# name joined to the directory, whatever the current directory holds.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
AUTH=$B/tamro_auth
PW='Sub#Dir#Pass3'

# An unprivileged user, so that a read-only directory is read-only for the
# program too; it runs copies of the programs in a directory it can reach.
use_unprivileged_user
stage_for_user tamro_auth tamro_sysq
AUTH_AS_USER=$ubin/tamro_auth

# name | what the current directory holds | JustValidate run too
cases=(
    "no namesake in the current directory|none"
    "a read-only namesake in the current directory|ro"
    "a file as namesake in the current directory|file"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name holds <<<"$c"
    cwd=$user_area/cwd
    D=$user_area/d
    rm -rf "$cwd" "$D"
    mkdir -p "$cwd" "$D/sub"
    case $holds in
    ro) mkdir -m 555 "$cwd/sub" ;;
    file) : >"$cwd/sub" ;;
    esac
    chmod 777 "$cwd" "$D" "$D/sub"
    out=$(cd "$cwd" && printf '%s\n%s\n' "$PW" "$PW" |
        "${as_user[@]}" "$AUTH_AS_USER" "$D" sub/pf.txt noInteractive 2>&1)
    rc=$?
    expect_rc 0 "$name"
    expect_text "Successfully generated authorization / authentication file" "$name"
    [ -s "$D/sub/pf.txt" ] || fail "$name: no file in $D/sub"
    out=$(cd "$cwd" && printf '%s\n' "$PW" |
        "${as_user[@]}" "$AUTH_AS_USER" "$D" sub/pf.txt JustValidate noInteractive 2>&1)
    rc=$?
    expect_rc 0 "$name, JustValidate"
    expect_text "Validation succeeded." "$name, JustValidate"
    left=$(ls -A "$cwd" | grep -vx -e sub -e tamro_auth.log)
    [ -z "$left" ] || fail "$name: left $left in the current directory"
    [ "$holds" = none ] && [ -e "$cwd/sub" ] && fail "$name: a sub made in the current directory"
    [ "$(ls -A "$D/sub")" = pf.txt ] || fail "$name: $D/sub holds $(ls -A "$D/sub")"
done

# The joined path is what is refused: a missing directory under the
# AuthFileDirectory is named as the directory of the file to be written.
rm -rf "$work/cwd"
mkdir -p "$work/cwd/sub"
out=$(cd "$work/cwd" && printf '%s\n%s\n' "$PW" "$PW" | "$AUTH" "$D" nosuch/pf.txt noInteractive 2>&1)
rc=$?
expect_rc 1 "missing directory under AuthFileDirectory"
expect_text "Error calling stat() for directory \"$D/nosuch\"" "missing directory under AuthFileDirectory"

finish "auth file in a subdirectory"
