#!/usr/bin/env bash
# tamro_auth as a user runs it: generation and validation of a passphrase file
# with the passphrase on standard input, the old file kept by every failed run,
# Help and Version, refused command lines, settings from the properties file of
# the "tamro" module and the command line's precedence, and the lookup of
# tamro_sysq beside the installed program.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
AUTH=$B/tamro_auth

PW='Tr0ub4dor&3-horse'
OTHER='Correct-Battery-42'

# Runs tamro_auth in $work/$dir with standard input from $input; output in $out,
# exit code in $rc.
auth_in() {
    local dir=$1 input=$2
    shift 2
    mkdir -p "$work/$dir"
    out=$(cd "$work/$dir" && printf '%s' "$input" | "$AUTH" "$@" 2>&1)
    rc=$?
}

# --- generate, then validate with the right and a wrong passphrase -----------------------
auth_in gen "$PW
$PW
$PW
" . pass.dat noInteractive
expect_rc 0 "generate"
expect_text "Authorization / Authentication File Creation Utility" "generate banner"
expect_text "Generating Authentication / Authorization File..." "generate"
expect_text "Validating Authentication / Authorization File..." "generate"
expect_text "Validation succeeded." "generate"
# The really-random seeding ran tamro_sysq, found beside tamro_auth; its output
# reached the log.
grep -qF 'Wrote system info [System_State_Info]' "$work/gen/tamro_auth.log" ||
    fail "generate: tamro_sysq did not run"
f=$work/gen/pass.dat
[ -f "$f" ] || fail "generate: no passphrase file"
[ "$(stat -c %a "$f")" = 600 ] || fail "generate: file mode $(stat -c %a "$f")"
head -2 "$f" | tail -1 | grep -qx '# pass.dat' || fail "generate: header does not name the file"
[ "$(stat -c %a "$work/gen/tamro_auth.log")" = 600 ] || fail "generate: log mode"
grep -q 'Validation succeeded.' "$work/gen/tamro_auth.log" || fail "generate: log lacks the result"
grep -qF -- "$PW" "$work/gen/tamro_auth.log" "$f" && fail "generate: passphrase in the log or file"
lack_text "$PW" "generate: passphrase on the console"
# Nothing but the file and its log remains: the query program ran and kept its
# log in the seeding's private directory.
[ "$(ls -A "$work/gen" | tr '\n' ' ')" = "pass.dat tamro_auth.log " ] ||
    fail "generate: stray files $(ls -A "$work/gen")"
cp "$f" "$work/pass.orig"

auth_in gen "$PW
" . pass.dat noInteractive JustValidate
expect_rc 0 "right passphrase"
expect_text "Validation succeeded." "right passphrase"
lack_text "Generating" "JustValidate generates nothing"

auth_in gen "$OTHER
" . pass.dat noInteractive JustValidate
expect_rc 1 "wrong passphrase"
expect_text "tamro_auth(): Authentication / Authorization data file failed validation" "wrong passphrase"
lack_text "Validation succeeded." "wrong passphrase"
cmp -s "$f" "$work/pass.orig" || fail "wrong passphrase: file changed"

# Validation input with a CRLF line end is the same passphrase.
auth_in gen "$PW"$'\r\n' . pass.dat noInteractive JustValidate
expect_rc 0 "CRLF passphrase line"

# --- a failed or aborted generation keeps the old file -------------------------------------
for input in "$OTHER
$PW
" "$OTHER
" "" "short
short
"; do
    auth_in gen "$input" . pass.dat noInteractive
    expect_rc 1 "failed regeneration ($(head -c 5 <<<"$input" | tr '\n' ' '))"
    cmp -s "$f" "$work/pass.orig" || fail "failed regeneration: old file changed"
    [ "$(ls -A "$work/gen" | tr '\n' ' ')" = "pass.dat tamro_auth.log " ] ||
        fail "failed regeneration: stray files $(ls -A "$work/gen")"
