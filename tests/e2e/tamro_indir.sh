#!/usr/bin/env bash
# The key-indirection utilities as a user runs them, passwords piped on
# standard input: tamro_indir makes a master and a derived data set, tamro_sdgen
# writes the self-destruct file, tamro encrypts and decrypts through key
# indirection and consumes that file on every run, tamro_sdgen brings it back
# for the next run. Also: the master set alone, tamro_sdgen where no derived
# set is, Help and Version, refused command lines, the properties file both
# programs share, and secrets kept out of console, log and files.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
INDIR=$B/tamro_indir
SDGEN=$B/tamro_sdgen
TAMRO=$B/tamro

# Each argument as one input line (what a non-interactive run reads; every
# password, name and value is asked for twice, an empty line ends the pairs).
# A final "." keeps the trailing line ends through command substitution; feed
# drops it again.
lines() {
    printf '%s\n' "$@"
    printf '.'
}

feed() {
    printf '%s' "${1%.}"
}

# run <program> <input> <args...>: runs in $work with <input> on standard input
# and noInteractive; output in $out, exit code in $rc.
run() {
    local program=$1 input=$2
    shift 2
    out=$(cd "$work" && feed "$input" | "$program" "$@" noInteractive 2>&1)
    rc=$?
}

# tamro reads the GnuPG program at every start; a stand-in keeps the test
# independent of it. Its log goes to TEMP.
use_gpg_stand_in

MASTER_PW='Master#Pass1'
DATA_PW='Data#Pass22'
RECOVERY_PW='Recov#Pass33'
cd "$work" || exit 1
mkdir -p master derived keys
head -c 6000 /dev/urandom >keys/real.key
head -c 50000 /dev/urandom >plain.bin

# --- tamro_indir: a master set with one pair, and a derived set from it -----------------------
creation=$(lines "$MASTER_PW" "$MASTER_PW" kf kf "$work/keys/real.key" "$work/keys/real.key" '' \
    "$DATA_PW" "$DATA_PW" "$RECOVERY_PW" "$RECOVERY_PW")
