#!/usr/bin/env bash
# The main program as a user runs it, short of encrypting: Help and Version,
# refused command lines with the brief usage, the value display, the
# properties file and the command line's precedence, the log's place, the
# GnuPG check at start-up, the process settings taken first, the program's
# name from argv[0], and the programs installed side by side.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
TAMRO=$B/tamro

# A GnuPG stand-in that passes the version check and records how it was
# started: its arguments one per line, its parent's name, and the parent's
# core-file limit and ignored signals.
stubs=$work/stubs
mkdir -p "$stubs"
cat >"$stubs/gpg" <<'EOF'
#!/bin/sh
rec=${GPG_RECORD:-/dev/null}
{
    for a in "$@"; do echo "ARG:$a"; done
    echo "PARENT:$(cat /proc/$PPID/comm)"
    grep '^Max core file size' /proc/$PPID/limits
    grep '^SigIgn:' /proc/$PPID/status
} >>"$rec"
exit 0
EOF
chmod 755 "$stubs/gpg"
export PATH="$stubs:$PATH"
export TEMP=$work/temp
mkdir -p "$TEMP"

# Runs the program in a fresh current directory $work/<name> holding in.txt;
# output in $out, exit code in $rc.
run_in() {
    local name=$1
    shift
    rm -rf "${work:?}/$name"
    mkdir -p "$work/$name"
    printf 'plain text\n' >"$work/$name/in.txt"
    out=$(cd "$work/$name" && "$TAMRO" "$@" </dev/null 2>&1)
    rc=$?
}

# --- Help and Version -------------------------------------------------------------------
run_in help Help
expect_rc 0 "Help"
expect_text "Ostrel, Version 1.0" "Help"
expect_text "tamro usage is:" "Help"
expect_text "Write an encrypted version of the plain text input file to the output file." "Help"
expect_text "These arguments determine what tests to run in testing mode." "Help"
expect_text "Pad with scrambled CSPRING output" "Help"
[ "$(grep -c 'Date and Time are:' <<<"$out")" = 2 ] || fail "Help: date lines"
[ -z "$(ls -A "$TEMP")" ] || fail "Help: a log was written: $(ls -A "$TEMP")"

run_in version Version
expect_rc 0 "Version"
expect_text "Ostrel, Version 1.0" "Version"
lack_text "usage is:" "Version"

# --- refused command lines ------------------------------------------------------------------
run_in unknown Encrypt in.txt out.bin Bogus=1
expect_rc 1 "unknown argument"
expect_text "handle_command_line(): argv[4]; Argument not recognized" "unknown argument"
expect_text "tamro usage is:" "unknown argument"
expect_text "Failed processing command line [main]" "unknown argument"
lack_text "Encrypting file" "unknown argument"
[ ! -e "$work/unknown/out.bin" ] || fail "unknown argument: output written"

run_in noargs
expect_rc 1 "no arguments"
expect_text "Mandatory argument \"Action\" has no value" "no arguments"
expect_text "tamro usage is:" "no arguments"

run_in badbool Encrypt in.txt out.bin Interactive=False
expect_rc 1 "boolean with a value"
expect_text "explicit value not allowed for boolean argument" "boolean with a value"

# --- the value display, the properties file and precedence -------------------------------------
run_in show Encrypt in.txt out.bin ShowArgValues PlainTextAlgorithm=PlainAES128 noInteractive
expect_rc 1 "ShowArgValues"
expect_text '[VyDnFnLy] Argument "PlainTextAlgorithm"="PlainAES128"' "ShowArgValues"
expect_text '     [CTX] Argument "PlainTextAlgorithm"="PlainAES128 (0x00000400)"' "ShowArgValues"
expect_text '     [CTX] Argument "LogDirectory"="'"$TEMP"'"' "ShowArgValues"
expect_text '     [CTX] Argument "GpgProgramFullPathname"="gpg"' "ShowArgValues"
expect_text '     [CTX] Argument "SystemQueryProgram"="tamro_sysq"' "ShowArgValues"
expect_text '     [CTX] Argument "PipeUtilProgram"="pipe_util"' "ShowArgValues"
# The log lies in TEMP and starts with the run, after the command line.
[ -f "$TEMP/tamro.txt" ] || fail "log not in TEMP"
[ "$(stat -c %a "$TEMP/tamro.txt")" = 600 ] || fail "log mode"
head -c 30 "$TEMP/tamro.txt" | grep -q 'Date and Time are:' || fail "log does not start with the date line"
grep -q 'Argument Values are' "$TEMP/tamro.txt" && fail "log holds the command-line step"
grep -q 'Encrypting file:' "$TEMP/tamro.txt" || fail "log lacks the run"

