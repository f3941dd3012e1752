# Sourced by every end-to-end script: the build directory ($1) in $B, a
# private work directory in $work removed on exit, and the checks, which count
# failures instead of stopping at the first.
B=$(cd "$1" && pwd)
work=$(mktemp -d)
# Only the script's own shell removes it: a background job killed by a signal
# before it has started its program runs the trap as well.
trap '[ "$BASHPID" = "$$" ] && rm -rf "$work"' EXIT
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
