#!/usr/bin/env bash
# A keyfile that changes after its last read, while the output is still being
# written, would leave an output that the keyfiles on disk no longer decrypt.
# The run is stopped once its output is written, just before that is synced
# and takes its name; a keyfile is changed then. Every change fails the run,
# naming the keyfile entry; the old destination keeps its bytes and no
# temporary file is left. The same run with nothing changed succeeds and
# decrypts back.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
. "$(dirname "$0")/lib/pause.sh"
TAMRO=$B/tamro

use_gpg_stand_in
cd "$work" || exit 1
PW='Correct-Horse-07'
head -c 300000 /dev/urandom >plain.bin
printf 'the old destination\n' >old.bin

# A fresh keyfile set for each row: kf/a (entry 1, typed), kd/b and kd/c
# (entry 2, a directory).
fresh_keyfiles() {
    rm -rf kf kd
    mkdir kf kd
    head -c 3000 /dev/urandom >kf/a
    head -c 4000 /dev/urandom >kd/b
    head -c 5000 /dev/urandom >kd/c
    # Times well in the past, so that a change made now always shows.
    touch -d '2001-01-01 00:00:00' kf/a kd/b kd/c
}

# what | direction | the keyfile changed | the change | the entry it belongs to
rows=(
    "truncated|Encrypt|kd/b|truncate -s 100 kd/b|2"
    "deleted|Encrypt|kd/c|rm kd/c|2"
    "appended to|Encrypt|kf/a|printf more >>kf/a|1"
    "rewritten, same size|Encrypt|kd/b|dd if=/dev/urandom of=kd/b bs=4000 count=1 conv=notrunc status=none|2"
    "replaced by a copy|Encrypt|kd/c|cp -p kd/c kd/c.new && mv kd/c.new kd/c|2"
    "made unreadable for a moment|Encrypt|kf/a|chmod 000 kf/a && chmod 644 kf/a|1"
    "deleted while decrypting|Decrypt|kf/a|rm kf/a|1"
)

for row in "${rows[@]}"; do
    IFS='|' read -r what direction victim change entry <<<"$row"
    fresh_keyfiles
    input=plain.bin
    if [ "$direction" = Decrypt ]; then
        out=$(printf '%s\nkf\nkd\n\n' "$PW" |
            "$TAMRO" Encrypt plain.bin in.enc noInteractive EncryptionModeFlag=Simple 2>&1) ||
            fail "$what: encrypting the input: $out"
        input=in.enc
    fi
    cp old.bin dest.bin
    # Simple mode: no seeding, a shorter run; the stop is the same.
    run_paused TAMRO_PAUSE_SYNC=dest.bin.tmp "$change" "$PW\nkf\nkd\n\n" \
        "$TAMRO" "$direction" "$input" dest.bin noInteractive EncryptionModeFlag=Simple
    [ "$paused" = 1 ] || fail "$what: the run did not reach its output's sync"
    expect_rc 1 "$what"
    expect_text "crypt_file(): A keyfile of keyfile entry $entry changed during the run" "$what"
    expect_text "crypt_file(): The output file was not written: \"dest.bin\" stays as it was" "$what"
    cmp -s old.bin dest.bin || fail "$what: the old destination changed"
    ls -A | grep -q '^dest\.bin\.tmp' && fail "$what: a temporary file remains"
    rm -f in.enc
done

# The same stop with nothing changed (in Normal mode, the default): the run
# succeeds, and its output decrypts back with the keyfiles as they are.
fresh_keyfiles
cp old.bin dest.bin
run_paused TAMRO_PAUSE_SYNC=dest.bin.tmp ":" "$PW\nkf\nkd\n\n" \
    "$TAMRO" Encrypt plain.bin dest.bin noInteractive
[ "$paused" = 1 ] || fail "nothing changed: the run did not reach its output's sync"
expect_rc 0 "nothing changed"
out=$(printf '%s\nkf\nkd\n\n' "$PW" | "$TAMRO" Decrypt dest.bin back.bin noInteractive 2>&1)
rc=$?
expect_rc 0 "nothing changed: decrypting"
cmp -s plain.bin back.bin || fail "nothing changed: the round trip differs"

finish "keyfiles changed late in the run"
