#!/usr/bin/env bash
# Every signal that ends a process by its default action is cleaned up after
# as SIGINT and SIGTERM are, not only those: a Normal-mode tamro Encrypt is
# stopped during its seeding (the query program's result there, in the private
# query directory) or once its output is written under the temporary name,
# and is sent the signal while it waits. The run ends by that signal (exit
# code 128 + its number), leaves no query directory (sysqXXXXXX, with the
# kernel's random bytes in it), no command capture (oscmd*), no temporary
# output and no process, and the old destination keeps its bytes.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
. "$(dirname "$0")/lib/pause.sh"

use_gpg_stand_in
cd "$work" || exit 1
PW='Seed#Stop2024'
head -c 300000 /dev/urandom >plain.bin
printf 'the old destination\n' >old.bin

# The processes started with the pause directory $1 in their environment,
# and among them the paused run's tamro process (the query program it started
# has it too).
processes_of() {
    grep -lsxzF "TAMRO_PAUSE_DIR=$1" /proc/[0-9]*/environ | cut -d/ -f3
}
paused_run() {
    local p
    for p in $(processes_of "$dir"); do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = tamro ] && echo "$p"
    done
}

signal_the_run() {
    local run _
    run=$(paused_run)
    [ -n "$run" ] || fail "$what: the paused run was not found"
    [ -z "$(compgen -G "$TEMP/sysq*")" ] && [ "$moment" = seeding ] &&
        fail "$what: no query directory while the run waits"
    [ -z "$(compgen -G "dest.bin.tmp*")" ] && [ "$moment" = writing ] &&
        fail "$what: no temporary output while the run waits"
    kill -s "$sig" $run
    # Ended, it never opens the FIFO that lets it go on: held open here, the
    # script's own open of it does not wait for it.
    while [ -n "$run" ] && grep -qs '^State:[[:space:]]*[^Z]' "/proc/$run/status"; do
        read -r -t 0.01 -u "$never" _ || :
    done
    exec {hold}<>"$dir/resume"
    last_dir=$dir
}
exec {never}<> <(:)

# moment | the event the run stops at
moments=(
    "seeding|TAMRO_PAUSE_OPEN=System_State_Info.txt"
    "writing|TAMRO_PAUSE_SYNC=dest.bin.tmp"
)
for m in "${moments[@]}"; do
    IFS='|' read -r moment event <<<"$m"
    for sig in USR1 USR2 ALRM RTMIN+1; do
        what="SIG$sig while $moment"
        cp old.bin dest.bin
        run_paused "$event" signal_the_run "$PW\n\n" \
            env --default-signal "$B/tamro" Encrypt plain.bin dest.bin noInteractive
        exec {hold}<&-
        [ "$paused" = 1 ] || fail "$what: the run never reached the moment"
        expect_rc $((128 + $(kill -l "$sig"))) "$what"
        cmp -s old.bin dest.bin || fail "$what: the old destination changed"
        left=$(compgen -G "$TEMP/sysq*"; compgen -G "$TEMP/oscmd*"; compgen -G "$TEMP/pipe_temp*"
            compgen -G "dest.bin.tmp*"; compgen -G ".tmp*")
        [ -z "$left" ] || fail "$what: left $(tr '\n' ' ' <<<"$left")"
        rm -rf "$TEMP"/sysq* "$TEMP"/oscmd* dest.bin.tmp*
        left=$(processes_of "$last_dir")
        [ -z "$left" ] || fail "$what: processes of the run are left: $left"
    done
done

finish "ending signals leave nothing"
