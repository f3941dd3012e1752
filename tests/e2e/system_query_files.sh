#!/usr/bin/env bash
# Where the system-information query writes: tamro_sysq replaces a result file
# only with a complete new one (a failed write keeps the old result, runs side
# by side both succeed), and the really-random seeding of an encryption runs
# the query program in its own private directory, so that the user's current
# directory needs no write permission and keeps no query log, and a failed
# query says why and leaves no private directory behind.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
SYSQ=$B/tamro_sysq
TAMRO=$B/tamro
queries=(System_ID_Info_Long System_State_Info System_ID_Info_Short)

# --- a failed write keeps the old result ----------------------------------------------------
# No file may grow past 0 bytes (as on a full disk; SIGXFSZ ignored, so a write
# fails with EFBIG).
for query in "${queries[@]}"; do
    D=$work/keep/D
    rm -rf "$work/keep"
    mkdir -p "$D"
    (cd "$work/keep" && "$SYSQ" all "$D" </dev/null >/dev/null 2>&1) || fail "keep $query: first run"
    cp -p "$D/$query.txt" "$work/keep/old.txt"
    out=$(cd "$work/keep" && (ulimit -f 0 && trap '' XFSZ && exec "$SYSQ" "$query" "$D") </dev/null 2>&1)
    rc=$?
    expect_rc 1 "write failure in $query"
    expect_text "irrg_run_sys_query(): Error writing system info to file \"$D/$query.txt\"" "write failure in $query"
    cmp -s "$D/$query.txt" "$work/keep/old.txt" || fail "write failure in $query: the old result changed"
    [ "$(ls -A "$D" | wc -l)" = 3 ] || fail "write failure in $query: the directory holds $(ls -A "$D")"
done

# --- runs side by side into one directory ----------------------------------------------------
D=$work/pair/D
mkdir -p "$D" "$work/pair/a" "$work/pair/b"
for i in 1 2 3 4 5 6; do
    (cd "$work/pair/a" && exec "$SYSQ" all "$D" </dev/null >"$work/pair/a.out" 2>&1) &
    a=$!
    (cd "$work/pair/b" && exec "$SYSQ" all "$D" </dev/null >"$work/pair/b.out" 2>&1) &
    b=$!
    wait "$a" || fail "pair $i: first run failed: $(cat "$work/pair/a.out")"
    wait "$b" || fail "pair $i: second run failed: $(cat "$work/pair/b.out")"
    [ "$(ls -A "$D" | tr '\n' ' ')" = "System_ID_Info_Long.txt System_ID_Info_Short.txt System_State_Info.txt " ] ||
        fail "pair $i: the directory holds $(ls -A "$D")"
    for q in "${queries[@]}"; do
        grep -q '^==' "$D/$q.txt" || fail "pair $i: $q.txt is not a whole result"
    done
done

# --- the seeding of a Normal-mode encryption --------------------------------------------------
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/gpg"
chmod 755 "$work/bin/gpg"
# A query program that fails after writing one result file.
cat >"$work/bin/failing_sysq" <<'EOF'
#!/bin/sh
for a; do case $a in OutputDirectory=*) out=${a#OutputDirectory=} ;; esac; done
printf '==CPUinfo\n\nKernelRandom=00\n' >"$out/System_State_Info.txt"
echo "failing_sysq: no system information today" >&2
exit 3
EOF
chmod 755 "$work/bin/failing_sysq" "$work/bin"
export PATH="$work/bin:$PATH"
PW='Seed#Place81'
# An unprivileged user, so that a read-only directory is read-only for the
# program too; it runs copies of the programs (and of the GnuPG stand-in) in a
# directory it can reach, where the whole seeding case lives.
use_unprivileged_user
stage_for_user tamro tamro_sysq gpg
S=$user_area/seed
mkdir -p "$S/in" "$S/out"
head -c 3000 /dev/urandom >"$S/in/plain.bin"

# name | how the current directory is made | its listing after the run | extra
# argument | exit code | text on the console | text in the log
cases=(
    "read-only current directory|ro|||0|Done encrypting file.|Wrote system info [System_State_Info]"
    "tamro_sysq.log a directory|logdir|tamro_sysq.log||0|Done encrypting file.|Wrote system info [System_State_Info]"
    "tamro_sysq.log a FIFO|fifo|tamro_sysq.log||0|Done encrypting file.|Wrote system info [System_State_Info]"
    "failing query program|plain||SystemQueryProgram=failing_sysq|1|Its messages are in the log file|failing_sysq: no system information today"
    "missing query program|plain||SystemQueryProgram=$work/bin/no_such_sysq|1|The system info query program was not found|No such file or directory"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name how listing extra want_rc want_text want_log <<<"$c"
    cwd=$S/cwd
    rm -rf "$cwd" "$S/temp" "$S/out/plain.enc"
    mkdir -p "$cwd" "$S/temp"
    [ "$how" = logdir ] && mkdir "$cwd/tamro_sysq.log"
    [ "$how" = fifo ] && mkfifo "$cwd/tamro_sysq.log"
    chmod 755 "$S" "$S/in"
    chmod 777 "$S/temp" "$S/out"
    chmod a+r "$S/in/plain.bin"
    runner=("$TAMRO")
    if [ "$how" = ro ]; then
        chmod 555 "$cwd"
        runner=("${as_user[@]}" "$ubin/tamro")
    fi
    # shellcheck disable=SC2086 # the extra argument is one word or none
    out=$(cd "$cwd" && printf '%s\n\n' "$PW" |
        TEMP=$S/temp timeout 60 "${runner[@]}" Encrypt "$S/in/plain.bin" "$S/out/plain.enc" $extra noInteractive 2>&1)
    rc=$?
    chmod 755 "$cwd"
    expect_rc "$want_rc" "$name"
    expect_text "$want_text" "$name"
    grep -qF -- "$want_log" "$S/temp/tamro.txt" || fail "$name: the log lacks \"$want_log\""
    [ "$(ls -A "$cwd" | tr '\n' ' ')" = "$listing${listing:+ }" ] || fail "$name: the current directory holds $(ls -A "$cwd")"
    [ "$(ls -A "$S/temp")" = tamro.txt ] || fail "$name: TEMP holds $(ls -A "$S/temp")"
    if [ "$want_rc" = 0 ]; then
        [ -s "$S/out/plain.enc" ] || fail "$name: no output"
    else
        [ -e "$S/out/plain.enc" ] && fail "$name: output written"
    fi
done

finish "system query files"
