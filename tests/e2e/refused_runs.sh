#!/usr/bin/env bash
# Runs that stop before their work, as the README describes them: keyfile
# entry lists that give no keyfile stop tamro with the message that says so,
# and a run that fails in its argument checks leaves the previous log as it
# was, except for a failure found while the programs that open their log with
# their settings apply them.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

use_gpg_stand_in
cd "$work" || exit 1
printf 'plain text\n' >in.txt
head -c 500 /dev/urandom >kf1
printf 'short\n' >small
mkdir -p d notkeys
printf 'x\n' >notkeys/tiny

PW='Correct-Horse-07'
# --- entry lists that give no keyfile ---------------------------------------------------------
no_candidates="crypt_file(): Keyfile entries were specified, but no candidate keyfiles were found."
bad_base="set_keyfiles_base_dir(): Invalid keyfiles base directory specified"
# label | keyfile entries | message
lists=(
    "only X:: texts|X::first\nX::second|$no_candidates"
    "only entries that give none|nothere\nsmall\nnotkeys|$no_candidates"
    "X:: text and an entry that gives none|X::text\nnothere|$no_candidates"
    "B:: to a missing directory|B::$work/missing|$bad_base"
    "B:: to a missing directory before a keyfile|B::$work/missing\n$work/kf1|$bad_base"
    "B:: to a missing directory after a keyfile|kf1\nB::$work/missing|$bad_base"
    "B:: to a file|B::$work/kf1\nkf1|$bad_base"
)
for l in "${lists[@]}"; do
    IFS='|' read -r label entries message <<<"$l"
    rm -f out.enc
    out=$(printf '%b' "$PW\n$entries\n\n" | "$B/tamro" Encrypt in.txt out.enc noInteractive EncryptionModeFlag=Simple 2>&1)
    rc=$?
    expect_rc 1 "$label"
    expect_text "$message" "$label"
    lack_text "Done encrypting file." "$label"
    [ ! -e out.enc ] || fail "$label: output written"
done

# --- the log after a failed argument check ----------------------------------------------------
log_of() {
    case $1 in
    tamro) echo "$TEMP/tamro.txt" ;;
    *) echo "$work/$1.log" ;;
    esac
}
# label | program | kept (the old log stays) or new (the log holds the failure) | arguments
checks=(
    "tamro, unknown argument|tamro|kept|Encrypt in.txt out.enc Bogus=1"
    "tamro, refused value|tamro|kept|Encrypt in.txt out.enc EncryptionModeFlag=Fast"
    "tamro, missing output|tamro|new|Encrypt in.txt"
    "tamro_auth, refused value|tamro_auth|kept|d pf.txt Interactive=maybe"
    "tamro_auth, missing name|tamro_auth|kept|d"
    "tamro_csum, refused value|tamro_csum|kept|Generate in.txt c.props ChecksumAlgorithms=CRC"
    "tamro_csum, missing properties file|tamro_csum|kept|Generate in.txt"
    "tamro_csum, ShakeLength below what TBH gives|tamro_csum|kept|Generate in.txt c.props ShakeLength=1 ChecksumAlgorithms=TBH"
    "tamro_csum, mismatch code no process can return|tamro_csum|kept|Compare in.txt c.props ExitCodeForMismatch=256"
    "tamro_indir, refused directory|tamro_indir|kept|d missing"
    "tamro_indir, missing derived directory|tamro_indir|new|d"
    "tamro_sdgen, refused directory|tamro_sdgen|kept|missing"
    "tamro_sdgen, missing directory|tamro_sdgen|new|"
    "tamro_sysq, refused directory|tamro_sysq|kept|all missing"
    "tamro_sysq, missing directory|tamro_sysq|new|all"
)
for c in "${checks[@]}"; do
    IFS='|' read -r label prog kind words <<<"$c"
    read -r -a argv <<<"$words"
    log=$(log_of "$prog")
    printf 'previous run\n' >"$log"
    cp "$log" "$work/previous.log"
    out=$("$B/$prog" "${argv[@]}" </dev/null 2>&1)
    rc=$?
    expect_rc 1 "$label"
    if [ "$kind" = kept ]; then
        cmp -s "$log" "$work/previous.log" || fail "$label: the log was opened"
    else
        grep -q "handle_command_line(): At least one error occurred in second pass" "$log" ||
            fail "$label: the new log lacks the failure"
    fi
done

finish "refused runs"