mkdir -p "$work/prop"
run_in prop
mkdir -p "$work/prop/config_tamro" "$work/prop/logs"
cat >"$work/prop/config_tamro/tamro.properties" <<'EOF'
PlainTextAlgorithm=PlainPVS
OneTimePadAlgorithm=PadUniform
EncryptionModeFlag=Simple
Interactive=False
LogDirectory=<CFG>/../logs
LogFile=run.log
EOF
chmod 600 "$work/prop/config_tamro/tamro.properties"
out=$(cd "$work/prop" && "$TAMRO" Encrypt in.txt out.bin ShowArgValues PlainTextAlgorithm=PlainNull </dev/null 2>&1)
rc=$?
expect_rc 1 "properties file"
expect_text '[VyDnFnLy] Argument "PlainTextAlgorithm"="PlainNull"' "command line over properties"
expect_text '     [CTX] Argument "PlainTextAlgorithm"="PlainNull (0x00000000)"' "command line over properties"
expect_text '[VyDnFyLn] Argument "OneTimePadAlgorithm"="PadUniform"' "properties over default"
expect_text '     [CTX] Argument "EncryptionModeFlag"="Simple (0x00000000)"' "properties over default"
expect_text '     [CTX] Argument "Interactive"="False"' "boolean in the properties file"
expect_text '[VyDyFnLn] Argument "PlainTextReKeyFrequency"="ReKeyInner"' "default"
expect_text "     [CTX] Argument \"ConfigurationDirectory\"=\"$work/prop/config_tamro\"" "configuration directory"
[ -f "$work/prop/logs/run.log" ] || fail "properties file: log not where the file says"

# Action may not come from the properties file.
echo "Action=Decrypt" >>"$work/prop/config_tamro/tamro.properties"
out=$(cd "$work/prop" && "$TAMRO" Encrypt in.txt out.bin </dev/null 2>&1)
rc=$?
expect_rc 1 "Action in the properties file"
expect_text 'handle_config_dir_arg(): Argument "Action" not allowed in config file.' "Action in the properties file"

# A configuration directory named on the command line must hold the file.
mkdir -p "$work/emptycfg"
run_in cfg Encrypt in.txt out.bin ConfigurationDirectory="$work/emptycfg"
expect_rc 1 "configuration directory without properties file"

# --- TEMP falls back to TMPDIR, then /tmp --------------------------------------------------------
mkdir -p "$work/tmpdir"
out=$(cd "$work/show" && env -u TEMP TMPDIR="$work/tmpdir" "$TAMRO" Encrypt in.txt out.bin ShowArgValues </dev/null 2>&1)
expect_text "     [CTX] Argument \"LogDirectory\"=\"$work/tmpdir\"" "TEMP unset"
out=$(cd "$work/show" && env -u TMPDIR TEMP= "$TAMRO" Help </dev/null 2>&1)
expect_text 'LogDirectory=<directory> ; Optional ; Default: "/tmp"' "TEMP empty, TMPDIR unset"

