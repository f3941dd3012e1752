#!/usr/bin/env bash
# Every program run from a current directory whose path is longer than a
# directory setting takes (about 1,100 bytes) and longer than the system takes
# as one path (about 5,000 bytes): with absolute arguments each one runs and
# gives the right result. The utilities keep their logs in that directory,
# tamro finds its properties file in config_tamro there or through
# ConfigurationDirectory=, and a file named relative to it is read and written.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

use_gpg_stand_in
W=$work/files
mkdir -p "$W/cfg" "$W/keys"
PW='Deep#Pass42'
DATA_PW='Data#Pass22'
RECOVERY_PW='Recov#Pass33'
head -c 70000 /dev/urandom >"$W/plain.bin"
head -c 3000 /dev/urandom >"$W/keys/k.bin"
printf 'LogFile=from_cfg.txt\n' >"$W/cfg/tamro.properties"

# Enters a tree of <levels> directories named by <length> times "d" below
# $work/deep_<length>, made on the way by relative steps: a path longer than
# the system takes cannot be named whole.
enter_deep() {
    local length=$1 levels=$2 name
    name=$(printf "%${length}s" '' | tr ' ' d)
    cd "$work" && mkdir -p "deep_$length" && cd "deep_$length" || return 1
    for ((i = 0; i < levels; i++)); do
        mkdir -p "$name" && cd "$name" || return 1
    done
}

# run <what> <standard input> <program> <args...>: output in $out, exit code in
# $rc, a failure unless the run exits 0.
run() {
    local what=$1 input=$2 program=$3
    shift 3
    out=$(printf '%b' "$input" | "$B/$program" "$@" noInteractive 2>&1)
    rc=$?
    [ "$rc" = 0 ] || fail "$what: exit code $rc: $(tail -5 <<<"$out")"
}

for shape in "100 11" "200 25"; do
    read -r length levels <<<"$shape"
    enter_deep "$length" "$levels" || {
        fail "cannot make a directory tree of $levels levels of $length bytes"
        continue
    }
    deep=$(pwd)
    at="cwd of ${#deep} bytes"
    [ "${#deep}" -gt 1030 ] || fail "$at: not long enough"
    rm -rf "${W:?}/out" "$TEMP"/*
    mkdir -p "$W/out"

    for mode in Simple Normal; do
        run "$at: Encrypt $mode" "$PW\n\n" tamro Encrypt "$W/plain.bin" "$W/out/$mode.enc" \
            EncryptionModeFlag=$mode
        run "$at: Decrypt $mode" "$PW\n\n" tamro Decrypt "$W/out/$mode.enc" "$W/out/$mode.out"
        cmp -s "$W/plain.bin" "$W/out/$mode.out" || fail "$at: $mode round trip differs"
    done
    run "$at: tamro Help" "" tamro Help
    expect_text "Built-in boolean arguments are: Help, Version, and ShowArgValues." "$at: Help"

    # The properties file: through ConfigurationDirectory=, and in the default
    # config_tamro under the current directory.
    run "$at: ConfigurationDirectory" "$PW\n\n" tamro Encrypt "$W/plain.bin" "$W/out/c.enc" \
        EncryptionModeFlag=Simple "ConfigurationDirectory=$W/cfg"
    [ -s "$TEMP/from_cfg.txt" ] || fail "$at: the log named by ConfigurationDirectory's file is missing"
    mkdir -p config_tamro
    printf 'LogFile=from_default.txt\n' >config_tamro/tamro.properties
    run "$at: default configuration directory" "$PW\n\n" tamro Encrypt "$W/plain.bin" \
        "$W/out/d.enc" EncryptionModeFlag=Simple
    [ -s "$TEMP/from_default.txt" ] || fail "$at: the log named by config_tamro's file is missing"
    rm -rf config_tamro

    # A file named relative to the current directory.
    cp "$W/plain.bin" rel.bin
    run "$at: Encrypt relative" "$PW\n\n" tamro Encrypt rel.bin rel.enc EncryptionModeFlag=Simple
    run "$at: Decrypt relative" "$PW\n\n" tamro Decrypt rel.enc rel.out
    cmp -s rel.bin rel.out || fail "$at: relative round trip differs"

    run "$at: tamro_auth" "$PW\n$PW\n" tamro_auth "$W/out" pass.dat
    [ -s "$W/out/pass.dat" ] || fail "$at: tamro_auth wrote no file"
    run "$at: tamro_auth JustValidate" "$PW\n" tamro_auth "$W/out" pass.dat JustValidate
    expect_text "Validation succeeded." "$at: tamro_auth JustValidate"

    mkdir -p "$W/out/master" "$W/out/derived"
    run "$at: tamro_indir" "M#Pass111\nM#Pass111\nkf\nkf\n$W/keys/k.bin\n$W/keys/k.bin\n\n$DATA_PW\n$DATA_PW\n$RECOVERY_PW\n$RECOVERY_PW\n" \
        tamro_indir "$W/out/master" "$W/out/derived"
    compgen -G "$W/out/master/BP_*.txt" >/dev/null || fail "$at: tamro_indir made no master set"
    compgen -G "$W/out/derived/LP_*.txt" >/dev/null || fail "$at: tamro_indir made no derived set"
    rm -f "$W/out/derived/SD.txt"
    run "$at: tamro_sdgen" "$DATA_PW\n$DATA_PW\n$RECOVERY_PW\n$RECOVERY_PW\n" \
        tamro_sdgen "$W/out/derived"
    [ -s "$W/out/derived/SD.txt" ] || fail "$at: tamro_sdgen wrote no SD.txt"

    run "$at: tamro_csum Generate" "" tamro_csum Generate "$W/plain.bin" "$W/out/p.props"
    [ "$(sed -n 's/^SHA2_256=//p' "$W/out/p.props")" = \
        "$(sha256sum <"$W/plain.bin" | cut -d' ' -f1 | tr a-f A-F)" ] ||
        fail "$at: SHA-256 differs from the independent tool"
    run "$at: tamro_csum Compare" "" tamro_csum Compare "$W/plain.bin" "$W/out/p.props"
    expect_text "All hashes match (12 of 12 match)." "$at: tamro_csum Compare"

    run "$at: tamro_sysq" "" tamro_sysq all "$W/out"
    for q in System_ID_Info_Long System_State_Info System_ID_Info_Short; do
        [ -s "$W/out/$q.txt" ] || fail "$at: tamro_sysq wrote no $q.txt"
    done

    # The utilities' logs are in the current directory, where the README puts
    # them.
    for log in tamro_auth tamro_indir tamro_sdgen tamro_csum tamro_sysq; do
        [ -s "$log.log" ] || fail "$at: no $log.log in the current directory"
    done
    cd "$work" || exit 1
done

finish "long current directory"
