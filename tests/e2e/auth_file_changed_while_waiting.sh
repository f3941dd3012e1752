#!/usr/bin/env bash
# tamro_auth JustValidate opens the passphrase file, then waits for the
# passphrase. While it waits the file is replaced or changed: the run never
# validates a file other than the one it opened. One put in its place by
# rename leaves the opened file whole, which is validated (its passphrase
# passes, the new file's does not); one changed in place as it was read fails
# the run with exit 1 naming the file.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
AUTH=$B/tamro_auth
export TEMP=$work
cd "$work" || exit 1

PW='Tr0ub4dor&3-horse'
OTHER='Correct-Battery-42'

# Two passphrase files: pass.dat opens with $PW, other.dat with $OTHER.
for f in "pass.dat|$PW" "other.dat|$OTHER"; do
    out=$(printf '%s\n%s\n%s\n' "${f#*|}" "${f#*|}" "${f#*|}" |
        "$AUTH" . "${f%%|*}" noInteractive 2>&1) || {
        echo "FAIL: generating ${f%%|*}: $out"
        exit 1
    }
done
cp -p pass.dat pass.orig
cp -p other.dat other.orig

# what | the change made while the run waits | the passphrase typed then
rows=(
    "replaced by rename, the opened file's passphrase|cp other.orig new.dat && mv new.dat pass.dat|$PW"
    "replaced by rename, the new file's passphrase|cp other.orig new.dat && mv new.dat pass.dat|$OTHER"
    "rewritten in place with the other file|cat other.orig >pass.dat|$OTHER"
    "cut short|truncate -s 100 pass.dat|$PW"
    "appended to|printf more >>pass.dat|$PW"
    "nothing changed|:|$PW"
)
for row in "${rows[@]}"; do
    IFS='|' read -r what change typed <<<"$row"
    cp -p pass.orig pass.dat
    # Times well in the past, so that a change made now always shows.
    touch -d '2001-01-01 00:00:00' pass.dat
    rm -f pipe
    mkfifo pipe
    "$AUTH" . pass.dat JustValidate noInteractive <pipe >run.out 2>&1 &
    pid=$!
    # The pipe stays open for writing, so the program blocks on its first read.
    exec 3>pipe
    wait_until "$pid" blocked_on_pipe "$pid" || fail "$what: tamro_auth never waited for the passphrase"
    eval "$change"
    printf '%s\n' "$typed" >&3
    exec 3>&-
    wait "$pid"
    rc=$?
    out=$(cat run.out)
    case $what in
    "nothing changed" | "replaced by rename, the opened file's passphrase")
        expect_rc 0 "$what"
        expect_text "Validation succeeded." "$what"
        continue
        ;;
    "replaced by rename, the new file's passphrase")
        expect_rc 1 "$what"
        lack_text "changed while it was read" "$what"
        lack_text "Validation succeeded." "$what"
        continue
        ;;
    esac
    expect_rc 1 "$what"
    expect_text "validate_auth_file(): The file" "$what"
    expect_text "changed while it was read" "$what"
    expect_text "./pass.dat" "$what"
    lack_text "Validation succeeded." "$what"
done
rm -f pipe

finish "passphrase file changed while the run waits"