run "$INDIR" "$creation" master derived
expect_rc 0 "tamro_indir"
expect_text "Key Indirection Data Set Utility" "tamro_indir banner"
expect_text "Generating Key Indirection Data Sets..." "tamro_indir"
master_name=$(cd master && ls BP_*.txt 2>/dev/null | sed 's/^BP_\(.*\)\.txt$/\1/')
derived_name=$(cd derived && ls LP_*.txt 2>/dev/null | sed 's/^LP_\(.*\)\.txt$/\1/')
[ ${#master_name} = 10 ] || fail "tamro_indir: master set \"$master_name\""
[ ${#derived_name} = 10 ] || fail "tamro_indir: derived set \"$derived_name\""
expect_text "Key Indirection Master  Data Set: \"$master_name\"
Key Indirection Derived Data Set: \"$derived_name\"" "tamro_indir names"
[ "$(ls derived | tr '\n' ' ')" = "LP_$derived_name.txt SR_$derived_name.txt TD_$derived_name.txt " ] ||
    fail "tamro_indir: derived directory holds $(ls derived)"
for f in master/* derived/* tamro_indir.log; do
    [ "$(stat -c %a "$f")" = 600 ] || fail "tamro_indir: $f mode $(stat -c %a "$f")"
done
grep -qF "Key Indirection Derived Data Set: \"$derived_name\"" tamro_indir.log ||
    fail "tamro_indir: log lacks the names"
# The really-random seeding ran tamro_sysq in its private directory: its output
# is in the caller's log, and its own log went with that directory.
grep -qF 'Wrote system info [System_State_Info]' tamro_indir.log || fail "tamro_indir: tamro_sysq did not run"
[ ! -e tamro_sysq.log ] || fail "tamro_indir: tamro_sysq.log left in the current directory"

# --- tamro_sdgen writes the self-destruct file ------------------------------------------
restore=$(lines "$DATA_PW" "$DATA_PW" "$RECOVERY_PW" "$RECOVERY_PW")
run "$SDGEN" "$restore" derived
expect_rc 0 "tamro_sdgen"
expect_text "Key Indirection Self-Destruct File Generation Utility" "tamro_sdgen banner"
expect_text "Generating Self-Destruct file from Self-Destruct Recovery file..." "tamro_sdgen"
expect_text "Done" "tamro_sdgen"
[ -f derived/SD.txt ] || fail "tamro_sdgen: no SD.txt"
[ "$(stat -c %a derived/SD.txt)" = 600 ] || fail "tamro_sdgen: SD.txt mode"
[ -f tamro_sdgen.log ] || fail "tamro_sdgen: no log"

# --- tamro through key indirection: the self-destruct file is consumed --------------------
KI=(KeyIndirectionMode=Required "KeyIndirectionBaseDirectory=$work/derived")
run "$TAMRO" "$(lines "$DATA_PW" kf '')" Encrypt plain.bin plain.enc "${KI[@]}"
expect_rc 0 "encrypt through key indirection"
expect_text 'Key Indirection feature set to "ON"' "encrypt through key indirection"
[ -f derived/SD.txt ] && fail "encrypt: SD.txt still there after the run"
cmp -s plain.bin plain.enc && fail "encrypt: ciphertext equals plaintext"

# Without the self-destruct file (the recovery password is not the passphrase,
# so tamro cannot write it itself) a run that requires key indirection fails.
run "$TAMRO" "$(lines "$DATA_PW" kf '')" Decrypt plain.enc plain.dec "${KI[@]}"
expect_rc 1 "decrypt without the self-destruct file"
expect_text "KI setup was not successful, but Key Indirection is required" "decrypt without the self-destruct file"
[ -e plain.dec ] && fail "decrypt without the self-destruct file: output written"

# tamro_sdgen brings it back, and the next run works again.
run "$SDGEN" "$restore" derived
expect_rc 0 "tamro_sdgen again"
[ -f derived/SD.txt ] || fail "tamro_sdgen again: no SD.txt"
run "$TAMRO" "$(lines "$DATA_PW" kf '')" Decrypt plain.enc plain.dec "${KI[@]}"
expect_rc 0 "decrypt through key indirection"
cmp -s plain.bin plain.dec || fail "decrypt through key indirection: decrypted file differs"
[ -f derived/SD.txt ] && fail "decrypt: SD.txt still there after the run"

# The typed passphrase was only the way in: without key indirection it
# decrypts to garbage, and so does a run whose redirected keyfile changed.
run "$TAMRO" "$(lines "$DATA_PW" '')" Decrypt plain.enc plain.nok KeyIndirectionMode=Disabled
expect_rc 0 "decrypt without key indirection"
cmp -s plain.bin plain.nok && fail "decrypt without key indirection: got the plaintext"
run "$SDGEN" "$restore" derived
cp keys/real.key keys/real.orig
head -c 6000 /dev/urandom >keys/real.key
run "$TAMRO" "$(lines "$DATA_PW" kf '')" Decrypt plain.enc plain.kf "${KI[@]}"
expect_rc 0 "decrypt with the redirected keyfile changed"
cmp -s plain.bin plain.kf && fail "decrypt with the redirected keyfile changed: got the plaintext"
mv keys/real.orig keys/real.key

# A wrong passphrase destroys the self-destruct file as surely as the right one.
run "$SDGEN" "$restore" derived
run "$TAMRO" "$(lines 'Wrong#Pass44' kf '')" Decrypt plain.enc plain.wrong "${KI[@]}"
expect_rc 1 "wrong passphrase"
[ -f derived/SD.txt ] && fail "wrong passphrase: SD.txt still there"

# --- secrets stay out of consoles, logs and files -------------------------------------
for f in tamro_indir.log tamro_sdgen.log temp/tamro.txt master/* derived/*; do
    for pw in "$MASTER_PW" "$DATA_PW" "$RECOVERY_PW"; do
        grep -qF -- "$pw" "$f" && fail "secret in $f"
    done
done

# --- names and value paths beyond ASCII redirect ------------------------------------------
# Names and values are kept as the bytes typed, as tamro reads keyfile entries:
# typing a name redirects to its value path. Each row: what it shows, the name,
# the keyfile's path under keys/. The set is homogenious (recovery password =
# data password), so tamro writes its own self-destruct file on every run.
UTF_PW='Daten#Paß44'
utf_rows=(
    'Latin-1 characters|clé|josé.key'
    'Cyrillic name, CJK path|ключ|鍵.key'
    'above U+FFFF, in the name and a directory of the path|🔑|ключи/🔑.bin'
)
mkdir -p master_utf derived_utf keys/ключи
utf_input=("$MASTER_PW" "$MASTER_PW")
for row in "${utf_rows[@]}"; do
    IFS='|' read -r what name file <<<"$row"
    head -c 6000 /dev/urandom >"keys/$file"
    utf_input+=("$name" "$name" "$work/keys/$file" "$work/keys/$file")
done
utf_input+=('' "$UTF_PW" "$UTF_PW" "$UTF_PW" "$UTF_PW")
run "$INDIR" "$(lines "${utf_input[@]}")" master_utf derived_utf
expect_rc 0 "tamro_indir with names and values beyond ASCII"
UKI=(KeyIndirectionMode=Required "KeyIndirectionBaseDirectory=$work/derived_utf")
i=0
for row in "${utf_rows[@]}"; do
    IFS='|' read -r what name file <<<"$row"
    i=$((i + 1))
    run "$TAMRO" "$(lines "$UTF_PW" "$name" '')" Encrypt plain.bin "utf$i.enc" "${UKI[@]}"
    expect_rc 0 "$what: encrypt typing the name"
    expect_text 'Key Indirection feature set to "ON"' "$what: encrypt typing the name"
    # The entry list enters the key as rewritten: typing the value path itself
    # gives the same key only when the name became exactly those bytes.
    run "$TAMRO" "$(lines "$UTF_PW" "$work/keys/$file" '')" Decrypt "utf$i.enc" "utf$i.path" \
        "${UKI[@]}"
    expect_rc 0 "$what: decrypt typing the value path"
    cmp -s plain.bin "utf$i.path" || fail "$what: typing the value path does not decrypt"
    run "$TAMRO" "$(lines "$UTF_PW" "$name" '')" Decrypt "utf$i.enc" "utf$i.name" "${UKI[@]}"
    expect_rc 0 "$what: decrypt typing the name"
    cmp -s plain.bin "utf$i.name" || fail "$what: typing the name does not decrypt"
    # And the keyfile at that path is what was read.
    cp "keys/$file" keys/utf.orig
    head -c 6000 /dev/urandom >"keys/$file"
    run "$TAMRO" "$(lines "$UTF_PW" "$name" '')" Decrypt "utf$i.enc" "utf$i.changed" "${UKI[@]}"
    expect_rc 0 "$what: decrypt with the keyfile changed"
    cmp -s plain.bin "utf$i.changed" && fail "$what: decrypted with the keyfile changed"
    mv keys/utf.orig "keys/$file"
done

# --- the master set alone: GenerateDerivedDS off ----------------------------------------
mkdir -p master2 derived2
run "$INDIR" "$(lines 'Other#Master9' 'Other#Master9' name name value value '')" master2 derived2 \
    noGenerateDerivedDS
expect_rc 0 "master set alone"
m2=$(cd master2 && ls BP_*.txt 2>/dev/null | sed 's/^BP_\(.*\)\.txt$/\1/')
[ ${#m2} = 10 ] || fail "master set alone: master set \"$m2\""
expect_text "Not creating or validating a Derived Data Set." "master set alone"
# The library names the missing derived set "Not a DS name"; that is what is printed.
expect_text "Key Indirection Master  Data Set: \"$m2\"
Key Indirection Derived Data Set: \"Not a DS name\"" "master set alone names"
[ -z "$(ls -A derived2)" ] || fail "master set alone: derived directory holds $(ls -A derived2)"
# Checking it again: the master password finds it; no pairs are asked for.
cp "master2/BP_$m2.txt" bp.orig
run "$INDIR" "$(lines 'Other#Master9' 'Other#Master9')" master2 derived2 noGenerateDerivedDS
expect_rc 0 "master set checked"
expect_text "Key Indirection Master  Data Set: \"$m2\"" "master set checked"
lack_text "The master data file must contain at least one" "master set checked"
cmp -s bp.orig "master2/BP_$m2.txt" || fail "master set checked: file changed"
[ "$(ls master2)" = "BP_$m2.txt" ] || fail "master set checked: master directory holds $(ls master2)"

# The first master set checked again, and a derived set for a data password
# that already opens one: the set is reused once its recovery password (asked
# for, as no self-destruct file is there) shows it holds this master's pairs;
# nothing is written.
before=$(ls -l --time-style=+%s.%N derived | sort)
run "$INDIR" "$(lines "$MASTER_PW" "$MASTER_PW" "$DATA_PW" "$DATA_PW" "$RECOVERY_PW" "$RECOVERY_PW")" \
    master derived
expect_rc 0 "derived set found again"
expect_text "Key Indirection Derived Data Set: \"$derived_name\"" "derived set found again"
[ "$(ls -l --time-style=+%s.%N derived | sort)" = "$before" ] || fail "derived set found again: files changed"

# --- failures --------------------------------------------------------------------------
# tamro_sdgen where no derived set is: the callee's messages, then its own.
mkdir -p empty
run "$SDGEN" "$restore" empty
expect_rc 1 "tamro_sdgen without a derived set"
expect_text "write_sd_data_file(): No derived DS found for the specified data encryption password" \
    "tamro_sdgen without a derived set"
expect_text "restore_sd_data_file(): Failed creating self-destruct file from SDR file" \
    "tamro_sdgen without a derived set"
expect_text "tamro_sdgen(): Failed generating Self-Destruct file" "tamro_sdgen without a derived set"
grep -qF "tamro_sdgen(): Failed generating Self-Destruct file" tamro_sdgen.log ||
    fail "tamro_sdgen without a derived set: log lacks the failure"
lack_text "Done" "tamro_sdgen without a derived set"
[ -z "$(ls -A empty)" ] || fail "tamro_sdgen without a derived set: files written"

# A wrong recovery password writes no self-destruct file.
run "$SDGEN" "$(lines "$DATA_PW" "$DATA_PW" 'Wrong#Pass44' 'Wrong#Pass44')" derived
expect_rc 1 "tamro_sdgen with a wrong recovery password"
expect_text "The specified self-destruct recovery password is incorrect" "wrong recovery password"
[ -f derived/SD.txt ] && fail "wrong recovery password: SD.txt written"

# A master set without a pair is refused, and leaves nothing behind.
mkdir -p master3
run "$INDIR" "$(lines 'Third#Master7' 'Third#Master7' '')" master3 derived2
expect_rc 1 "master set without a pair"
expect_text "At least one <name>=<value> pair must be entered" "master set without a pair"
expect_text "tamro_indir(): Failed generating Key Indirection data set(s)" "master set without a pair"
lack_text "Key Indirection Master  Data Set:" "master set without a pair"
[ -z "$(ls -A master3)" ] || fail "master set without a pair: files left"

# A directory that is not one fails in the command line, before any work.
: >not_a_dir
for program in "$INDIR" "$SDGEN"; do
    name=$(basename "$program")
    if [ "$name" = tamro_indir ]; then
        run "$program" "." master not_a_dir
    else
        run "$program" "." not_a_dir
    fi
    expect_rc 1 "$name: KiDerivedDirectory not a directory"
    expect_text "$name(): Failed when reading and validating command line arguments" \
        "$name: KiDerivedDirectory not a directory"
    expect_text "$name usage is:" "$name: KiDerivedDirectory not a directory"
    lack_text "Generating" "$name: KiDerivedDirectory not a directory"
done

# Interactive (the default) needs a terminal.
if command -v setsid >/dev/null; then
    out=$(setsid -w "$SDGEN" derived </dev/null 2>&1)
    rc=$?
    expect_rc 1 "tamro_sdgen without a terminal"
    expect_text "[interactive]" "tamro_sdgen without a terminal"
fi

# --- Help, Version, no arguments, an unrecognized argument ------------------------------
# Help and Version apply no setting, so no log is opened.
for program in "$INDIR" "$SDGEN"; do
    name=$(basename "$program")
    rm -rf quiet && mkdir quiet
    out=$(cd quiet && "$program" Help 2>&1)
    rc=$?
    expect_rc 0 "$name Help"
    expect_text 'Argument "KiDerivedDirectory" ; Required on command line' "$name Help"
    expect_text "Defaults to <current_working_directory>/config_tamro_indir." "$name Help"
    expect_text "$name usage is:" "$name Help"
    out=$(cd quiet && "$program" Version 2>&1)
    rc=$?
    expect_rc 0 "$name Version"
    expect_text "  Version 1.0" "$name Version"
    lack_text "usage is:" "$name Version"
    [ -z "$(ls -A quiet)" ] || fail "$name: Help or Version wrote $(ls -A quiet)"
    out=$(cd quiet && "$program" </dev/null 2>&1)
    rc=$?
    expect_rc 1 "$name without arguments"
    expect_text 'Mandatory argument "KiDerivedDirectory" has no value' "$name without arguments"
    expect_text "$name(): Failed when reading and validating command line arguments" \
        "$name without arguments"
done
run "$INDIR" "$(lines 'Other#Master9' 'Other#Master9')" Help
expect_text "This program generates Key Indirection master and derived Data Sets" "tamro_indir Help"
expect_text "Generate a new Key Indirection derived data set if TRUE." "tamro_indir Help"
run "$SDGEN" "." Help
expect_text "This program regenerates the Self-Destruct file of a Key Indirection derived Data Set" \
    "tamro_sdgen Help"

run "$SDGEN" "$restore" derived Foo=1
expect_rc 0 "unrecognized argument"
expect_text 'argv[2]; Argument not recognized' "unrecognized argument"
[ -f derived/SD.txt ] || fail "unrecognized argument: the run did not go on"

# --- both programs read the properties file of the "tamro_indir" module ------------------
mkdir -p config_tamro_indir logs
cat >config_tamro_indir/tamro_indir.properties <<EOF
# shared by tamro_indir and tamro_sdgen
LogDirectory=<CFG>/../logs
Interactive=False
GenerateDerivedDS=False
EOF
chmod 600 config_tamro_indir/tamro_indir.properties
out=$(feed "$(lines 'Other#Master9' 'Other#Master9')" | "$INDIR" master2 derived2 2>&1)
rc=$?
expect_rc 0 "tamro_indir settings from the properties file"
expect_text "Key Indirection Derived Data Set: \"Not a DS name\"" "GenerateDerivedDS=False from the file"
[ -f logs/tamro_indir.log ] || fail "tamro_indir: log not where the properties file says"
out=$(feed "$restore" | "$SDGEN" derived 2>&1)
rc=$?
expect_rc 0 "tamro_sdgen settings from the properties file"
[ -f logs/tamro_sdgen.log ] || fail "tamro_sdgen: log not where the properties file says"
# The command line wins over the file.
# (Both sets exist: the master and the data password find them.)
out=$(feed "$(lines "$MASTER_PW" "$MASTER_PW" "$DATA_PW" "$DATA_PW")" |
    "$INDIR" master derived GenerateDerivedDS 2>&1)
rc=$?
expect_rc 0 "GenerateDerivedDS on the command line over the file"
expect_text "Key Indirection Derived Data Set: \"$derived_name\"" "GenerateDerivedDS on the command line"
out=$(setsid -w "$SDGEN" derived Interactive </dev/null 2>&1)
rc=$?
expect_rc 1 "Interactive on the command line over False in the file"
expect_text "[interactive]" "Interactive on the command line over False in the file"

finish "tamro_indir / tamro_sdgen"
