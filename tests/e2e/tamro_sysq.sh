#!/usr/bin/env bash
# tamro_sysq as a user (and the really-random seeding) runs it: query lists,
# result files, log, Help and Version, refused command lines, the guard entry,
# and the process settings every program takes at start-up.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
SYSQ=$B/tamro_sysq

# Runs the program in a fresh current directory $work/<name>; output in $out,
# exit code in $rc.
run_in() {
    local name=$1
    shift
    rm -rf "${work:?}/$name"
    mkdir -p "$work/$name"
    out=$(cd "$work/$name" && "$SYSQ" "$@" </dev/null 2>&1)
    rc=$?
}

mode_of() {
    stat -c %a "$1"
}

# --- the two queries of the really-random seeding --------------------------------
mkdir -p "$work/q/D"
out=$(cd "$work/q" && "$SYSQ" System_ID_Info_Long,System_State_Info "$work/q/D" </dev/null)
rc=$?
expect_rc 0 "two queries"
[ "$(ls -A "$work/q/D" | tr '\n' ' ')" = "System_ID_Info_Long.txt System_State_Info.txt " ] ||
    fail "two queries: output directory holds $(ls -A "$work/q/D")"
for f in System_ID_Info_Long System_State_Info; do
    [ "$(mode_of "$work/q/D/$f.txt")" = 600 ] || fail "two queries: $f.txt mode $(mode_of "$work/q/D/$f.txt")"
    grep -q '^==' "$work/q/D/$f.txt" || fail "two queries: $f.txt holds no category"
done
grep -q '=[0-9A-F]\{128\}$' "$work/q/D/System_State_Info.txt" ||
    fail "two queries: the state file lacks the 64 random bytes in hex"
lines=$(grep '^Wrote system info' <<<"$out")
expected='Wrote system info [System_ID_Info_Long] to file "System_ID_Info_Long.txt".
Wrote system info [System_State_Info] to file "System_State_Info.txt".'
[ "$lines" = "$expected" ] || fail "two queries: lines were: $lines"
expect_text "System Info Query Utility" "two queries banner"
# The log is the base name with ".log" in the current directory, private, and
# holds what the console showed.
[ -f "$work/q/tamro_sysq.log" ] || fail "two queries: no log in the current directory"
[ "$(mode_of "$work/q/tamro_sysq.log")" = 600 ] || fail "two queries: log mode"
[ "$(grep -c '^Wrote system info' "$work/q/tamro_sysq.log")" = 2 ] || fail "two queries: log lines"
[ "$(ls -A "$work/q" | tr '\n' ' ')" = "D tamro_sysq.log " ] || fail "two queries: stray files $(ls -A "$work/q")"

# Queries run in the fixed order whatever the list's order.
mkdir -p "$work/r/D"
out=$(cd "$work/r" && "$SYSQ" System_State_Info,System_ID_Info_Long "$work/r/D" </dev/null)
rc=$?
expect_rc 0 "reversed list"
[ "$(grep '^Wrote system info' <<<"$out" | head -1)" = 'Wrote system info [System_ID_Info_Long] to file "System_ID_Info_Long.txt".' ] ||
    fail "reversed list: long query not first"

# "all" in any case names all three; named syntax in any order and case.
mkdir -p "$work/a/D"
out=$(cd "$work/a" && "$SYSQ" outputdirectory="$work/a/D" QUERYIDLIST=All </dev/null)
rc=$?
expect_rc 0 "all queries"
[ "$(ls -A "$work/a/D" | wc -l)" = 3 ] || fail "all queries: $(ls -A "$work/a/D")"
[ -f "$work/a/D/System_ID_Info_Short.txt" ] || fail "all queries: no short file"

# The log is overwritten by every run.
out=$(cd "$work/a" && "$SYSQ" System_ID_Info_Short "$work/a/D" </dev/null)
grep -q 'System_ID_Info_Long' "$work/a/tamro_sysq.log" && fail "log overwrite: old run's lines kept"
grep -q 'Wrote system info \[System_ID_Info_Short\]' "$work/a/tamro_sysq.log" || fail "log overwrite: new line missing"

