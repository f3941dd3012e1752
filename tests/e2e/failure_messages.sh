#!/usr/bin/env bash
# Messages that say what went wrong, and nothing that did not: no passphrase
# at all, an output path that is a directory, a log that cannot be opened (a
# link or a directory in its place) and the help text on keyfile entries.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
TAMRO=$B/tamro

# GnuPG is checked at every start; a stand-in keeps the test independent of it.
mkdir -p "$work/bin" "$work/temp"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/gpg"
chmod 755 "$work/bin/gpg"
export PATH="$work/bin:$PATH"
cd "$work" || exit 1
printf 'plain text\n' >in.txt
mkdir -p outdir linklog dirlog
ln -s "$work/elsewhere.txt" linklog/tamro.txt
mkdir -p dirlog/tamro.txt

PW='Correct-Horse-07'
# label | TEMP | standard input | arguments | text the output holds | text it must not hold
cases=(
    "no passphrase|$work/temp||Encrypt in.txt out.bin noInteractive|process_wide_password(): No passphrase was given (the input ended before a passphrase line)|Key Indirection feature"
    "no passphrase, key indirection on|$work/temp||Encrypt in.txt out.bin noInteractive KeyIndirectionMode=Enabled|process_wide_password(): No passphrase was given|Failed to initialize Key Indirection"
    "output is a directory|$work/temp|$PW\n\n|Encrypt in.txt outdir noInteractive|Output value \"outdir\" is not a normal file.|Input value"
    "log is a link|$work/linklog|$PW\n\n|Encrypt in.txt out.bin noInteractive|command_line_for_tamro(): The log file could not be opened; set TEMP, or give LogDirectory=<directory>, to write it in another directory|GPG"
    "log is a directory|$work/dirlog|$PW\n\n|Encrypt in.txt out.bin noInteractive|command_line_for_tamro(): The log file could not be opened; set TEMP|GPG"
    "help on keyfile entries|$work/temp||Help|The list of keyfiles may contain multibyte characters.|may not contain multibyte"
)
for c in "${cases[@]}"; do
    IFS='|' read -r label temp input words holds lacks <<<"$c"
    read -r -a argv <<<"$words"
    out=$(printf '%b' "$input" | TEMP=$temp "$TAMRO" "${argv[@]}" 2>&1)
    rc=$?
    if [ "${argv[0]}" = Help ]; then expect_rc 0 "$label"; else expect_rc 1 "$label"; fi
    expect_text "$holds" "$label"
    lack_text "$lacks" "$label"
    [ ! -e out.bin ] || fail "$label: output written"
done
[ ! -e elsewhere.txt ] || fail "log is a link: the link was followed"
[ -d dirlog/tamro.txt ] || fail "log is a directory: the directory was replaced"
# The log failure is reported once, and the GnuPG check is not run without a log.
out=$(printf '%b' "$PW\n\n" | TEMP=$work/linklog "$TAMRO" Encrypt in.txt out.bin noInteractive 2>&1)
[ "$(grep -c 'Error opening log file' <<<"$out")" = 1 ] || fail "log is a link: the failure is not reported exactly once"
lack_text "gpg --version" "log is a link"

finish "failure messages"
