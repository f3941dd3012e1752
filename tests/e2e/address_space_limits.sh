#!/usr/bin/env bash
# Every program's main road under an address-space limit (ulimit -v) that grows
# in steps from where the programs barely load to where the run succeeds: no
# run may end by a signal, a run that fails exits 1 with its cause and never
# with a wrong one, and no run leaves a file behind (temporary output, a
# partial result, the seeding's private directory).
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

# A sanitizer's runtime reserves terabytes of address space at start: no
# sanitized program can run under a limit of a few megabytes.
if grep -aqE '__(asan|tsan|msan)_init' "$B/tamro"; then
    echo "SKIP: sanitized build; the programs cannot start under an address-space limit"
    finish "address-space limits (sanitized build)"
    exit 0
fi

# GnuPG is checked at every start of tamro; a stand-in keeps the test
# independent of it.
mkdir -p "$work/bin" "$work/temp" "$work/run"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/gpg"
chmod 755 "$work/bin/gpg"
export PATH="$work/bin:$PATH"
export TEMP=$work/temp
R=$work/run
cd "$R" || exit 1

PW='Limit#Pass42'
DATA_PW='Data#Pass22'
RECOVERY_PW='Recov#Pass33'
mkdir -p keys master derived
head -c 3000 /dev/urandom >in.bin
head -c 3000 /dev/urandom >keys/k.bin
printf '%s\n' 'M#Pass111' 'M#Pass111' kf kf "$R/keys/k.bin" "$R/keys/k.bin" '' \
    "$DATA_PW" "$DATA_PW" "$RECOVERY_PW" "$RECOVERY_PW" |
    "$B/tamro_indir" master derived noInteractive >/dev/null 2>&1 || fail "set-up: tamro_indir"
printf '%s\n\n' "$PW" | "$B/tamro" Encrypt in.bin simple.enc EncryptionModeFlag=Simple \
    noInteractive >/dev/null 2>&1 || fail "set-up: Simple encryption"
printf '%s\n\n' "$PW" | "$B/tamro" Encrypt in.bin normal.enc noInteractive >/dev/null 2>&1 ||
    fail "set-up: Normal encryption"
"$B/tamro_csum" Generate in.bin in.props </dev/null >/dev/null 2>&1 || fail "set-up: tamro_csum"
mkdir -p out/m out/d
indir_input="M#Pass111\nM#Pass111\nkf\nkf\n$R/keys/k.bin\n$R/keys/k.bin\n\n"
indir_input+="$DATA_PW\n$DATA_PW\n$RECOVERY_PW\n$RECOVERY_PW\n"

# name | standard input | program and arguments | what a successful run writes |
# what a failed run may keep: finished work of an earlier step (the master data
# set when the derived one fails; the results of the queries done before the
# one that failed, as the query program keeps them).
cases=(
    "Encrypt Simple|$PW\n\n|tamro Encrypt in.bin out/f EncryptionModeFlag=Simple|out/f|"
    "Encrypt Normal|$PW\n\n|tamro Encrypt in.bin out/f|out/f|"
    "Decrypt Simple|$PW\n\n|tamro Decrypt simple.enc out/f|out/f|"
    "Decrypt Normal|$PW\n\n|tamro Decrypt normal.enc out/f|out/f|"
    "csum Generate||tamro_csum Generate in.bin out/f|out/f|"
    "csum Compare||tamro_csum Compare in.bin in.props||"
    "auth|$PW\n$PW\n|tamro_auth out f|out/f|"
    "indir|$indir_input|tamro_indir out/m out/d|out/m/* out/d/*|out/m/BP_*.txt"
    "sdgen|$DATA_PW\n$DATA_PW\n$RECOVERY_PW\n$RECOVERY_PW\n|tamro_sdgen derived|derived/SD.txt|"
    "sysq||tamro_sysq all out|out/*.txt|out/System_ID_Info_Long.txt out/System_ID_Info_Short.txt"
)

