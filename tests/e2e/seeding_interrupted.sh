#!/usr/bin/env bash
# An interrupted seeding leaves nothing: SIGINT, SIGTERM or SIGHUP (and, at the
# random moments, SIGUSR1, SIGALRM or a real-time signal) sent to
# tamro_auth (creating an auth file) or to a Normal-mode tamro Encrypt at any
# moment of the run, with every core busy, ends the run by that signal (or
# with exit code 1), leaves no private query directory (sysqXXXXXX, with the
# kernel's random bytes in it) nor any other file in the current directory or
# in TEMP, and leaves no query program running: it ends with the run and never
# writes after it. First with a stand-in query program that keeps writing
# until it is stopped, signalled while it certainly runs; then with the real
# one at random moments. Before that, a run started with SIGCHLD ignored (the
# programs take it back at its default action) seeds as any other.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
use_gpg_stand_in

# Every core busy while the test runs, as on a loaded machine.
busy=()
for ((i = 0; i < $(nproc); i++)); do
    (while :; do :; done) &
    busy+=($!)
done
trap 'in_script_shell && { kill "${busy[@]}" 2>/dev/null; rm -rf "$work"; }' EXIT

# Waits for $1 seconds without starting a process (a pipe that never has
# anything to read): under this load starting one takes longer than many a
# moment to be tried.
exec {never}<> <(:)
pause() {
    read -r -t "$1" -u "$never" _ || :
}

PW='Seed#Stop2024'
R=$work/run
mkdir -p "$R"
head -c 5000 /dev/urandom >"$work/plain.bin"

# Waits until no process of the run's session is left (each run is started
# as a session of its own, so that whatever it starts stays in it, apart from
# the processes of other tests; an ended one that waits to be reaped counts as
# gone); what is left after 10 seconds is named as a failure and killed.
session_processes() {
    ps -o pid=,stat= -s "$pid" | while read -r p state; do
        [ "${state#Z}" = "$state" ] && echo "$p"
    done
}

expect_no_process_left() {
    local left until=$((SECONDS + 10))
    while left=$(session_processes) && [ -n "$left" ]; do
        if [ "$SECONDS" -ge "$until" ]; then
            fail "$1: processes left running: $(ps -o pid=,args= -s "$pid")"
            # shellcheck disable=SC2086 # a list of process IDs
            kill -KILL $left 2>/dev/null
            return
        fi
        pause 0.01
    done
}

