# Sourced after checks.sh by the scripts that change a file at an exact moment
# of a run: the program runs with the pause library preloaded
# (lib/pause_at.cpp), stops at one file event, and goes on once the change is
# made. Events, not timing: the script waits for the program to say it
# stopped, and the program waits for the script.
PAUSE_LIB=$B/tests/libtamro_pause_at.so
[ -f "$PAUSE_LIB" ] || {
    echo "FAIL: $PAUSE_LIB is missing"
    exit 1
}

# run_paused <event> <action> <input> <program> <args...>
#   event:  TAMRO_PAUSE_OPEN=<path tail> (before the first open of such a path)
#           or TAMRO_PAUSE_SYNC=<text> (before the first sync of a file whose
#           path holds it)
#   action: shell text run while the program is stopped
#   input:  printf %b text piped on standard input
# Sets $rc, $std_out, $std_err, $out (both) and $paused (1 when the program
# reached the event; else the action did not run).
run_paused() {
    local event=$1 action=$2 input=$3
    shift 3
    local dir line pfd
    dir=$(mktemp -d "$work/pause.XXXXXX")
    mkfifo "$dir/paused" "$dir/resume"
    # Held open for reading and writing: neither side's open ever waits on it.
    exec {pfd}<>"$dir/paused"
    (
        printf '%b' "$input" |
            env LD_PRELOAD="$PAUSE_LIB" TAMRO_PAUSE_DIR="$dir" "$event" \
                ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
                "$@" >"$dir/out" 2>"$dir/err"
        echo "ended $?" >"$dir/paused"
    ) &
    paused=0
    rc=
    # A run that never reaches the event ends all the same and says so; the
    # limit only keeps a broken run from holding the test for ever.
    while read -r -t 600 -u "$pfd" line; do
        case $line in
        paused)
            paused=1
            eval "$action"
            : >"$dir/resume"
            ;;
        ended*)
            rc=${line#ended }
            break
            ;;
        esac
    done
    wait
    exec {pfd}<&-
    [ -n "$rc" ] || rc=timeout
    std_out=$(cat "$dir/out")
    std_err=$(cat "$dir/err")
    out=$std_out$'\n'$std_err
    rm -rf "$dir"
}
