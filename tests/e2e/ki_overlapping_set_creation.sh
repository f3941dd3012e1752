#!/usr/bin/env bash
# Two key-indirection runs on one base directory at the same time. Run A for
# master One holds the directory from its look for a set its Data Encryption
# Password opens until its new set has all its names: it is stopped at its
# recovery-password prompt, in that span. Run B, started meanwhile with the
# same Data Encryption Password, says that it waits for another run on that
# directory and waits. When A has made its set, B finds it, as a run started
# after A's end does: for another master it is refused and writes nothing,
# for the same master it hands A's set back, and tamro_sdgen writes the
# self-destruct file for it. A killed with SIGKILL while it holds the
# directory leaves no lock behind: B goes on and makes its set. B ended by a
# signal while it waits leaves A alone. No row leaves a lock file.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
INDIR=$B/tamro_indir
SDGEN=$B/tamro_sdgen

use_gpg_stand_in
cd "$work" || exit 1
mkdir a b derived masters_one masters_two

ONE_PW='Master#One11'
TWO_PW='Master#Two22'
DATA_PW='Data#Pass22'
A_RECOVERY='Recov#PassA3'
B_RECOVERY='Recov#PassB4'

# The two master sets, one pair each: the same name, another value.
for who in one two; do
    if [ "$who" = one ]; then pw=$ONE_PW; else pw=$TWO_PW; fi
    out=$(printf '%s\n' "$pw" "$pw" shared shared "$work/$who.key" "$work/$who.key" '' |
        (cd a && "$INDIR" "$work/masters_$who" "$work/derived" noGenerateDerivedDS \
            noInteractive 2>&1))
    rc=$?
    expect_rc 0 "master set $who"
done

# Whether process $1 holds (with "waits": waits for) the lock of directory
# $2, as the kernel lists it.
in_lock_list() {
    local ino
    ino=$(stat -c %i "$2") || return 1
    if [ "${3:-}" = waits ]; then
        awk -v p="$1" -v i=":$ino\$" '$2 == "->" && $3 == "FLOCK" && $6 == p && $7 ~ i { f = 1 }
            END { exit !f }' /proc/locks
    else
        awk -v p="$1" -v i=":$ino\$" '$2 == "FLOCK" && $5 == p && $6 ~ i { f = 1 }
            END { exit !f }' /proc/locks
    fi
}

# Whether run A waits for its recovery password.
a_asks_recovery() {
    grep -qF 'Creating / Validating Derived Data Set...' a.out && blocked_on_pipe "$a_pid"
}

# The names of the derived sets in $work/derived, one a line.
derived_sets() {
    ls derived | sed -n 's/^LP_\(.*\)\.txt$/\1/p'
}

waiting_line="Waiting for another run on key indirection base directory \"$work/derived\" to end..."
recovery_prompt='Enter Key Indirection Self-Destruct Recovery Password'

