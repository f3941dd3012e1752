#!/usr/bin/env bash
# tamro reads its input through the one descriptor it opened at its first
# look at the file: the length, the header, the random block and the data all
# come from the file as it was then. The run is stopped while it takes its
# key material (at the first open of a keyfile, before any data is read) or
# once its output is written (just before that is synced and takes its name),
# and the input is changed there:
#  - replaced by rename (as editors, sync tools and tamro itself save files)
#    by a file of another size: the run reads the old file whole, exit 0, and
#    its output is that of the old file;
#  - changed in place (appended to, truncated, rewritten at its size with a
#    new modification time): the run fails naming the file, the old
#    destination keeps its bytes and no temporary file is left.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
. "$(dirname "$0")/lib/pause.sh"
TAMRO=$B/tamro

use_gpg_stand_in
cd "$work" || exit 1
PW='Harbor-Quiet-47'
ANSWERS="$PW\nkf\n\n"
head -c 1000000 /dev/urandom >orig.bin
head -c 2000000 /dev/urandom >other.bin
mkdir kf
head -c 3000 /dev/urandom >kf/a
printf 'the old destination\n' >old.bin
for f in orig other; do
    out=$(printf '%b' "$ANSWERS" | "$TAMRO" Encrypt $f.bin $f.enc noInteractive 2>&1) ||
        fail "encrypting $f.bin: $out"
done

at_key=TAMRO_PAUSE_OPEN=kf/a
at_commit=TAMRO_PAUSE_SYNC=dest.bin.tmp
changed="crypt_file(): The file was changed while it was read"
ended="crypt_file(): The file ended after"

# what | direction | stop | the change | exit code | message
rows=(
    "replaced by rename|Encrypt|$at_key|cp other.bin new && mv new in|0|"
    "replaced by rename|Decrypt|$at_key|cp other.enc new && mv new in|0|"
    "appended to|Encrypt|$at_key|printf more >>in|1|$changed"
    "truncated|Encrypt|$at_key|truncate -s 500000 in|1|$ended 500000 of its 1000000 bytes"
    "rewritten at its size|Encrypt|$at_key|dd if=/dev/urandom of=in bs=1000 count=1 conv=notrunc status=none|1|$changed"
    "appended to|Decrypt|$at_key|printf more >>in|1|$changed"
    "truncated|Decrypt|$at_key|truncate -s 500000 in|1|changed while it was read"
    "rewritten at its size|Decrypt|$at_key|dd if=/dev/urandom of=in bs=1000 count=1 conv=notrunc status=none|1|$changed"
    "appended to after its last read|Encrypt|$at_commit|printf more >>in|1|$changed"
    "truncated after its last read|Decrypt|$at_commit|truncate -s 500000 in|1|$changed"
    "rewritten after its last read|Decrypt|$at_commit|dd if=/dev/urandom of=in bs=1000 count=1 conv=notrunc status=none|1|$changed"
)

for row in "${rows[@]}"; do
    IFS='|' read -r what direction stop change code message <<<"$row"
    label="$direction, input $what"
    if [ "$direction" = Encrypt ]; then
        cp orig.bin in
    else
        cp orig.enc in
    fi
    # A time well in the past, so that a change made now always shows.
    touch -d '2001-01-01 00:00:00' in
    cp old.bin dest.bin
    run_paused "$stop" "$change" "$ANSWERS" "$TAMRO" "$direction" in dest.bin noInteractive
    [ "$paused" = 1 ] || fail "$label: the run did not reach its stop"
    expect_rc "$code" "$label"
    if [ "$code" = 0 ]; then
        if [ "$direction" = Encrypt ]; then
            back=$(printf '%b' "$ANSWERS" | "$TAMRO" Decrypt dest.bin back.bin noInteractive 2>&1) ||
                fail "$label: decrypting the output: $back"
            cmp -s orig.bin back.bin || fail "$label: the output is not the original file's"
        else
            cmp -s orig.bin dest.bin || fail "$label: the output is not the original plaintext"
        fi
    else
        expect_text "$message" "$label"
        # The message names the file on a line of its own.
        grep -qx 'in' <<<"$out" || fail "$label: the message does not name the input"
        cmp -s old.bin dest.bin || fail "$label: the old destination changed"
    fi
    ls -A | grep -q '^dest\.bin\.tmp' && fail "$label: a temporary file remains"
    rm -f in back.bin
done

finish "inputs replaced or changed during the run"
