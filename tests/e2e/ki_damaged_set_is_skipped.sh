#!/usr/bin/env bash
# Two derived sets in one base directory: when one of them (B) is damaged or
# has something else in a file's place, every program that lists the
# directory skips it with exactly one message naming that file, and the other
# set (A) keeps working: tamro_sdgen writes A's self-destruct file, tamro
# encrypts and decrypts through A, tamro_indir finds A again. B's own
# password finds nothing usable, and says which file is why. A master file
# replaced by a link is refused by tamro_indir, not followed.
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
a=$(cd base && ls LP_*.txt | sed 's/^LP_\(.*\)\.txt$/\1/')
lines 'Master#PassB2' 'Master#PassB2' kb kb "$work/keys/b.key" "$work/keys/b.key" '' \
    'Data#PassB2' 'Data#PassB2' 'Data#PassB2' 'Data#PassB2' |
    "$INDIR" master other noInteractive >/dev/null 2>&1 || fail "set B not made"
b=$(cd other && ls LP_*.txt | sed 's/^LP_\(.*\)\.txt$/\1/')
cp -p other/* base/
mkdir whole
cp -p base/* whole/

A_SD=('Data#PassA1' 'Data#PassA1' 'Recov#PassA1' 'Recov#PassA1')

# The last run ($out) told of exactly one damaged data-set file, <file>, with
# <verdict> ("its data set is skipped", or "and its data set is the one the
# password opens").
one_message_for() {
    local file=$1 what=$2 verdict=${3:-its data set is skipped}
    [ "$(grep -c "Data set file \".*\" cannot be read (" <<<"$out")" = 1 ] ||
        fail "$what: not exactly one damaged-file message: $(grep "cannot be read" <<<"$out")"
    [ "$(grep -c "Data set file \".*/$file\" cannot be read (.*$verdict" <<<"$out")" = 1 ] ||
        fail "$what: the message does not name $file with \"$verdict\""
}

# check_row <damage> <prefix> <own> <how>: in the current directory, a copy of
# both sets in base/ with B's <prefix> file damaged as <how> says (a command on
# $f); then every program's run with A, and tamro_sdgen's with B (<own>: its
# auth blocks still show that B's password opens the set).
check_row() {
    local damage=$1 prefix=$2 own=$3 how=$4
    local file=${prefix}_$b.txt
    local what="B's $prefix file $damage"
    local KI=(KeyIndirectionMode=Required "KeyIndirectionBaseDirectory=$PWD/base"
        "LogDirectory=$PWD" noInteractive)
    mkdir base
    cp -p "$work"/whole/* base/
    f=base/$file
    eval "$how"
    local before
    before=$(ls -l --time-style=+%s.%N base | sort)

    # tamro_sdgen for A.
    out=$(lines "${A_SD[@]}" | "$SDGEN" base noInteractive 2>&1)
    rc=$?
    expect_rc 0 "$what: tamro_sdgen for A"
    one_message_for "$file" "$what: tamro_sdgen for A"
    [ -f base/SD.txt ] || fail "$what: tamro_sdgen for A wrote no SD.txt"

    # tamro through A, which consumes SD.txt.
    out=$(lines 'Data#PassA1' ka '' | "$TAMRO" Encrypt "$work/plain.bin" plain.enc "${KI[@]}" 2>&1)
    rc=$?
    expect_rc 0 "$what: encrypt with A"
    expect_text 'Key Indirection feature set to "ON"' "$what: encrypt with A"
    one_message_for "$file" "$what: encrypt with A"
    [ -e base/SD.txt ] && fail "$what: SD.txt left after a run"

    # tamro_indir finds A again (its recovery password shows it is A's) and
    # writes nothing.
    out=$(lines 'Master#PassA1' 'Master#PassA1' 'Data#PassA1' 'Data#PassA1' 'Recov#PassA1' \
        'Recov#PassA1' | "$INDIR" "$work/master" base noInteractive 2>&1)
    rc=$?
    expect_rc 0 "$what: tamro_indir for A"
    expect_text "Key Indirection Derived Data Set: \"$a\"" "$what: tamro_indir for A"
    one_message_for "$file" "$what: tamro_indir for A"
    [ "$(ls -l --time-style=+%s.%N base | sort)" = "$before" ] ||
        fail "$what: tamro_indir for A changed the base directory"

    # B's own password fails and names the file that is why: the set it
    # opens is damaged, or, where the damage hides whose set it is, none is
    # found.
    out=$(lines 'Data#PassB2' 'Data#PassB2' 'Data#PassB2' 'Data#PassB2' |
        "$SDGEN" base noInteractive 2>&1)
    rc=$?
    expect_rc 1 "$what: tamro_sdgen for B"
    if [ "$own" = own ]; then
        one_message_for "$file" "$what: tamro_sdgen for B" \
            "and its data set is the one the password opens"
    else
        one_message_for "$file" "$what: tamro_sdgen for B"
        expect_text "No derived DS found for the specified data encryption password" \
            "$what: tamro_sdgen for B"
    fi
    [ -e base/SD.txt ] && fail "$what: tamro_sdgen for B wrote SD.txt"

    # A decrypts what it encrypted.
    lines "${A_SD[@]}" | "$SDGEN" base noInteractive >/dev/null 2>&1 ||
        fail "$what: tamro_sdgen for A again"
    out=$(lines 'Data#PassA1' ka '' | "$TAMRO" Decrypt plain.enc plain.dec "${KI[@]}" 2>&1)
    rc=$?
    expect_rc 0 "$what: decrypt with A"
    cmp -s "$work/plain.bin" plain.dec || fail "$what: decrypted file differs"
}

# Each row: the damage, the file of B it is done to, whether B's password
# still opens the set, and how, as a command on $f.
rows=(
    'cut to 1000 bytes|LP|-|truncate -s 1000 $f'
    'cut to 1000 bytes|TD|-|truncate -s 1000 $f'
    'emptied|SR|own|: >$f'
    'emptied|LP|-|: >$f'
    'its last record cut off|LP|own|head -c -5534 $work/whole/$(basename $f) >$f'
    'a directory in its place|TD|-|rm $f; mkdir $f'
    'a FIFO in its place|LP|-|rm $f; mkfifo $f'
    'a dangling link in its place|SR|-|rm $f; ln -s $work/nowhere/$(basename $f) $f'
    'a link to a copy in its place|LP|-|rm $f; ln -s $work/whole/$(basename $f) $f'
    'a line appended|SR|own|echo extra >>$f'
    'a line appended|TD|own|echo extra >>$f'
    'a line appended|LP|own|echo extra >>$f'
)
# The rows run side by side, each in a directory of its own (its own base
# directory and logs); their failures are counted here.
i=0
for row in "${rows[@]}"; do
    i=$((i + 1))
    IFS='|' read -r damage prefix own how <<<"$row"
    mkdir "row$i"
    (cd "row$i" && failures=0 && check_row "$damage" "$prefix" "$own" "$how") >"row$i.log" 2>&1 &
done
wait
for log in row*.log; do
    while IFS= read -r line; do
        fail "${line#FAIL: }"
    done < <(grep '^FAIL: ' "$log")
done

# A set with a file missing is not complete (as while it is being made): it is
# passed over without a word.
rm "base/LP_$b.txt"
out=$(lines "${A_SD[@]}" | "$SDGEN" base noInteractive 2>&1)
rc=$?
expect_rc 0 "B without its LP file: tamro_sdgen for A"
lack_text "cannot be read" "B without its LP file: tamro_sdgen for A"

# tamro_indir: a master file replaced by a link is refused, not followed.
rm -rf base/*
cp -p whole/* base/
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
