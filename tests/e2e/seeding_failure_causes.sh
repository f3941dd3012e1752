#!/usr/bin/env bash
# A query program that fails during the really-random seeding has its cause
# shown on the console's error stream, not only in the log: what it reported
# under a file-size limit ("File too large"), and why it could not be started
# under an address-space limit ("Cannot allocate memory"). The run exits 1 and
# leaves no private query directory.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
use_gpg_stand_in

PW='Cause#Shown42'
R=$work/run
mkdir -p "$R"
head -c 3000 /dev/urandom >"$work/plain.bin"

# run <limit option> <limit> <program>: runs it in $R under the limit; its
# exit code in $rc, its error stream in $out, the log it wrote in $log.
run() {
    local option=$1 limit=$2
    rm -rf "${R:?}"/* "${TEMP:?}"/*
    if [ "$3" = auth ]; then
        out=$(cd "$R" && printf '%s\n%s\n' "$PW" "$PW" |
            (ulimit "$option" "$limit" && exec "$B/tamro_auth" . auth.bin noInteractive) 2>&1 >/dev/null)
        rc=$?
        log=$(cat "$R/tamro_auth.log" 2>/dev/null)
    else
        out=$(cd "$R" && printf '%s\n\n' "$PW" |
            (ulimit "$option" "$limit" && exec "$B/tamro" Encrypt "$work/plain.bin" plain.enc noInteractive) 2>&1 >/dev/null)
        rc=$?
        log=$(cat "$TEMP/tamro.txt" 2>/dev/null)
    fi
}

# expect_cause <what> <cause>: the run failed in the seeding, with its cause
# on the error stream, and left no query directory.
expect_cause() {
    expect_rc 1 "$1"
    expect_text "initialize_really_random_generator(): Got unsuccessfull error code" "$1"
    # The cause may take several lines, in this order.
    [[ $out == *"$2"* ]] || fail "$1: the error stream lacks \"$2\": $out"
    local left
    left=$(find "$R" "$TEMP" -name 'sysq*')
    [ -z "$left" ] || fail "$1: left $left"
}

# --- a file-size limit: the query program cannot write its results ------------------------
# 2 KiB hold the logs up to the failure, not the system information.
for program in auth encrypt; do
    what="$program under ulimit -f 2"
    run -f 2 "$program"
    expect_cause "$what" "File too large"
    expect_text "The system info query program reported:" "$what"
    expect_text "  irrg_run_sys_query(): Error writing system info to file" "$what"
done

# --- an address-space limit: the query program cannot be started --------------------------
# Where the run still gets to the seeding but has no room left to start the
# program is found by halving the range between a limit where the run fails
# before the seeding and one where it gets past starting the program.
if grep -aqE '__(asan|tsan|msan)_init' "$B/tamro"; then
    echo "SKIP: sanitized build; the programs cannot start under an address-space limit"
else
    lo=4096
    hi=262144
    found=
    while [ $((hi - lo)) -gt 4 ]; do
        mid=$(((lo + hi) / 2))
        run -v "$mid" encrypt
        if grep -qF "could not be started" <<<"$out"; then
            found=$mid
            break
        elif [ "$rc" = 0 ] || grep -qF "System Info Query Utility" <<<"$log" ||
            grep -qF "Got unsuccessfull error code" <<<"$out"; then
            hi=$mid
        else
            lo=$mid
        fi
    done
    if [ -n "$found" ]; then
        expect_cause "encrypt under ulimit -v $found" "The system info query program could not be started

The system error message is:

Cannot allocate memory"
    else
        echo "SKIP: no address-space limit between $lo and $hi KiB lets the run start but not the query program"
    fi
fi

finish "seeding failure causes"
