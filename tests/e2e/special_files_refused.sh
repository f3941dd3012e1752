#!/usr/bin/env bash
# A FIFO where a program expects a file it opens by name (its properties file,
# its log, the self-destruct file of a key-indirection set): the open never
# waits for a writer or a reader, the run says that the file is not a regular
# file, exits 1, and the FIFO is left as it was.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
TAMRO=$B/tamro

use_gpg_stand_in
PW='Fifo#Pass5'
head -c 4000 /dev/urandom >"$work/plain.bin"

# A key-indirection set whose self-destruct file is then replaced by a FIFO.
K=$work/ki
mkdir -p "$K/master" "$K/derived" "$K/keys"
head -c 3000 /dev/urandom >"$K/keys/k.bin"
(cd "$K" && printf '%s\n' 'Master#Pass1' 'Master#Pass1' kf kf "$K/keys/k.bin" "$K/keys/k.bin" '' \
    'Data#Pass22' 'Data#Pass22' 'Recov#Pass33' 'Recov#Pass33' |
    "$B/tamro_indir" master derived noInteractive >/dev/null 2>&1) || fail "key-indirection set not made"
(cd "$K" && printf '%s\n' 'Data#Pass22' 'Data#Pass22' 'Recov#Pass33' 'Recov#Pass33' |
    "$B/tamro_sdgen" derived noInteractive >/dev/null 2>&1) || fail "self-destruct file not made"
[ -f "$K/derived/SD.txt" ] || fail "no self-destruct file"
rm -f "$K/derived/SD.txt"

# name | FIFO (relative to the run's directory) | program | input lines | arguments
cases=(
    "properties file|config_tamro/tamro.properties|tamro|$PW\n\n|Encrypt ../plain.bin out.enc"
    "log in TEMP|temp/tamro.txt|tamro|$PW\n\n|Encrypt ../plain.bin out.enc"
    "tamro_sysq log|tamro_sysq.log|tamro_sysq||all ."
    "tamro_csum log|tamro_csum.log|tamro_csum||Generate ../plain.bin out.props"
    "tamro_auth properties file|config_tamro/tamro.properties|tamro_auth|$PW\n$PW\n|. pass.dat"
    "self-destruct file|$K/derived/SD.txt|tamro|Data#Pass22\nkf\n\n|Encrypt ../plain.bin out.enc KeyIndirectionMode=Required KeyIndirectionBaseDirectory=$K/derived"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name fifo program lines args <<<"$c"
    run=$work/run
    rm -rf "$run"
    mkdir -p "$run/temp"
    case $fifo in /*) path=$fifo ;; *) path=$run/$fifo ;; esac
    mkdir -p "$(dirname "$path")"
    mkfifo "$path"
    # shellcheck disable=SC2086 # the arguments are meant to split
    out=$(cd "$run" && printf '%b' "$lines" |
        TEMP=$run/temp timeout 20 "$B/$program" $args noInteractive 2>&1)
    rc=$?
    [ "$rc" = 124 ] && fail "$name: the program hung on the FIFO"
    expect_rc 1 "$name"
    expect_text "Not a regular file" "$name"
    grep -qF -- "$path" <<<"$out" || fail "$name: the message does not name $path"
    [ -p "$path" ] || fail "$name: the FIFO is gone"
    [ -e "$run/out.enc" ] || [ -e "$run/out.props" ] && fail "$name: output written"
    rm -f "$path"
done

finish "special files refused"
