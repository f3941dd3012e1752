#!/usr/bin/env bash
# With key indirection on, the run's output is never a file of the
# key-indirection base directory the run uses: not a data set's file (the
# set would be lost, or a damaged one would appear) and not SD.txt (the run
# consumes it, tamro_sdgen overwrites it). Such a run is refused before
# anything is written or consumed, whether the file exists or not and under
# any name of the directory; the directory is left byte for byte.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
TAMRO=$B/tamro
INDIR=$B/tamro_indir
SDGEN=$B/tamro_sdgen

use_gpg_stand_in
cd "$work" || exit 1
DATA='Data#Pass22'
RECOVERY='Recov#Pass33'
mkdir master base keys
head -c 3000 /dev/urandom >keys/k.key
head -c 3000 /dev/urandom >plain.bin
printf '%s\n' 'Master#Pass1' 'Master#Pass1' KF KF "$work/keys/k.key" "$work/keys/k.key" '' \
    "$DATA" "$DATA" "$RECOVERY" "$RECOVERY" |
    "$INDIR" master base noInteractive >indir.out 2>&1 || fail "tamro_indir: $(cat indir.out)"
printf '%s\n' "$DATA" "$DATA" "$RECOVERY" "$RECOVERY" |
    "$SDGEN" base noInteractive >sdgen.out 2>&1 || fail "tamro_sdgen: $(cat sdgen.out)"
name=$(ls base | sed -n 's/^LP_\(.*\)\.txt$/\1/p')
[ -n "$name" ] || fail "no derived set was made"
# A master set's file kept beside the derived sets.
cp master/BP_*.txt base/
bp=$(cd base && ls BP_*.txt)
[ -f base/SD.txt ] || fail "tamro_sdgen wrote no SD.txt"
# The simulated run: the data password and one keyfile entry.
printf '%s\n' "$DATA" KF '' | "$TAMRO" Encrypt plain.bin plain.enc KeyIndirectionMode=Required \
    "KeyIndirectionBaseDirectory=$work/base" noInteractive >/dev/null 2>&1 ||
    fail "a run with key indirection fails"
printf '%s\n' "$DATA" "$DATA" "$RECOVERY" "$RECOVERY" |
    "$SDGEN" base noInteractive >sdgen.out 2>&1 || fail "tamro_sdgen again: $(cat sdgen.out)"

ds_words='is a data set file of the key indirection base directory of this run'
sd_words='is the self-destruct file of the key indirection base directory of this run'
ln -s base base_link
# what | direction | input | output | mode | the words of the refusal
cases=(
    "an existing LP_ file|Encrypt|plain.bin|base/LP_$name.txt|Required|$ds_words"
    "an existing TD_ file|Encrypt|plain.bin|base/TD_$name.txt|Enabled|$ds_words"
    "an existing SR_ file, decrypting|Decrypt|plain.enc|base/SR_$name.txt|Required|$ds_words"
    "an existing BP_ file|Encrypt|plain.bin|base/$bp|Required|$ds_words"
    "an existing SD.txt|Encrypt|plain.bin|base/SD.txt|Required|$sd_words"
    "an LP_ file under another name of the directory|Encrypt|plain.bin|base_link/LP_$name.txt|Required|$ds_words"
    "an SD.txt under another name of the directory|Encrypt|plain.bin|./base/../base/SD.txt|Enabled|$sd_words"
    "a new LP_ file|Encrypt|plain.bin|base/LP_ABCDEFGHIJ.txt|Required|$ds_words"
    "a new SR_ file with a sequence number|Encrypt|plain.bin|base/SR_${name}_0001.txt|Required|$ds_words"
    "a new BP_ file|Decrypt|plain.enc|base/BP_KLMNOPQRST.txt|Enabled|$ds_words"
)
for c in "${cases[@]}"; do
    IFS='|' read -r what direction input output mode words <<<"$c"
    before=$(cd base && ls -A && sha256sum -- *)
    out=$(printf '%s\n' "$DATA" KF '' | "$TAMRO" "$direction" "$input" "$output" \
        "KeyIndirectionMode=$mode" "KeyIndirectionBaseDirectory=$work/base" noInteractive 2>&1)
    rc=$?
    expect_rc 1 "$what"
    expect_text "crypt_file(): The output file \"$output\" $words" "$what"
    after=$(cd base && ls -A && sha256sum -- *)
    [ "$before" = "$after" ] || fail "$what: the base directory changed"
done

# A new SD.txt is refused as well: the file is consumed, and no run may write
# one in its place.
rm base/SD.txt
before=$(cd base && ls -A && sha256sum -- *)
out=$(printf '%s\n' "$DATA" KF '' | "$TAMRO" Encrypt plain.bin base/SD.txt KeyIndirectionMode=Required \
    "KeyIndirectionBaseDirectory=$work/base" noInteractive 2>&1)
rc=$?
expect_rc 1 "a new SD.txt"
expect_text "crypt_file(): The output file \"base/SD.txt\" $sd_words" "a new SD.txt"
after=$(cd base && ls -A && sha256sum -- *)
[ "$before" = "$after" ] || fail "a new SD.txt: the base directory changed"

# Another name in the base directory is no file of a set.
printf '%s\n' "$DATA" "$DATA" "$RECOVERY" "$RECOVERY" |
    "$SDGEN" base noInteractive >sdgen.out 2>&1 || fail "tamro_sdgen at the end: $(cat sdgen.out)"
out=$(printf '%s\n' "$DATA" KF '' | "$TAMRO" Encrypt plain.bin base/LP_short.txt \
    KeyIndirectionMode=Required "KeyIndirectionBaseDirectory=$work/base" noInteractive 2>&1)
rc=$?
expect_rc 0 "a name no set takes"

finish "outputs over key-indirection set files"