# What a run leaves in the run directory and in TEMP, logs aside.
leftovers() {
    (cd "$R" && find . ! -name '*.log' | sort)
    (cd "$TEMP" && find . ! -name tamro.txt | sort | sed 's|^|TEMP/|')
}

# Messages that name a cause other than the real one: a program that could not
# start taken for one that is not GnuPG, a data set taken for missing, a library
# failure without its code, the runtime's abort.
wrong_causes=(
    "does not appear to be GNU Privacy Guard"
    "No derived DS found"
    "Error code 0 in"
    "terminate called"
)

lowest=9000
step=64
highest=65536
# Runs past the first success: a run that succeeds once may still fail by a
# signal a little higher up, where the heap and the stack meet differently.
extra=3
for case in "${cases[@]}"; do
    IFS='|' read -r name input command outputs kept <<<"$case"
    read -r -a words <<<"$command"
    words[0]=$B/${words[0]}
    rm -rf out/f out/.??* out/*.txt out/m/* out/d/* derived/SD.txt
    before=$(leftovers)
    succeeded=0
    for ((limit = lowest; limit <= highest && succeeded <= extra; limit += step)); do
        out=$(printf '%b' "$input" | (ulimit -v "$limit" && exec "${words[@]}" noInteractive) 2>&1)
        rc=$?
        what="$name under ulimit -v $limit"
        if [ "$rc" -gt 128 ]; then
            fail "$what: ended by signal $((rc - 128))"
        elif [ "$rc" = 127 ] && ! grep -qF "Date and Time are:" <<<"$out"; then
            : # the dynamic loader could not load the program: it never ran
        elif [ "$rc" = 0 ]; then
            succeeded=$((succeeded + 1))
        elif [ "$rc" != 1 ]; then
            fail "$what: exit code $rc"
        else
            for wrong in "${wrong_causes[@]}"; do
                grep -qF -- "$wrong" <<<"$out" && fail "$what: says \"$wrong\": $out"
            done
        fi
        # shellcheck disable=SC2086 # lists of paths without blanks
        if [ "$rc" = 0 ]; then
            rm -rf $outputs
        else
            rm -f $kept
        fi
        after=$(leftovers)
        if [ "$after" != "$before" ]; then
            # The seeding's private directory (sysqXXXXXX, in TEMP for tamro and
            # in the log directory for the utilities) must go on every failure
            # path as well; it is named apart so that its cause is clear.
            left=$(diff <(echo "$before") <(echo "$after") | grep '^>' | cut -c3-)
            if grep -q 'sysq[A-Za-z0-9]\{6\}$' <<<"$left"; then
                fail "$what: the seeding's directory was left: $(tr '\n' ' ' <<<"$left")"
            else
                fail "$what (exit code $rc): left $(tr '\n' ' ' <<<"$left")"
            fi
            rm -rf out/f out/.??* out/*.txt out/m/* out/d/* derived/SD.txt "$TEMP"/sysq* ./sysq*
        fi
    done
    [ "$succeeded" -gt 0 ] || fail "$name: no run succeeded under ${highest} KiB"
done

# A small stack limit (ulimit -s): the stack the programs reserve at start
# must stay within it, or the run ends by SIGSEGV before it does anything.
stack_cases=(
    "|tamro_csum Help|"
    "$PW\n\n|tamro Encrypt in.bin out/f EncryptionModeFlag=Simple noInteractive|out/f"
)
for limit in 256 512; do
    for case in "${stack_cases[@]}"; do
        IFS='|' read -r input command outputs <<<"$case"
        read -r -a words <<<"$command"
        words[0]=$B/${words[0]}
        out=$(printf '%b' "$input" | (ulimit -s "$limit" && exec "${words[@]}") 2>&1)
        rc=$?
        if [ "$rc" -gt 128 ]; then
            fail "$command under ulimit -s $limit: ended by signal $((rc - 128))"
        elif [ "$rc" != 0 ]; then
            fail "$command under ulimit -s $limit: exit code $rc: $out"
        fi
        # shellcheck disable=SC2086 # a path without blanks
        [ -z "$outputs" ] || rm -f $outputs
    done
done

finish "address-space limits"
