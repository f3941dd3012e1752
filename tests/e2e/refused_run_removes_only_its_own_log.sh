#!/usr/bin/env bash
# A run refused before its log is written removes the log file only while it
# is still the empty file the run created. Run A creates its log in TEMP and
# is stopped right after its passphrase, before its keyfile entry (the log's
# own directory) gets it refused; meanwhile another run with the same TEMP
# finishes and writes its whole log into that file: that log is left byte for
# byte as it was. With nothing done meanwhile, A's own empty log goes.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
. "$(dirname "$0")/lib/pause.sh"
TAMRO=$B/tamro

use_gpg_stand_in
cd "$work" || exit 1
PW='Harbor-Quiet-47'
LOG=$TEMP/tamro.txt
head -c 20000 /dev/urandom >plain.bin

# What is done while A waits.
another_run_writes_its_log() {
    local out_b
    out_b=$(printf '%s\n\n' "$PW" |
        "$TAMRO" Encrypt plain.bin b.enc noInteractive EncryptionModeFlag=Simple 2>&1) ||
        fail "$what: run B: $out_b"
    [ -s b.enc ] && [ -s "$LOG" ] || fail "$what: run B wrote no output or no log"
}

# Runs while A waits: A's log must be there, empty; what the log file holds
# after the change is kept in expected.txt.
while_a_waits() {
    [ -f "$LOG" ] && [ ! -s "$LOG" ] || fail "$what: run A has no empty log while it waits"
    "$1"
    if [ -e "$LOG" ]; then cp "$LOG" expected.txt; fi
}

# what | done while A waits | whether the log file stays
rows=(
    "another run writes its log|another_run_writes_its_log|stays"
    "nothing|:|goes"
)

for row in "${rows[@]}"; do
    IFS='|' read -r what change fate <<<"$row"
    rm -f "$LOG" expected.txt a.enc b.enc
    # A's keyfile entry is the log's directory: a file of the run cannot be a
    # keyfile, so A is refused once it searches it.
    run_paused TAMRO_PAUSE_OPEN="$TEMP" "while_a_waits $change" "$PW\n$TEMP\n\n" \
        "$TAMRO" Encrypt plain.bin a.enc noInteractive EncryptionModeFlag=Simple
    [ "$paused" = 1 ] || fail "$what: run A did not reach its keyfile search"
    expect_rc 1 "$what"
    expect_text "leads to the log file of this run" "$what"
    [ -e a.enc ] && fail "$what: run A wrote an output"
    if [ "$fate" = stays ]; then
        [ -f expected.txt ] && cmp -s expected.txt "$LOG" ||
            fail "$what: the log file that run A did not write is gone or changed"
    else
        [ -e "$LOG" ] && fail "$what: run A's own empty log was left"
    fi
done

finish "a refused run removes only its own log"
