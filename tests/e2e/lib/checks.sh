# Sourced by every end-to-end script: the build directory ($1) in $B, a
# private work directory in $work removed on exit, and the checks, which count
# failures instead of stopping at the first.
B=$(cd "$1" && pwd)
work=$(mktemp -d)
# Whether this is the script's own shell. A background job that a signal ends
# before it has started its program runs the EXIT trap as well, and there
# $BASHPID may still give the script's process ID (the job's shell has not yet
# taken its own when the signal comes right after the fork), so the ID is read
# from the system.
in_script_shell() {
    local self _
    read -r self _ </proc/self/stat && [ "$self" = "$$" ]
}
# Only the script's own shell removes it.
trap 'in_script_shell && rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The last run's exit code ($rc) and output ($out) against what was expected.
expect_rc() {
    [ "$rc" = "$1" ] || fail "$2: exit code $rc, expected $1"
}

expect_text() {
    grep -qF -- "$1" <<<"$out" || fail "$2: output lacks \"$1\""
}

lack_text() {
    grep -qF -- "$1" <<<"$out" && fail "$2: output holds \"$1\""
}

# Whether a thread of process $1 is blocked reading a pipe (its standard
# input): the program reads on a thread of its own, not its first one.
blocked_on_pipe() {
    local task call
    for task in /proc/"$1"/task/*; do
        grep -q pipe "$task/wchan" 2>/dev/null && return 0
        # Kernels that hide the wait channel still show the system call: read
        # (0 on x86-64, 63 on arm64) of descriptor 0.
        call=$(cut -d' ' -f1,2 "$task/syscall" 2>/dev/null)
        [ "$call" = "0 0x0" ] || [ "$call" = "63 0x0" ] && return 0
    done
    return 1
}

# Waits for a state, not for a time: until command "$2..." succeeds, or
# process $1 has ended; true when it succeeded.
wait_until() {
    local pid=$1 i
    shift
    for ((i = 0; i < 6000; i++)); do
        "$@" && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    "$@"
}

# Ends the script: the count of failures, or that every check of <what> passed.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures failure(s)"
        exit 1
    fi
    echo "$1: all checks passed"
}

# GnuPG is checked at every start of tamro; a stand-in first on PATH keeps a
# test independent of it. TEMP, where tamro keeps its log, goes to $work/temp.
use_gpg_stand_in() {
    mkdir -p "$work/bin" "$work/temp"
    printf '#!/bin/sh\nexit 0\n' >"$work/bin/gpg"
    chmod 755 "$work/bin/gpg"
    export PATH="$work/bin:$PATH"
    export TEMP=$work/temp
}

# Permission refusals show only for a user without privileges. use_unprivileged_user
# sets `as_user`, the prefix that runs a command as that user: nobody when the
# test runs as root, none for an ordinary user, who has no privileges to drop.
# That user may be unable to reach the build tree or $work (a checkout under
# /root, a private TMPDIR): setpriv may still start a program there, but the
# program then fails to reach itself or what it starts beside it. So this also
# makes $user_area, a fresh directory the user can reach (checked by running a
# script there as that user), removed on exit, with $ubin in it for the
# programs that stage_for_user copies. No such directory fails the script: the
# checks that need one are never skipped.
use_unprivileged_user() {
    as_user=()
    if [ "$(id -u)" = 0 ]; then
        if ! command -v setpriv >/dev/null; then
            echo "FAIL: setpriv is needed to run checks as an unprivileged user"
            exit 1
        fi
        as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    fi
    local base tried=()
    for base in "${TMPDIR:-}" /tmp /var/tmp /dev/shm "$work"; do
        [ -n "$base" ] && [ -d "$base" ] || continue
        tried+=("$base")
        user_area=$(mktemp -d "$base/tamro_user.XXXXXX" 2>/dev/null) || continue
        trap 'in_script_shell && rm -rf "$work" "$user_area"' EXIT
        ubin=$user_area/bin
        chmod 755 "$user_area"
        mkdir -m 755 "$ubin"
        # A script: the shell, running as that user, must open it by its path.
        printf '#!/bin/sh\nexit 0\n' >"$ubin/probe"
        chmod 755 "$ubin/probe"
        if "${as_user[@]}" "$ubin/probe" </dev/null >/dev/null 2>&1; then
            rm -f "$ubin/probe"
            return 0
        fi
        rm -rf "$user_area"
    done
    echo "FAIL: no directory where an unprivileged user may run programs (tried ${tried[*]})"
    exit 1
}

# Copies programs into $ubin side by side, runnable by everyone: each from the
# build tree, or else the one found on PATH (the GnuPG stand-in, say). The
# programs look up what they start (tamro_sysq, gpg) beside themselves first,
# so the copies start each other.
stage_for_user() {
    local p src
    for p; do
        src=$B/$p
        [ -f "$src" ] || src=$(command -v "$p") || src=
        if [ -z "$src" ] || ! cp "$src" "$ubin/$p" || ! chmod 755 "$ubin/$p"; then
            echo "FAIL: cannot copy $p for the unprivileged user"
            exit 1
        fi
    done
}

# A file of console text or a log holds nothing that could drive a terminal:
# valid UTF-8, and no control character (C0, DEL or C1) but the line feed.
expect_clean_file() {
    LC_ALL=C grep -qaP '[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]' -- "$1" &&
        fail "$2: $1 holds a control byte"
    iconv -f UTF-8 -t UTF-8 -- "$1" >/dev/null 2>&1 || fail "$2: $1 is not valid UTF-8"
}