# What the run directory and TEMP hold besides the logs and the run's output.
leftovers() {
    local f
    for f in "$R"/* "$R"/.[!.]* "$TEMP"/* "$TEMP"/.[!.]*; do
        case $f in
        "$R"/tamro_auth.log | "$R"/auth.bin | "$R"/plain.enc | "$TEMP"/tamro.txt) ;;
        *) [ -e "$f" ] || [ -L "$f" ] && echo "$f" ;;
        esac
    done
}

# start <program> [extra argument]: starts a run in the background, its
# passphrases on a pipe, as a session of its own (a background job is never a
# process group leader, so setsid does not fork), with the clean-up signals at
# their default action (a background job of a script would otherwise ignore
# SIGINT); its process ID, the session's, in $pid.
start() {
    local run=(setsid env --default-signal=INT,QUIT,TERM,HUP)
    cd "$R" || exit 1
    rm -f auth.bin plain.enc tamro_auth.log "$TEMP/tamro.txt"
    if [ "$1" = auth ]; then
        printf '%s\n%s\n' "$PW" "$PW" |
            "${run[@]}" "$B/tamro_auth" . auth.bin ${2:+"$2"} noInteractive >"$work/out.txt" 2>&1 &
    else
        printf '%s\n\n' "$PW" |
            "${run[@]}" "$B/tamro" Encrypt "$work/plain.bin" plain.enc ${2:+"$2"} noInteractive \
                >"$work/out.txt" 2>&1 &
    fi
    pid=$!
    cd "$work" || exit 1
}

# check <what> <signal> <whether it was sent>: waits for the run and checks
# how it ended and what it left.
check() {
    local what=$1 sig=$2 sent=$3 left
    # (The shell's notice of a job ended by a signal is not wanted.)
    { wait "$pid"; } 2>/dev/null
    rc=$?
    local by_signal=$((128 + $(kill -l "$sig")))
    if [ "$rc" = 0 ]; then
        # Done before the signal came: the whole result is there.
        if [ "$what" != "${what#auth}" ]; then
            [ -s "$R/auth.bin" ] || fail "$what: exit code 0 without the auth file"
        else
            [ -s "$R/plain.enc" ] || fail "$what: exit code 0 without the output"
        fi
    elif [ "$rc" != "$by_signal" ] && [ "$rc" != 1 ]; then
        fail "$what: exit code $rc (signal sent: $sent): $(cat "$work/out.txt")"
    fi
    expect_no_process_left "$what"
    left=$(leftovers)
    if [ -n "$left" ]; then
        fail "$what (exit code $rc): left $(tr '\n' ' ' <<<"$left")"
        rm -rf "${R:?}"/* "${R:?}"/.??* "${TEMP:?}"/*
    fi
}

# --- started with SIGCHLD ignored ----------------------------------------------------------
# The programs take it at its default action: every child waits to be
# reaped, so that a process ID the run waits for (or kills when interrupted)
# never names another process; the run goes on as any other.
for program in auth encrypt; do
    cd "$R" || exit 1
    rm -f auth.bin plain.enc
    if [ "$program" = auth ]; then
        out=$(printf '%s\n%s\n' "$PW" "$PW" | (trap '' CHLD && exec "$B/tamro_auth" . auth.bin noInteractive) 2>&1)
    else
        out=$(printf '%s\n\n' "$PW" | (trap '' CHLD && exec "$B/tamro" Encrypt "$work/plain.bin" plain.enc noInteractive) 2>&1)
    fi
    rc=$?
    cd "$work" || exit 1
    expect_rc 0 "$program with SIGCHLD ignored"
    left=$(leftovers)
    [ -z "$left" ] || fail "$program with SIGCHLD ignored: left $left"
done

# --- a query program that certainly runs ---------------------------------------------------
# It leaves a half-written result beside the directory's known names and goes
# on writing, in a child process of its own too, until it is stopped.
cat >"$work/bin/busy_sysq" <<'EOF'
#!/bin/sh
for a; do case $a in OutputDirectory=*) out=${a#OutputDirectory=} ;; esac; done
printf 'half' >"$out/System_State_Info.txt.tmpAbc123"
(while :; do echo more >>"$out/from_child.txt"; sleep 0.01; done) &
: >"$out/running"
while :; do echo more >>"$out/System_State_Info.txt"; sleep 0.01; done
EOF
chmod 755 "$work/bin/busy_sysq"

for program in auth encrypt; do
    for sig in INT TERM HUP; do
        what="$program, SIG$sig while the query program runs"
        start "$program" SystemQueryProgram=busy_sysq
        # Signalled once the query program has started writing.
        running=
        for ((i = 0; i < 2000; i++)); do
            running=$(compgen -G "$R/sysq*/running" || compgen -G "$TEMP/sysq*/running")
            [ -n "$running" ] && break
            kill -0 "$pid" 2>/dev/null || break
            pause 0.005
        done
        if [ -z "$running" ]; then
            fail "$what: the query program never ran: $(cat "$work/out.txt")"
            kill -KILL "$pid" 2>/dev/null
            check "$what" "$sig" no
            continue
        fi
        [ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ] || fail "$what: the run is no session of its own"
        kill -s "$sig" "$pid"
        check "$what" "$sig" yes
        [ "$rc" = $((128 + $(kill -l "$sig"))) ] || fail "$what: exit code $rc, not the signal's"
    done
done

# --- the real query program at random moments ----------------------------------------------
# A run's length under this load, in milliseconds, spreads the moments over
# the whole run; what is checked does not depend on it.
start auth
t0=$(date +%s%N)
wait "$pid"
length=$((($(date +%s%N) - t0) / 1000000 + 1))
signals=(INT TERM HUP USR1 ALRM RTMIN+1)
for program in auth encrypt; do
    # A few dozen moments, fewer when the machine is slow.
    deadline=$((SECONDS + 15))
    for ((n = 0; n < 30 && SECONDS < deadline; n++)); do
        sig=${signals[n % ${#signals[@]}]}
        delay=$((RANDOM % length))
        what="$program, SIG$sig after $delay ms"
        start "$program"
        printf -v moment '%d.%03d' $((delay / 1000)) $((delay % 1000))
        pause "$moment"
        sent=no
        kill -s "$sig" "$pid" 2>/dev/null && sent=yes
        check "$what" "$sig" "$sent"
    done
done

finish "interrupted seeding"
