#!/usr/bin/env bash
# tamro_indir never hands a derived set to a master it was not checked
# against. Master A's derived set has a recovery password of its own and no
# self-destruct file: another master (B) given A's data password, or A itself,
# must show with that recovery password that the set holds the run's pairs.
# An empty answer or the end of the input refuses the run with one clear
# message, at a terminal as with prepared input; nothing is written and A's
# set stays as it was.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
INDIR=$B/tamro_indir
TTY=$(cd "$(dirname "$0")/lib" && pwd)/tty_answers.py

if ! python3 -c 'import pty' 2>/dev/null; then
    echo "SKIP: python3 is needed to drive a terminal"
    exit 0
fi
cd "$work" || exit 1

lines() {
    printf '%s\n' "$@"
}

mkdir master derived
lines 'Master#PassA1' 'Master#PassA1' ka ka /keys/a /keys/a '' 'Data#PassA1' 'Data#PassA1' \
    'Recov#PassA1' 'Recov#PassA1' | "$INDIR" master derived noInteractive >/dev/null 2>&1 ||
    fail "set A not made"
a=$(cd derived && ls LP_*.txt | sed 's/^LP_\(.*\)\.txt$/\1/')
# B's master set exists before the runs below.
lines 'Master#PassB2' 'Master#PassB2' kb kb /keys/b /keys/b '' |
    "$INDIR" master derived noInteractive noGenerateDerivedDS >/dev/null 2>&1 ||
    fail "master B not made"
state() {
    (cd "$work" && find master derived -printf '%p %s %T@\n' | sort && cat master/* derived/* | sha256sum)
}
before=$(state)

given_up="create_ki_derived_data_set(): No Self-Destruct Recovery Password was given: derived data set \"$a\", which the Data Encryption Password opens, is used only once its recovery password shows that it holds this master data set's pairs"
ended="create_ki_derived_data_set(): No Self-Destruct Recovery Password was given (the input ended before a recovery password line): derived data set \"$a\""
another="create_ki_derived_data_set(): The Data Encryption Password already opens derived data set \"$a\", made from another master data set: choose another Data Encryption Password"

# Each row: how the answers are given (terminal / prepared), the master
# password, the recovery answer ("<none>": the input ends before it), the
# message the run gives.
rows=(
    "terminal|Master#PassB2||$given_up"
    "terminal|Master#PassB2|Recov#PassA1|$another"
    "terminal|Master#PassA1||$given_up"
    "prepared|Master#PassB2||$given_up"
    "prepared|Master#PassB2|<none>|$ended"
    "prepared|Master#PassB2|Recov#PassA1|$another"
    "prepared|Master#PassA1|<none>|$ended"
)
for row in "${rows[@]}"; do
    IFS='|' read -r how master answer message <<<"$row"
    what="$how, master ${master#Master#}, recovery answer \"$answer\""
    if [ "$how" = terminal ]; then
        # Each entry is asked twice; an empty entry ends at once.
        answers=(--answer "$master" --answer "$master" --answer 'Data#PassA1' --answer 'Data#PassA1'
            --answer "$answer")
        [ -n "$answer" ] && answers+=(--answer "$answer")
        out=$(python3 "$TTY" "${answers[@]}" -- "$INDIR" master derived)
        rc=$(sed -n 's/^EXIT=//p' <<<"$out")
        [ -n "$rc" ] || rc="signal: $(sed -n 's/^SIGNAL=//p' <<<"$out")"
    else
        input=("$master" "$master" 'Data#PassA1' 'Data#PassA1')
        case $answer in
        '<none>') ;;
        '') input+=('') ;;
        *) input+=("$answer" "$answer") ;;
        esac
        out=$(lines "${input[@]}" | "$INDIR" master derived noInteractive 2>&1)
        rc=$?
    fi
    expect_rc 1 "$what"
    expect_text "$message" "$what"
    [ "$(grep -c "create_ki_derived_data_set():" <<<"$out")" = 1 ] ||
        fail "$what: not one message of the derived step: $(grep "create_ki_derived_data_set():" <<<"$out")"
    lack_text "too short" "$what"
    lack_text "Failed validating password" "$what"
    lack_text "Key Indirection Derived Data Set:" "$what"
    [ "$(state)" = "$before" ] || fail "$what: the data-set directories changed"
done

# With the right recovery password A's own master uses its set again.
out=$(python3 "$TTY" --answer 'Master#PassA1' --answer 'Master#PassA1' --answer 'Data#PassA1' \
    --answer 'Data#PassA1' --answer 'Recov#PassA1' --answer 'Recov#PassA1' -- "$INDIR" master derived)
grep -q '^EXIT=0$' <<<"$out" || fail "terminal, master A, its recovery password: $out"
expect_text "Key Indirection Derived Data Set: \"$a\"" "terminal, master A, its recovery password"
[ "$(state)" = "$before" ] || fail "terminal, master A, its recovery password: directories changed"

finish "derived sets reused only when checked"