done
auth_in gen "$PW
$PW
$PW
" . pass.dat noInteractive JustValidate
expect_rc 0 "old passphrase still opens the kept file"

# A successful regeneration replaces it: the new passphrase opens it, the old does not.
auth_in gen "$OTHER
$OTHER
$OTHER
" . pass.dat noInteractive
expect_rc 0 "regeneration"
cmp -s "$f" "$work/pass.orig" && fail "regeneration: file unchanged"
[ "$(stat -c %a "$f")" = 600 ] || fail "regeneration: file mode"
auth_in gen "$PW
" . pass.dat noInteractive JustValidate
expect_rc 1 "old passphrase after regeneration"
auth_in gen "$OTHER
" . pass.dat noInteractive JustValidate
expect_rc 0 "new passphrase after regeneration"

# A system-query program that fails stops generation before the file is touched.
cp "$f" "$work/pass.second"
auth_in gen "$PW
$PW
$PW
" . pass.dat noInteractive SystemQueryProgram=/bin/false
expect_rc 1 "failing system query program"
expect_text "tamro_auth(): Failed generating auth data file" "failing system query program"
cmp -s "$f" "$work/pass.second" || fail "failing system query program: file changed"

# Validating a file that is not there fails.
auth_in missing "$PW
" . nothing.dat noInteractive JustValidate
expect_rc 1 "validating a missing file"

# Interactive (the default) needs a terminal.
mkdir -p "$work/notty"
out=$(cd "$work/notty" && setsid -w "$AUTH" . pass.dat </dev/null 2>&1)
rc=$?
expect_rc 1 "interactive without a terminal"
expect_text "[interactive]" "interactive without a terminal"
[ -f "$work/notty/pass.dat" ] && fail "interactive without a terminal: file written"

# --- a file name with directories of its own ----------------------------------------------
# The name is joined onto the directory, and the new file is made in the
# directory that really holds the target: a name with a directory part works,
# and a mistyped validation entry changes no file at all, the target nor any
# other. (The name's own directory part is also checked from the current
# directory, hence ./sub.) A failed validation says what became of the target.
N=$work/nest
mkdir -p "$N/d/sub" "$N/sub"
cp "$work/pass.orig" "$N/d/auth.txt"
cp "$work/pass.orig" "$N/auth.txt"
# Every file but the logs, with its checksum.
snapshot() {
    (cd "$N" && find . -type f ! -name '*.log' -exec sha256sum {} + | sort)
}
# name | the target, from $N | what a failed validation says
name_cases=(
    "sub/pf.txt|d/sub/pf.txt|no file \"d/sub/pf.txt\" was written."
    "../auth.txt|auth.txt|the existing file \"d/../auth.txt\" was left unchanged."
)
for case in "${name_cases[@]}"; do
    IFS='|' read -r name target note <<<"$case"
    before=$(snapshot)
    out=$(cd "$N" && printf '%s\n%s\n' "$OTHER" "$PW" | "$AUTH" d "$name" noInteractive 2>&1)
    rc=$?
    expect_rc 1 "$name, mistyped validation entry"
    expect_text "tamro_auth(): Authentication / Authorization data file failed validation" "$name, mistyped validation entry"
    expect_text "The new authorization / authentication file was discarded; $note" "$name, mistyped validation entry"
    [ "$(snapshot)" = "$before" ] || fail "$name, mistyped validation entry: files changed"

    out=$(cd "$N" && printf '%s\n%s\n' "$OTHER" "$OTHER" | "$AUTH" d "$name" noInteractive 2>&1)
    rc=$?
    expect_rc 0 "$name"
    expect_text "Successfully generated authorization / authentication file \"$name\"." "$name"
    lack_text "discarded" "$name"
    head -2 "$N/$target" | tail -1 | grep -qxF "# $name" || fail "$name: header does not name the file"
    [ "$(stat -c %a "$N/$target")" = 600 ] || fail "$name: file mode"
    out=$(cd "$N" && printf '%s\n' "$OTHER" | "$AUTH" d "$name" noInteractive JustValidate 2>&1)
    rc=$?
    expect_rc 0 "$name: the new passphrase opens it"
    cmp -s "$N/d/auth.txt" "$work/pass.orig" || fail "$name: d/auth.txt changed"
    left=$(cd "$N" && find . -name '.tamro_auth_*' -o -name '*.tmp*' -o -name 'sysq*' -o -name 'oscmd*')
    [ -z "$left" ] || fail "$name: left $left"