# Each row: what ends A (finish: its recovery password is typed; KILL: kill -9
# while it waits for it), the signal B gets while it waits (- for none), B's
# program (indir for B's run of tamro_indir, sdgen), B's master (one, two),
# B's recovery password, B's exit code, a text B's output holds, and whose set
# is the only one in the directory at the end.
rows=(
    "finish|-|indir|two|$A_RECOVERY|1|made from another master data set: choose another Data Encryption Password|A"
    "finish|-|indir|two|$B_RECOVERY|1|does not open its recovery file: choose another Data Encryption Password|A"
    "finish|-|indir|one|$A_RECOVERY|0|Key Indirection Derived Data Set: \"@A\"|A"
    "finish|-|sdgen|-|$A_RECOVERY|0|Done|A"
    "KILL|-|indir|two|$B_RECOVERY|0|Key Indirection Derived Data Set: \"@B\"|B"
    "finish|TERM|indir|two|$B_RECOVERY|143|$waiting_line|A"
)
for row in "${rows[@]}"; do
    IFS='|' read -r a_end b_signal b_program b_master b_recovery b_rc b_text owner <<<"$row"
    what="A ends by $a_end, B $b_program for master $b_master (signal $b_signal)"
    rm -rf derived a/* b/* a.pipe
    mkdir derived
    mkfifo a.pipe

    # A's first lines go into its input pipe in one write, the rest through
    # a.pipe: once A has read its master password, it blocks on its input
    # only where it asks for its recovery password.
    { printf '%s\n' "$ONE_PW" "$ONE_PW" "$DATA_PW" "$DATA_PW"; cat a.pipe; } |
        (cd a && exec "$INDIR" "$work/masters_one" "$work/derived" noInteractive) >a.out 2>&1 &
    a_pid=$!
    exec 3>a.pipe
    wait_until "$a_pid" a_asks_recovery || fail "$what: A never asked for its recovery password"
    in_lock_list "$a_pid" derived || fail "$what: A does not hold the lock while it asks"

    if [ "$b_program" = indir ]; then
        if [ "$b_master" = one ]; then b_pw=$ONE_PW; else b_pw=$TWO_PW; fi
        printf '%s\n' "$b_pw" "$b_pw" "$DATA_PW" "$DATA_PW" "$b_recovery" "$b_recovery" |
            (cd b && exec "$INDIR" "$work/masters_$b_master" "$work/derived" noInteractive) \
                >b.out 2>&1 &
    else
        printf '%s\n' "$DATA_PW" "$DATA_PW" "$b_recovery" "$b_recovery" |
            (cd b && exec "$SDGEN" "$work/derived" noInteractive) >b.out 2>&1 &
    fi
    b_pid=$!
    wait_until "$b_pid" in_lock_list "$b_pid" derived waits || fail "$what: B did not wait for A"
    wait_until "$b_pid" grep -qF -- "$waiting_line" b.out || fail "$what: B never said that it waits"
    in_lock_list "$a_pid" derived || fail "$what: A no longer holds the lock"
    [ "$(grep -cF -- "$waiting_line" b.out)" = 1 ] || fail "$what: B's waiting line is not one"
    [ -z "$(ls -A derived)" ] || fail "$what: the directory holds $(ls -A derived) while A waits"

    if [ "$b_signal" != - ]; then
        kill -s "$b_signal" "$b_pid"
        wait "$b_pid"
        rc=$?
        out=$(cat b.out)
        expect_rc "$b_rc" "$what: B"
        expect_text "$b_text" "$what: B"
    fi
    # The pipe is closed before the wait: the wait lasts until the whole
    # pipeline ends, cat included.
    if [ "$a_end" = KILL ]; then
        kill -s KILL "$a_pid"
        exec 3>&-
        wait "$a_pid" 2>/dev/null
        rc=$?
        expect_rc 137 "$what: A"
    else
        printf '%s\n' "$A_RECOVERY" "$A_RECOVERY" >&3
        exec 3>&-
        wait "$a_pid" 2>/dev/null
        rc=$?
        out=$(cat a.out)
        expect_rc 0 "$what: A"
        lack_text "$waiting_line" "$what: A"
    fi
    a_set=$(sed -n 's/^Key Indirection Derived Data Set: "\(.*\)"$/\1/p' a.out)

    if [ "$b_signal" = - ]; then
        wait "$b_pid"
        rc=$?
        out=$(cat b.out)
        b_set=$(sed -n 's/^Key Indirection Derived Data Set: "\(.*\)"$/\1/p' b.out)
        b_text=${b_text//@A/$a_set}
        b_text=${b_text//@B/$b_set}
        expect_rc "$b_rc" "$what: B"
        expect_text "$b_text" "$what: B"
    fi

    # One set, whole, and nothing else: no second set, no lock file.
    if [ "$owner" = A ]; then owner_set=$a_set; else owner_set=$b_set; fi
    [ -n "$owner_set" ] || fail "$what: $owner named no set"
    [ "$(derived_sets)" = "$owner_set" ] || fail "$what: the sets are $(derived_sets | tr '\n' ' ')"
    expected=("LP_$owner_set.txt" "SR_$owner_set.txt" "TD_$owner_set.txt")
    [ "$b_program" = sdgen ] && expected+=(SD.txt)
    [ "$(ls -A derived | LC_ALL=C sort)" = "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" ] ||
        fail "$what: the directory holds $(ls -A derived | tr '\n' ' ')"
done
rm -f a.pipe

finish "overlapping key indirection set creation"
