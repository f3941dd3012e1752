#!/usr/bin/env bash
# Every program's main road under a small stack limit (ulimit -s, from 16 KiB,
# below which not even the system's own programs start, up to 256 KiB): the
# programs run on a stack of their own, so each run ends as it does without
# the limit, with exit code 0 and the right result, never by a signal.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

use_gpg_stand_in
R=$work/run
mkdir -p "$R"
cd "$R" || exit 1

PW='Stack#Pass42'
DATA_PW='Data#Pass22'
RECOVERY_PW='Recov#Pass33'
mkdir -p keys master derived
head -c 5000 /dev/urandom >in.bin
head -c 3000 /dev/urandom >keys/k.bin
printf '%s\n' 'M#Pass111' 'M#Pass111' kf kf "$R/keys/k.bin" "$R/keys/k.bin" '' \
    "$DATA_PW" "$DATA_PW" "$RECOVERY_PW" "$RECOVERY_PW" |
    "$B/tamro_indir" master derived noInteractive >/dev/null 2>&1 || fail "set-up: tamro_indir"
for mode in Simple Normal; do
    printf '%s\n\n' "$PW" | "$B/tamro" Encrypt in.bin "$mode.enc" EncryptionModeFlag=$mode \
        noInteractive >/dev/null 2>&1 || fail "set-up: $mode encryption"
done
"$B/tamro_csum" Generate in.bin in.props </dev/null >/dev/null 2>&1 || fail "set-up: tamro_csum"
indir_input="M#Pass222\nM#Pass222\nkf\nkf\n$R/keys/k.bin\n$R/keys/k.bin\n\n"
indir_input+="$DATA_PW\n$DATA_PW\n$RECOVERY_PW\n$RECOVERY_PW\n"

# The result of a run, checked after it exited 0.
result_ok() {
    case $1 in
    encrypt) [ -s out/f ] && printf '%s\n\n' "$PW" |
        "$B/tamro" Decrypt out/f out/back noInteractive >/dev/null 2>&1 && cmp -s in.bin out/back ;;
    decrypt) cmp -s in.bin out/f ;;
    usage) grep -qF "Built-in boolean arguments are: Help, Version, and ShowArgValues." <<<"$out" ;;
    auth) [ -s out/f ] && grep -qF "Validation succeeded." <<<"$out" ;;
    indir) compgen -G "out/m/BP_*.txt" >/dev/null && compgen -G "out/d/LP_*.txt" >/dev/null ;;
    sdgen) [ -s derived/SD.txt ] ;;
    generate) [ "$(sed -n 's/^SHA2_256=//p' out/f)" = "$(sha256sum <in.bin | cut -d' ' -f1 | tr a-f A-F)" ] ;;
    compare) grep -qF "All hashes match (12 of 12 match)." <<<"$out" ;;
    sysq) [ -s out/System_ID_Info_Long.txt ] && [ -s out/System_State_Info.txt ] &&
        [ -s out/System_ID_Info_Short.txt ] ;;
    esac
}

# name | standard input | program and arguments | check of the result
cases=(
    "Encrypt Simple|$PW\n\n|tamro Encrypt in.bin out/f EncryptionModeFlag=Simple|encrypt"
    "Encrypt Normal|$PW\n\n|tamro Encrypt in.bin out/f|encrypt"
    "Decrypt Simple|$PW\n\n|tamro Decrypt Simple.enc out/f|decrypt"
    "Decrypt Normal|$PW\n\n|tamro Decrypt Normal.enc out/f|decrypt"
    "tamro Help||tamro Help|usage"
    "auth create|$PW\n$PW\n|tamro_auth out f|auth"
    "auth Help||tamro_auth Help|usage"
    "indir|$indir_input|tamro_indir out/m out/d|indir"
    "sdgen|$DATA_PW\n$DATA_PW\n$RECOVERY_PW\n$RECOVERY_PW\n|tamro_sdgen derived|sdgen"
    "csum Generate||tamro_csum Generate in.bin out/f|generate"
    "csum Compare||tamro_csum Compare in.bin in.props|compare"
    "sysq||tamro_sysq all out|sysq"
)

limits=(16 32 64 128 256)
# The sanitizers' runtime sets itself up on the first thread's stack before
# main: under 16 KiB even an empty program built with them does not always
# start, so the sanitized tree starts at the next step.
if grep -aqE '__(asan|tsan|msan)_init' "$B/tamro"; then
    limits=("${limits[@]:1}")
fi
for limit in "${limits[@]}"; do
    for case in "${cases[@]}"; do
        IFS='|' read -r name input command check <<<"$case"
        read -r -a words <<<"$command"
        words[0]=$B/${words[0]}
        rm -rf out derived/SD.txt
        mkdir -p out/m out/d
        # The environment and the arguments are put on the first stack before
        # any code of the program runs, and the system's loader needs room
        # there too: under 16 KiB a few KiB of environment leave /bin/true
        # failing as often as not. The runs get only the variables they use
        # (dropped by the shell itself: a program started for that would meet
        # the limit first), so that the limit, not the caller's environment,
        # is what is tried.
        out=$(printf '%b' "$input" | (
            for v in $(compgen -e); do
                case $v in PATH | HOME | TEMP) ;; *) unset "$v" 2>/dev/null ;; esac
            done
            ulimit -s "$limit" && exec "${words[@]}" noInteractive
        ) 2>&1)
        rc=$?
        what="$name under ulimit -s $limit"
        if [ "$rc" -gt 128 ]; then
            fail "$what: ended by signal $((rc - 128))"
        elif [ "$rc" != 0 ]; then
            fail "$what: exit code $rc: $(tail -5 <<<"$out")"
        elif ! result_ok "$check"; then
            fail "$what: exit code 0 without the right result"
        fi
    done
done

finish "small stack limits"