done

# --- an interrupted generation leaves nothing behind ------------------------------------------
# SIGINT or SIGTERM while tamro_auth waits for the validation entry (the new
# file complete in its private directory), or while the really-random seeding
# runs the system-query program (a stand-in that writes one result file and
# waits): the run ends by the signal, the old file is as it was, and the
# private directories, the result file and the command's capture file are gone.
S=$work/sig
mkdir -p "$S"
cp "$work/pass.orig" "$S/pass.dat"
cat >"$S/slow_sysq" <<EOF
#!/bin/sh
out=
for a; do case \$a in OutputDirectory=*) out=\${a#OutputDirectory=} ;; esac; done
[ -n "\$out" ] || exit 9
printf '==CPUinfo\n\nKernelRandom=00\n' >"\$out/System_State_Info.txt"
echo \$\$ >"$S/query.pid"
exec sleep 60
EOF
chmod 755 "$S/slow_sysq"
# stage | what exists there
sig_stages=(
    "validation|.tamro_auth_*/pass.dat"
    "seeding|.tamro_auth_*/pass.dat.tmp* sysq*/System_State_Info.txt oscmd*.log"
)
for sig in INT TERM; do
    for stage_case in "${sig_stages[@]}"; do
        IFS='|' read -r stage present <<<"$stage_case"
        what="SIG$sig during $stage"
        rm -f "$S/fifo" "$S/query.pid"
        mkfifo "$S/fifo"
        query=()
        [ "$stage" = seeding ] && query=(SystemQueryProgram="$S/slow_sysq")
        # A background job of a script ignores SIGINT unless told otherwise.
        (cd "$S" && exec env --default-signal=INT,TERM "$AUTH" . pass.dat noInteractive "${query[@]}" \
            <"$S/fifo" >"$S/out.txt" 2>&1) &
        pid=$!
        exec 3>"$S/fifo"
        printf '%s\n' "$PW" >&3
        reached=no
        for _ in $(seq 1 400); do
            # shellcheck disable=SC2086 # the patterns are meant to expand
            if (cd "$S" && ls -d $present) >/dev/null 2>&1 &&
                { [ "$stage" != seeding ] || [ -s "$S/query.pid" ]; }; then
                reached=yes
                break
            fi
            sleep 0.05
        done
        [ "$reached" = yes ] || fail "$what: not reached: $(cat "$S/out.txt")"
        kill -s "$sig" "$pid"
        wait "$pid"
        rc=$?
        exec 3>&-
        [ -s "$S/query.pid" ] && kill "$(cat "$S/query.pid")" 2>/dev/null
        expect_rc $((128 + $(kill -l "$sig"))) "$what"
        cmp -s "$S/pass.dat" "$work/pass.orig" || fail "$what: old file changed"
        left=$(ls -A "$S" | grep -vx -e pass.dat -e fifo -e out.txt -e slow_sysq -e query.pid \
            -e tamro_auth.log)
        [ -z "$left" ] || fail "$what: left $left"
    done
done

# --- Help, Version, the brief usage of refused command lines ------------------------------
auth_in help "" Help
expect_rc 0 "Help"
expect_text "This program generates an authorization / authentication data file." "Help"
expect_text 'Argument "AuthFileDirectory" ; Required on command line' "Help"
expect_text "Validate an existing Auth file if TRUE." "Help"
expect_text "Defaults to <current_working_directory>/config_tamro." "Help"
expect_text "Normally defaults to tamro_sysq." "Help"
expect_text "tamro_auth usage is:" "Help brief usage"
[ -z "$(ls -A "$work/help")" ] || fail "Help: files written: $(ls -A "$work/help")"

auth_in version "" Version
expect_rc 0 "Version"
expect_text "  Version 1.0" "Version"
lack_text "usage is:" "Version"
[ -z "$(ls -A "$work/version")" ] || fail "Version: files written"

auth_in noargs ""
expect_rc 1 "no arguments"
expect_text 'Mandatory argument "AuthFileDirectory" has no value' "no arguments"
expect_text "tamro_auth usage is:" "no arguments brief usage"
[ -z "$(ls -A "$work/noargs")" ] || fail "no arguments: files written"

# An unrecognized argument is reported and the run goes on.
auth_in unknown "$PW
$PW
" . pass.dat noInteractive Foo=1
expect_rc 0 "unknown argument"
expect_text 'argv[4]; Argument not recognized' "unknown argument"
expect_text "Validation succeeded." "unknown argument"

# --- settings: properties file of the "tamro" module, then the command line ----------------
P=$work/props
mkdir -p "$P/config_tamro" "$P/logs" "$P/data"
cp "$work/pass.orig" "$P/data/pass.dat"
cat >"$P/config_tamro/tamro.properties" <<EOF
# settings shared with tamro
OneTimePadAlgorithm=PadKeyspace
LogDirectory=<CFG>/../logs
LogFile=auth-from-file.log
Interactive=False
JustValidate=True
EOF
chmod 600 "$P/config_tamro/tamro.properties"
out=$(cd "$P" && printf '%s\n' "$PW" | "$AUTH" data pass.dat ShowArgValues 2>&1)
rc=$?
expect_rc 0 "settings from the properties file"
lack_text "Generating" "JustValidate from the properties file"
[ -f "$P/logs/auth-from-file.log" ] || fail "properties file: log not where the file says"
[ -f "$P/tamro_auth.log" ] && fail "properties file: default log written"
expect_text "[VyDyFnLn] Argument \"ConfigurationDirectory\"=\"$P/config_tamro\"" "ShowArgValues config directory"
expect_text '[VyDnFnLy] Argument "AuthFileDirectory"="data"' "ShowArgValues command line"
expect_text "[VyDnFyLn] Argument \"LogDirectory\"=\"$P/config_tamro/../logs\"" "ShowArgValues <CFG>"
expect_text '[VyDnFyLn] Argument "Interactive"="False" (boolean: FALSE)' "ShowArgValues properties boolean"
expect_text '[VyDyFnLn] Argument "SystemQueryProgram"="tamro_sysq"' "ShowArgValues default"
expect_text '[VnDnFnLn] Argument "DebugContext" has no value' "ShowArgValues no value"

# The command line wins over the file.
out=$(cd "$P" && printf '%s\n' "$PW" | "$AUTH" data pass.dat LogFile=cmd.log 2>&1)
rc=$?
expect_rc 0 "command line over the properties file"
[ -f "$P/logs/cmd.log" ] || fail "command line over the properties file: log name"
out=$(cd "$P" && setsid -w "$AUTH" data pass.dat Interactive </dev/null 2>&1)
rc=$?
expect_rc 1 "Interactive on the command line over False in the file"
expect_text "[interactive]" "Interactive on the command line over False in the file"

# A configuration directory named on the command line must hold the file.
mkdir -p "$P/other"
out=$(cd "$P" && printf '%s\n' "$PW" | "$AUTH" data pass.dat ConfigurationDirectory="$P/other" 2>&1)
rc=$?
expect_rc 1 "named configuration directory without a properties file"
expect_text "Config file does not exist." "named configuration directory without a properties file"
cp "$P/config_tamro/tamro.properties" "$P/other/"
sed -i 's/auth-from-file/auth-other/' "$P/other/tamro.properties"
out=$(cd "$P" && printf '%s\n' "$PW" | "$AUTH" data pass.dat ConfigurationDirectory="$P/other" 2>&1)
rc=$?
expect_rc 0 "named configuration directory"
[ -f "$P/logs/auth-other.log" ] || fail "named configuration directory: its settings not used"

# A properties file others may change is refused (it names programs the suite runs).
chmod 666 "$P/config_tamro/tamro.properties"
out=$(cd "$P" && printf '%s\n' "$PW" | "$AUTH" data pass.dat 2>&1)
rc=$?
expect_rc 1 "properties file writable by others"
chmod 600 "$P/config_tamro/tamro.properties"

# Settings the table forbids in the file fail the command line.
printf 'ConfigurationDirectory=/tmp\n' >>"$P/config_tamro/tamro.properties"
out=$(cd "$P" && printf '%s\n' "$PW" | "$AUTH" data pass.dat 2>&1)
rc=$?
expect_rc 1 "configuration directory in the properties file"
expect_text 'Argument "ConfigurationDirectory" not allowed in config file.' "configuration directory in the properties file"

# --- installed side by side, tamro_sysq is found beside tamro_auth -------------------------
if cmake --install "$B" --prefix "$work/inst" >/dev/null 2>&1; then
    I=$work/inst/bin
    [ -x "$I/tamro_auth" ] && [ -x "$I/tamro_sysq" ] || fail "install: programs missing: $(ls "$I")"
    mkdir -p "$work/installed"
    out=$(cd "$work/installed" && printf '%s\n%s\n%s\n' "$PW" "$PW" "$PW" |
        env PATH=/usr/bin:/bin "$I/tamro_auth" . pass.dat noInteractive 2>&1)
    rc=$?
    expect_rc 0 "installed generation"
    # Without tamro_sysq beside it (and none on PATH), generation cannot seed.
    rm "$I/tamro_sysq"
    out=$(cd "$work/installed" && printf '%s\n%s\n%s\n' "$PW" "$PW" "$PW" |
        env PATH=/usr/bin:/bin "$I/tamro_auth" . again.dat noInteractive 2>&1)
    rc=$?
    expect_rc 1 "installed generation without tamro_sysq"
    [ -f "$work/installed/again.dat" ] && fail "installed generation without tamro_sysq: file written"
else
    fail "cmake --install failed"
fi

# --- a passphrase typed at a terminal is hidden ------------------------------------------
if python3 -c 'import pty' 2>/dev/null; then
    mkdir -p "$work/tty"
    tty_out=$(cd "$work/tty" && python3 - "$AUTH" "$PW" <<'EOF'
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], ".", "pass.dat"])
# Every passphrase prompt is answered as soon as it waits for input.
seen = b""
answered = 0
deadline = time.time() + 60
while time.time() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.5)
    if not ready:
        continue
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    if seen.endswith(b": ") and seen.count(b"assphrase") > answered:
        os.write(fd, sys.argv[2].encode() + b"\r")
        answered += 1
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode("latin-1"))
sys.stdout.write("\nEXIT=%d\n" % os.waitstatus_to_exitcode(status))
EOF
)
    grep -q 'EXIT=0' <<<"$tty_out" || fail "terminal entry: run failed: $tty_out"
    grep -qF -- "$PW" <<<"$tty_out" && fail "terminal entry: passphrase echoed"
    grep -q '\*\*\*\*\*\*\*\*' <<<"$tty_out" || fail "terminal entry: no stars shown"
    grep -qF -- "$PW" "$work/tty/tamro_auth.log" && fail "terminal entry: passphrase in the log"
fi

finish "tamro_auth"
