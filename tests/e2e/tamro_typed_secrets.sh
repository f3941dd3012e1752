#!/usr/bin/env bash
# What a user types stays out of the program's memory once it is read: tamro
# is stopped while it encrypts a large file, and none of the typed texts
# (passphrase, keyfile entries, an X:: text) may be anywhere in its memory.
# Three roads: piped on standard input, typed at a terminal, and through key
# indirection, where the typed keyfile entries are names of the data set.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
TAMRO=$B/tamro
INDIR=$B/tamro_indir
SDGEN=$B/tamro_sdgen
SCAN=$(cd "$(dirname "$0")/lib" && pwd)/typed_secrets_in_memory.py

if ! python3 -c 'import pty' 2>/dev/null; then
    echo "SKIP: python3 is needed to read the program's memory"
    exit 0
fi

# GnuPG is checked at every start; a stand-in keeps the test independent of it.
mkdir -p "$work/bin" "$work/temp" "$work/keys"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/gpg"
chmod 755 "$work/bin/gpg"
export PATH="$work/bin:$PATH"
export TEMP=$work/temp
cd "$work" || exit 1

# Large enough that the chunk loops run for a while after the program is stopped.
truncate -s 64M big.bin

# A fresh random marker: every typed text holds its own.
marker() {
    od -An -N8 -tx1 /dev/urandom | tr -d ' \n'
}

# scan <name> <scan options...> -- <tamro arguments...>: runs the scan in its own
# output directory; the console of the run is left in $name.console.
skipped=0
scan() {
    local name=$1
    shift
    mkdir -p "out_$name"
    # Release builds bind every symbol at start (-z now). Sanitizer builds bind
    # lazily, and the dynamic linker then saves the vector registers, which may
    # still hold the last text a string routine touched, on the stack: the
    # environment asks for the release behaviour. The scan runs as a child of
    # this shell, not of a subshell, so that it ends (and takes the stopped
    # program with it) when this shell is killed.
    LD_BIND_NOW=1 python3 "$SCAN" --dir "out_$name" "$@" >"$name.report" 2>&1
    local status=$?
    mv console.txt "$name.console" 2>/dev/null
    rm -rf "out_$name"
    case $status in
    0) ;;
    77)
        echo "$name: $(cat "$name.report")"
        skipped=1
        ;;
    *) fail "$name: $(cat "$name.report")" ;;
    esac
}

# --- piped on standard input -----------------------------------------------------------------
m_pw=$(marker) m_k1=$(marker) m_k2=$(marker) m_x=$(marker)
head -c 5000 /dev/urandom >"keys/kf-$m_k1.key"
head -c 7000 /dev/urandom >"keys/kf-$m_k2.key"
scan piped --line "Pw-$m_pw-Zq9" --line "$work/keys/kf-$m_k1.key" \
    --line "$work/keys/kf-$m_k2.key" --line "X::$m_x" --line "" \
    --secret "$m_pw" --secret "$m_k1" --secret "$m_k2" --secret "$m_x" \
    -- "$TAMRO" Encrypt big.bin out_piped/big.enc noInteractive
[ "$skipped" = 1 ] && finish "tamro typed secrets (memory not readable here)" && exit 0
grep -qF 'Done Loading Keyfile Data' piped.console || fail "piped: keyfiles were not loaded"

# --- typed at a terminal: the passphrase hidden, the keyfile entries echoed ------------------
m_pw=$(marker) m_k1=$(marker) m_x=$(marker)
head -c 5000 /dev/urandom >"keys/kf-$m_k1.key"
scan terminal --tty --line "Pw-$m_pw-Zq9" --line "$work/keys/kf-$m_k1.key" --line "X::$m_x" \
    --line "" --secret "$m_pw" --secret "$m_k1" --secret "$m_x" \
    -- "$TAMRO" Encrypt big.bin out_terminal/big.enc
grep -qF 'Done Loading Keyfile Data' terminal.console || fail "terminal: keyfiles were not loaded"
grep -qF "Pw-$m_pw" terminal.console && fail "terminal: the passphrase was shown"

# --- through key indirection -----------------------------------------------------------------
m_master=$(marker) m_data=$(marker) m_recovery=$(marker) m_name=$(marker) m_value=$(marker)
m_x=$(marker)
data_pw="Data#$m_data"
recovery_pw="Recov#$m_recovery"
head -c 6000 /dev/urandom >"keys/real-$m_value.key"
mkdir -p master derived
printf '%s\n' "Master#$m_master" "Master#$m_master" "nm$m_name" "nm$m_name" \
    "$work/keys/real-$m_value.key" "$work/keys/real-$m_value.key" "" \
    "$data_pw" "$data_pw" "$recovery_pw" "$recovery_pw" |
    "$INDIR" master derived noInteractive >indir.out 2>&1 || fail "tamro_indir: $(cat indir.out)"
printf '%s\n' "$data_pw" "$data_pw" "$recovery_pw" "$recovery_pw" |
    "$SDGEN" derived noInteractive >sdgen.out 2>&1 || fail "tamro_sdgen: $(cat sdgen.out)"
# The keyfile the typed name stands for is key material too, though not typed.
scan indirection --line "$data_pw" --line "nm$m_name" --line "X::$m_x" --line "" \
    --secret "$m_data" --secret "$m_name" --secret "$m_x" --secret "$m_value" \
    -- "$TAMRO" Encrypt big.bin out_indirection/big.enc noInteractive KeyIndirectionMode=Required \
    "KeyIndirectionBaseDirectory=$work/derived"
grep -qF 'Key Indirection feature set to "ON"' indirection.console ||
    fail "indirection: key indirection was not on"
grep -qF 'Done Loading Keyfile Data' indirection.console ||
    fail "indirection: the redirected keyfile was not loaded"

finish "tamro typed secrets"