# --- the GnuPG check at start-up -------------------------------------------------------------------
# The default program is found on PATH and started as an argument vector.
rm -f "$work/rec"
GPG_RECORD=$work/rec run_in gpgok Encrypt in.txt out.bin noInteractive
grep -q '^ARG:' "$work/rec" || fail "gpg stub not run"
[ "$(grep '^ARG:' "$work/rec")" = "ARG:--version" ] || fail "gpg argument vector: $(grep '^ARG:' "$work/rec")"
grep -qx 'PARENT:tamro' "$work/rec" || fail "gpg not started by tamro itself: $(grep PARENT "$work/rec")"
# Core files were switched off and SIGPIPE ignored before the check ran.
grep -Eq '^Max core file size +0 +0 ' "$work/rec" || fail "core files not switched off: $(grep core "$work/rec")"
sigign=$(awk '/^SigIgn:/ {print $2}' "$work/rec")
[ -n "$sigign" ] && (((16#$sigign >> 12) & 1)) || fail "SIGPIPE not ignored (SigIgn=$sigign)"

# A program path full of shell syntax is one program name: no shell runs it.
odd="$work/odd dir;touch PWNED"
mkdir -p "$odd"
cp "$stubs/gpg" "$odd/g\$(touch PWNED2)"
rm -f "$work/rec"
GPG_RECORD=$work/rec run_in gpgodd Encrypt in.txt out.bin GpgProgramFullPathname="$odd/g\$(touch PWNED2)"
[ "$(grep '^ARG:' "$work/rec" 2>/dev/null)" = "ARG:--version" ] || fail "odd gpg path: stub not run as it is"
[ ! -e "$work/gpgodd/PWNED" ] && [ ! -e "$work/gpgodd/PWNED2" ] || fail "odd gpg path: a shell ran"

# A missing or failing GnuPG fails start-up with the version check's messages.
run_in nogpg Encrypt in.txt out.bin GpgProgramFullPathname="$work/none/gpg"
expect_rc 1 "missing gpg"
expect_text "verify_gpg(): Could not start the GPG program" "missing gpg"
expect_text "No such file or directory" "missing gpg"
expect_text "set_gpg_prog(): The specfied GPG program is invalid" "missing gpg"
expect_text "External value setup function for argument \"GpgProgramFullPathname\" failed" "missing gpg"
expect_text "Failed processing command line [main]" "missing gpg"
lack_text "Encrypting file" "missing gpg"

out=$(cd "$work/nogpg" && PATH=/nonexistent "$TAMRO" Encrypt in.txt out.bin </dev/null 2>&1)
rc=$?
expect_rc 1 "gpg on no PATH"
expect_text "verify_gpg(): Could not start the GPG program" "gpg on no PATH"

printf '#!/bin/sh\nexit 2\n' >"$stubs/badgpg"
chmod 755 "$stubs/badgpg"
run_in badgpg Encrypt in.txt out.bin GpgProgramFullPathname=badgpg
expect_rc 1 "failing gpg"
expect_text "Got error code 2 when running OS command" "failing gpg"

# --- a closed output pipe is a write error ----------------------------------------------------------
status=$(python3 - "$TAMRO" <<'EOF'
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
p = subprocess.run([sys.argv[1], "Version"], stdout=w, stderr=subprocess.DEVNULL)
print(p.returncode)
EOF
)
[ "$status" = 1 ] || fail "closed output pipe: exit status $status, expected 1"

# --- the program's name comes from argv[0] -------------------------------------------------------
out=$(cd "$work/show" && python3 - "$TAMRO" <<'EOF'
import subprocess, sys
for argv in (["", "Version"], ["", "Bogus=1"]):
    p = subprocess.run(argv, executable=sys.argv[1], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True)
    sys.stdout.write(p.stdout)
    print("EXIT=%d" % p.returncode)
EOF
)
grep -q 'EXIT=0' <<<"$out" || fail "empty argv[0], Version: $out"
expect_text "tamro usage is:" "empty argv[0] usage"
ln -s "$TAMRO" "$work/show/renamed_main"
out=$(cd "$work/show" && ./renamed_main Bogus=1 2>&1)
expect_text "renamed_main usage is:" "renamed program usage"

# --- installed side by side: a program finds its companions beside itself --------------------------
if cmake --install "$B" --prefix "$work/inst" >/dev/null 2>&1; then
    bin=$work/inst/bin
    [ -x "$bin/tamro" ] || fail "install: no tamro in $bin"
    for p in tamro_auth tamro_indir tamro_sdgen tamro_csum tamro_sysq; do
        [ -x "$B/$p" ] && { [ -x "$bin/$p" ] || fail "install: $p not beside tamro"; }
    done
    cp "$stubs/gpg" "$bin/gpg"
    rm -f "$work/rec"
    out=$(cd "$work/show" && GPG_RECORD=$work/rec PATH=/nonexistent "$bin/tamro" Encrypt in.txt out.bin </dev/null 2>&1)
    grep -q '^ARG:--version' "$work/rec" 2>/dev/null || fail "installed tamro did not find gpg beside itself: $out"
else
    fail "cmake --install failed"
fi

finish "tamro"
