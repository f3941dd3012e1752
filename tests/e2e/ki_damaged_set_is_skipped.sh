#!/usr/bin/env bash
# Two derived sets in one base directory: when one of them is damaged or has a
# link in a file's place, tamro skips it with one message naming its file and
# the other set keeps working (its self-destruct file is spent by that run
# only). tamro_sdgen and tamro_indir refuse a linked data-set file.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
INDIR=$B/tamro_indir
SDGEN=$B/tamro_sdgen
TAMRO=$B/tamro

use_gpg_stand_in
cd "$work" || exit 1

lines() {
    printf '%s\n' "$@"
}

# Set A (recovery password of its own, so only tamro_sdgen writes its SD.txt)
# in base/, set B made in other/ and copied beside it.
mkdir master base other keys
head -c 3000 /dev/urandom >keys/a.key
head -c 3000 /dev/urandom >keys/b.key
head -c 20000 /dev/urandom >plain.bin
lines 'Master#PassA1' 'Master#PassA1' ka ka "$work/keys/a.key" "$work/keys/a.key" '' \
    'Data#PassA1' 'Data#PassA1' 'Recov#PassA1' 'Recov#PassA1' |
    "$INDIR" master base noInteractive >/dev/null 2>&1 || fail "set A not made"
bp=$(ls master)
lines 'Master#PassB2' 'Master#PassB2' kb kb "$work/keys/b.key" "$work/keys/b.key" '' \
    'Data#PassB2' 'Data#PassB2' 'Data#PassB2' 'Data#PassB2' |
    "$INDIR" master other noInteractive >/dev/null 2>&1 || fail "set B not made"
b=$(cd other && ls LP_*.txt | sed 's/^LP_\(.*\)\.txt$/\1/')
cp -p other/* base/
mkdir whole
cp -p base/* whole/

KI=(KeyIndirectionMode=Required "KeyIndirectionBaseDirectory=$work/base" noInteractive)
# Each row: what is done to B's local properties file, as a command on $f.
rows=(
    'its last record cut off|head -c -5534 whole/$(basename $f) >$f'
    'a line appended|echo extra >>$f'
    'a link to a copy of it|rm $f; ln -s $work/whole/$(basename $f) $f'
)
for row in "${rows[@]}"; do
    what="B with ${row%%|*}"
    rm -f base/*
    cp -p whole/* base/
    f=base/LP_$b.txt
    eval "${row#*|}"
    lines 'Data#PassA1' 'Data#PassA1' 'Recov#PassA1' 'Recov#PassA1' |
        "$SDGEN" base noInteractive >/dev/null 2>&1 || fail "$what: tamro_sdgen for A"
    out=$(lines 'Data#PassA1' ka '' | "$TAMRO" Encrypt plain.bin plain.enc "${KI[@]}" 2>&1)
    rc=$?
    expect_rc 0 "$what: encrypt with A"
    expect_text 'Key Indirection feature set to "ON"' "$what: encrypt with A"
    [ "$(grep -c "cannot be read; its data set is skipped" <<<"$out")" -ge 1 ] ||
        fail "$what: no message about B"
    [ "$(grep -c "Data set file \"$work/$f\" cannot be read" <<<"$out")" = "$(grep -c "cannot be read" <<<"$out")" ] ||
        fail "$what: a message names another file"
    [ -e base/SD.txt ] && fail "$what: SD.txt left after a run"
    lines 'Data#PassA1' 'Data#PassA1' 'Recov#PassA1' 'Recov#PassA1' |
        "$SDGEN" base noInteractive >/dev/null 2>&1 || fail "$what: tamro_sdgen for A again"
    out=$(lines 'Data#PassA1' ka '' | "$TAMRO" Decrypt plain.enc plain.dec "${KI[@]}" 2>&1)
    rc=$?
    expect_rc 0 "$what: decrypt with A"
    cmp -s plain.bin plain.dec || fail "$what: decrypted file differs"
    rm -f plain.enc plain.dec
done

# tamro_sdgen: B's own recovery file replaced by a link is refused.
rm -f base/*
cp -p whole/* base/
rm "base/SR_$b.txt"
ln -s "$work/whole/SR_$b.txt" "base/SR_$b.txt"
out=$(lines 'Data#PassB2' 'Data#PassB2' 'Data#PassB2' 'Data#PassB2' | "$SDGEN" base noInteractive 2>&1)
rc=$?
expect_rc 1 "tamro_sdgen with a linked file"
expect_text "Data set file \"base/SR_$b.txt\" cannot be read" "tamro_sdgen with a linked file"
[ -e base/SD.txt ] && fail "tamro_sdgen with a linked file: SD.txt written"

# tamro_indir: a master file replaced by a link is refused, not followed.
mkdir master_copy
cp -p "master/$bp" master_copy/
rm "master/$bp"
ln -s "$work/master_copy/$bp" "master/$bp"
out=$(lines 'Master#PassA1' 'Master#PassA1' 'Data#PassA1' 'Data#PassA1' |
    "$INDIR" master base noInteractive 2>&1)
rc=$?
expect_rc 1 "tamro_indir with a linked master file"
expect_text "get_ki_ds_attributes(): Error opening file:
master/$bp" "tamro_indir with a linked master file"

finish "damaged data sets"