# --- refused command lines -----------------------------------------------------------
for list in "Bogus" "System_State_Info,Bogus" "system_state_info" "System_State_Info,,System_ID_Info_Long" ""; do
    run_in refused "QueryIDlist=$list" "$work/refused"
    expect_rc 1 "query list '$list'"
    expect_text "tamro_sysq usage is:" "query list '$list' brief usage"
    expect_text "tamro_sysq(): Failed when reading and validating command line arguments" "query list '$list'"
    [ -z "$(ls -A "$work/refused")" ] || fail "query list '$list': files written: $(ls -A "$work/refused")"
done

run_in missing
expect_rc 1 "no arguments"
expect_text 'Mandatory argument "QueryIDlist" has no value' "no arguments"
expect_text "tamro_sysq usage is:" "no arguments brief usage"

run_in missing_dir all "$work/does-not-exist"
expect_rc 1 "missing output directory"

# An unrecognized argument is reported and the queries still run.
mkdir -p "$work/unknown_out"
run_in unknown System_ID_Info_Short "$work/unknown_out" Foo=1
expect_rc 0 "unknown argument"
expect_text 'argv[3]; Argument not recognized' "unknown argument"
expect_text 'Argument text is: "Foo=1"' "unknown argument"
[ -f "$work/unknown_out/System_ID_Info_Short.txt" ] || fail "unknown argument: query did not run"
rm -f "$work/unknown_out"/*

# Booleans take no value on the command line.
run_in boolvalue all "$work/unknown_out" Interactive=False
expect_rc 1 "boolean with a value"
expect_text "explicit value not allowed for boolean argument" "boolean with a value"

# --- Help, Version, ShowArgValues --------------------------------------------------
run_in help Help LogFile=never.log
expect_rc 0 "Help"
expect_text "This program writes requested system information to an output file." "Help description"
expect_text 'Argument "QueryIDlist" ; Required on command line' "Help full usage"
expect_text "{System_ID_Info_Long|System_State_Info|System_ID_Info_Short}" "Help value list"
expect_text "Prompt for checksum guard info if TRUE." "Help Interactive"
# ComputeChecksums says what it does: it reads the guard and writes no files.
grep -m1 -A4 -F 'Syntax: ComputeChecksums or noComputeChecksums' <<<"$out" | tail -3 >"$work/help_checksums.txt"
printf '%s\n' "Toggles reading checksum guard info (hex digits, two for each byte)" \
    "before the queries run. The guard info is checked and not used further:" \
    "no checksum files are written." | cmp -s - "$work/help_checksums.txt" ||
    fail "Help ComputeChecksums: $(cat "$work/help_checksums.txt")"
lack_text "generating a checksum file" "Help ComputeChecksums"
expect_text "tamro_sysq usage is:" "Help brief usage"
[ -z "$(ls -A "$work/help")" ] || fail "Help: files written: $(ls -A "$work/help")"

run_in version Version
expect_rc 0 "Version"
expect_text "System Info Query Utility" "Version"
expect_text "  Version 1.0" "Version"
grep -qF "usage is:" <<<"$out" && fail "Version: usage shown"
[ -z "$(ls -A "$work/version")" ] || fail "Version: files written"

mkdir -p "$work/show_out"
run_in show all "$work/show_out" LogFile=mine.log noInteractive ShowArgValues
expect_rc 0 "ShowArgValues"
expect_text 'Argument Values are:' "ShowArgValues"
expect_text '[VyDnFnLy] Argument "QueryIDlist"="System_ID_Info_Long,System_State_Info,System_ID_Info_Short"' "ShowArgValues expanded all"
expect_text "[VyDyFnLn] Argument \"LogDirectory\"=\"$work/show\"" "ShowArgValues default"
expect_text '[VyDnFnLy] Argument "LogFile"="mine.log"' "ShowArgValues command line"
expect_text '[VnDnFnLn] Argument "DebugContext" has no value' "ShowArgValues no value"
expect_text '[VyDyFnLn] Argument "ComputeChecksums"="False" (boolean: FALSE)' "ShowArgValues boolean default"
expect_text '[VyDnFnLy] Argument "Interactive"="False" (boolean: FALSE)' "ShowArgValues negative boolean"
[ -f "$work/show/mine.log" ] || fail "ShowArgValues: LogFile not applied"
[ -f "$work/show/tamro_sysq.log" ] && fail "ShowArgValues: default log written too"

# A repeated setting: the last one on the command line wins.
run_in repeat all "$work/show_out" LogFile=first.log LogFile=second.log
expect_rc 0 "repeated setting"
[ -f "$work/repeat/second.log" ] && [ ! -f "$work/repeat/first.log" ] || fail "repeated setting: $(ls "$work/repeat")"

# --- guard data for the checksum files ------------------------------------------------
mkdir -p "$work/guard/D"
out=$(cd "$work/guard" && printf 'C0FFEE42\n' | "$SYSQ" all "$work/guard/D" ComputeChecksums noInteractive 2>&1)
rc=$?
expect_rc 0 "guard on standard input"
grep -q C0FFEE42 <<<"$out" && fail "guard shown on the console"
grep -q C0FFEE42 "$work/guard/tamro_sysq.log" && fail "guard written to the log"
[ "$(ls -A "$work/guard/D" | wc -l)" = 3 ] || fail "guard: queries did not run"
# No checksum files are written for the results.
[ "$(ls -A "$work/guard" | tr '\n' ' ')" = "D tamro_sysq.log " ] || fail "guard: stray files $(ls -A "$work/guard")"

# Guard data that are not hex digits for whole bytes are refused with the
# reason, before any query runs; the refused text is never shown.
# label | input | exit code | text in the output
while IFS='|' read -r label input code expect; do
    rm -rf "$work/guard/D"
    mkdir -p "$work/guard/D"
    out=$(cd "$work/guard" && printf '%b' "$input" | "$SYSQ" all "$work/guard/D" ComputeChecksums noInteractive 2>&1)
    rc=$?
    expect_rc "$code" "guard: $label"
    expect_text "$expect" "guard: $label"
    if [ "$code" = 1 ]; then
        [ -z "$(ls -A "$work/guard/D")" ] || fail "guard: $label: queries ran"
        grep -qF "$expect" "$work/guard/tamro_sysq.log" || fail "guard: $label: reason not in the log"
        lack_text "xyz" "guard: $label"
    else
        [ "$(ls -A "$work/guard/D" | wc -l)" = 3 ] || fail "guard: $label: queries did not run"
    fi
done <<'EOF2'
not hex digits|xyz\n|1|tamro_sysq(): The checksum file guard data must be hex digits (0-9, A-F): character 1 of 3 is not one
a blank among hex digits|C0 FFEE\n|1|tamro_sysq(): The checksum file guard data must be hex digits (0-9, A-F): character 3 of 7 is not one
hex digits, then not|C0FFEExyz\n|1|character 7 of 9 is not one
an empty line|\n|1|tamro_sysq(): The checksum file guard data are empty: they must be given as hex digits
no line at all||1|tamro_sysq(): The input ended before the checksum file guard data: they must be given as hex digits
an odd number of hex digits|C0FFEE4\n|1|tamro_sysq(): The checksum file guard data hold an odd number of hex digits (7): two digits give each byte
upper-case hex digits|C0FFEE42\n|0|Wrote system info [System_ID_Info_Short]
lower-case hex digits, CRLF line end|c0ffee42\r\n|0|Wrote system info [System_ID_Info_Short]
EOF2

long=$(head -c 2049 /dev/zero | tr '\0' 'A')
out=$(cd "$work/guard" && printf '%s\n' "$long" | "$SYSQ" all "$work/guard/D" ComputeChecksums noInteractive 2>&1)
rc=$?
expect_rc 1 "guard over 2048 bytes"
expect_text "tamro_sysq(): Failed trying to get checksum files guard data from user" "long guard"

# Interactive without a terminal: the console cannot be read.
out=$(cd "$work/guard" && setsid -w "$SYSQ" all "$work/guard/D" ComputeChecksums </dev/null 2>&1)
rc=$?
expect_rc 1 "interactive guard without a terminal"
expect_text "[interactive]" "interactive guard without a terminal"

# At a terminal the guard is hidden behind "*" and never reaches the log.
if python3 -c 'import pty' 2>/dev/null; then
    mkdir -p "$work/tty/D"
    tty_out=$(cd "$work/tty" && python3 - "$SYSQ" "$work/tty/D" <<'EOF'
import os, pty, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "all", sys.argv[2], "ComputeChecksums"])
seen = b""
deadline = time.time() + 20
while b"hex digits: " not in seen and time.time() < deadline:
    seen += os.read(fd, 4096)
os.write(fd, b"BEEF1234\r")
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode("latin-1"))
sys.stdout.write("\nEXIT=%d\n" % os.waitstatus_to_exitcode(status))
EOF
)
    grep -q 'EXIT=0' <<<"$tty_out" || fail "guard at a terminal: run failed: $tty_out"
    grep -q 'BEEF1234' <<<"$tty_out" && fail "guard at a terminal: echoed"
    grep -q '\*\*\*\*\*\*\*\*' <<<"$tty_out" || fail "guard at a terminal: no stars shown"
    grep -q 'BEEF1234' "$work/tty/tamro_sysq.log" && fail "guard at a terminal: in the log"
fi

# --- process settings taken at start-up --------------------------------------------------
# The program waits for the guard on a FIFO while its limits and signal
# dispositions are read from /proc.
mkdir -p "$work/proc/D"
mkfifo "$work/proc/in"
(cd "$work/proc" && ulimit -c unlimited 2>/dev/null; exec "$SYSQ" all "$work/proc/D" ComputeChecksums noInteractive <"$work/proc/in" >/dev/null) &
pid=$!
exec 3>"$work/proc/in"
core_off=no
for _ in $(seq 1 100); do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$SYSQ" ] &&
        grep -Eq '^Max core file size +0 +0 ' "/proc/$pid/limits" 2>/dev/null; then
        core_off=yes
        break
    fi
    sleep 0.05
done
[ "$core_off" = yes ] || fail "core files not switched off (soft and hard limit 0)"
sigign=$(awk '/^SigIgn:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
# SIGPIPE is signal 13: bit 12 of the mask.
[ -n "$sigign" ] && (((16#$sigign >> 12) & 1)) || fail "SIGPIPE not ignored (SigIgn=$sigign)"
echo C0FFEE42 >&3
exec 3>&-
wait "$pid" || fail "process settings run failed"

# Output into a pipe nobody reads is a write error: exit code 1, no death by signal.
status=$(python3 - "$SYSQ" <<'EOF'
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
p = subprocess.run([sys.argv[1], "Version"], stdout=w, stderr=subprocess.DEVNULL)
print(p.returncode)
EOF
)
[ "$status" = 1 ] || fail "closed output pipe: exit status $status, expected 1"

# --- the program's base name comes from argv[0] --------------------------------------
mkdir -p "$work/argv0/D"
out=$(cd "$work/argv0" && python3 - "$SYSQ" "$work/argv0/D" <<'EOF'
import subprocess, sys
p = subprocess.run(["", "System_ID_Info_Short", sys.argv[2]], executable=sys.argv[1],
                   stdin=subprocess.DEVNULL, capture_output=True, text=True)
sys.stdout.write(p.stdout)
print("EXIT=%d" % p.returncode)
EOF
)
grep -q 'EXIT=0' <<<"$out" || fail "empty argv[0]: $out"
[ -f "$work/argv0/tamro_sysq.log" ] || fail "empty argv[0]: log not named after the program"

ln -s "$SYSQ" "$work/argv0/renamed_query.bin"
out=$(cd "$work/argv0" && ./renamed_query.bin Version)
rc=$?
expect_rc 0 "renamed program"
out=$(cd "$work/argv0" && ./renamed_query.bin Foo 2>&1)
expect_text "renamed_query(): Failed when reading and validating command line arguments" "renamed program prefix"
expect_text "renamed_query usage is:" "renamed program usage"

# --- an output directory the user may not write to --------------------------------------
# As an unprivileged user (the owner too may not write there), running a copy
# of the program in a directory it can reach.
use_unprivileged_user
stage_for_user tamro_sysq
mkdir -p "$user_area/ro/D"
chmod 555 "$user_area/ro/D"
chmod 777 "$user_area/ro"
out=$(cd "$user_area/ro" && "${as_user[@]}" "$ubin/tamro_sysq" all "$user_area/ro/D" </dev/null 2>&1)
rc=$?
expect_rc 1 "unwritable output directory"
[ -z "$(ls -A "$user_area/ro/D")" ] || fail "unwritable output directory: files written"

# --- a result file whose writing failed is removed -------------------------------------
# No file may grow past 0 bytes (as on a full disk; SIGXFSZ ignored, so a write
# fails with EFBIG): the query fails and leaves no empty or partial result.
for query in System_ID_Info_Long System_State_Info System_ID_Info_Short; do
    rm -rf "$work/full"
    mkdir -p "$work/full/D"
    out=$(cd "$work/full" && (ulimit -f 0 && trap '' XFSZ && exec "$SYSQ" "$query" "$work/full/D") </dev/null 2>&1)
    rc=$?
    expect_rc 1 "write failure in $query"
    expect_text "irrg_run_sys_query(): Error writing system info to file \"$work/full/D/$query.txt\"" "write failure in $query"
    expect_text "tamro_sysq(): Failed writing requested system info to file" "write failure in $query"
    [ -z "$(ls -A "$work/full/D")" ] || fail "write failure in $query: left $(ls -A "$work/full/D")"
done

# --- the really-random seeding with a log directory whose path holds '=' -----------------
# The seeding starts tamro_sysq with its query list and its private output
# directory (inside the log directory); tamro_sysq takes every word with a '='
# for a setting, so both go in the named form. Each program that seeds runs
# with such a log directory: tamro from TEMP, the utilities from LogDirectory.
E=$work/eq
L=$E/log=dir
mkdir -p "$E/bin" "$L" "$E/master" "$E/derived" "$E/keys"
printf '#!/bin/sh\nexit 0\n' >"$E/bin/gpg"
chmod 755 "$E/bin/gpg"
head -c 3000 /dev/urandom >"$E/keys/k.bin"
head -c 5000 /dev/urandom >"$E/plain.bin"
EQ_PW='Eq-Sign#Pass1'
# program | input lines | arguments | its log in $L
eq_cases=(
    "tamro|$EQ_PW\n\n|Encrypt plain.bin plain.enc|tamro.txt"
    "tamro_auth|$EQ_PW\n$EQ_PW\n|. pass.dat LogDirectory=$L|tamro_auth.log"
    "tamro_indir|$EQ_PW\n$EQ_PW\nkf\nkf\n$E/keys/k.bin\n$E/keys/k.bin\n\nData#Pass22\nData#Pass22\nRecov#Pass33\nRecov#Pass33\n|master derived LogDirectory=$L|tamro_indir.log"
)
for case in "${eq_cases[@]}"; do
    IFS='|' read -r program input arguments log <<<"$case"
    # shellcheck disable=SC2086 # the arguments are words without blanks
    out=$(cd "$E" && printf '%b' "$input" |
        env PATH="$E/bin:$PATH" TEMP="$L" "$B/$program" $arguments noInteractive 2>&1)
    rc=$?
    expect_rc 0 "$program with '=' in the log directory"
    lack_text "Got unsuccessfull error code" "$program with '=' in the log directory"
    grep -qF 'Wrote system info [System_State_Info]' "$L/$log" ||
        fail "$program with '=' in the log directory: tamro_sysq did not run"
    [ "$(ls -A "$L" | grep -v '\.\(log\|txt\)$')" = "" ] ||
        fail "$program with '=' in the log directory: left $(ls -A "$L")"
done

finish "tamro_sysq"
