#!/usr/bin/env bash
# tamro_indir ended by a signal while it waits for the pairs of a new master
# set: the set's file appears only when complete, so the run leaves nothing
# behind and the next run with the same master password asks for the pairs
# again instead of finding a set the user never finished.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
INDIR=$B/tamro_indir

mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/gpg"
chmod 755 "$work/bin/gpg"
export PATH="$work/bin:$PATH"
export TEMP=$work
cd "$work" || exit 1

MASTER_PW='Master#Pass1'

# Each row: the signal, then the lines typed before it arrives (every entry
# twice, as tamro_indir asks for it).
rows=(
    "TERM|$MASTER_PW $MASTER_PW"
    "TERM|$MASTER_PW $MASTER_PW ka ka $work/a.key $work/a.key"
    "TERM|$MASTER_PW $MASTER_PW ka ka"
    "HUP|$MASTER_PW $MASTER_PW ka ka $work/a.key $work/a.key kb kb $work/b.key $work/b.key"
)
for row in "${rows[@]}"; do
    sig=${row%%|*}
    read -r -a typed <<<"${row#*|}"
    what="SIG$sig after ${#typed[@]} lines"
    rm -rf master derived pipe
    mkdir master derived
    mkfifo pipe
    "$INDIR" master derived noGenerateDerivedDS noInteractive <pipe >run.out 2>&1 &
    pid=$!
    # The pipe stays open for writing, so the program blocks waiting for the
    # next line once it has read these.
    exec 3>pipe
    printf '%s\n' "${typed[@]}" >&3
    wait_until "$pid" blocked_on_pipe "$pid" || fail "$what: tamro_indir never waited for input"
    kill -s "$sig" "$pid"
    wait "$pid" 2>/dev/null
    rc=$?
    exec 3>&-
    expect_rc $((128 + $(kill -l "$sig"))) "$what"
    [ -z "$(ls -A master)" ] || fail "$what: the master directory holds $(ls -A master)"

    # The next run finds no set and asks for the pairs.
    out=$(printf '%s\n' "$MASTER_PW" "$MASTER_PW" kc kc "$work/c.key" "$work/c.key" '' |
        "$INDIR" master derived noGenerateDerivedDS noInteractive 2>&1)
    rc=$?
    expect_rc 0 "$what: next run"
    expect_text "The master data file must contain at least one <name>=<value> pair." \
        "$what: next run"
    [ "$(ls master | grep -c '^BP_.*\.txt$')" = 1 ] || fail "$what: next run left $(ls -A master)"
done
rm -f pipe

finish "interrupted data set creation"
