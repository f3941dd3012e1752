#!/usr/bin/env bash
# The run's own log never takes the place of a file the run reads or writes:
# in every program, a log that is the input or the output (even one not
# written yet), a properties or checksums file, the auth file, a keyfile or a
# file of a searched keyfile directory, a key-indirection data-set file or
# SD.txt, or a query result stops the run at once with one error naming both,
# exit code 1, and every file is left byte for byte as it was, with no file
# added (a log file the run created is removed again). So does a log file with
# more than one name. A run that fails for another reason still leaves its new
# log.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

use_gpg_stand_in
PW='Logfile#Pass1'
AUTH_PW='Passw0rd!x'
MASTER_PW='Master#Pass1'
DATA_PW='Data#Pass22'
RECOVERY_PW='Recov#Pass33'

# The files every case starts from; the logs of the runs that make them go
# elsewhere.
base=$work/base
mkdir -p "$base"/{kf,temp,config_tamro,config_tamro_indir,master,derived,q}
cd "$base" || exit 1
head -c 100000 /dev/urandom >in.bin
head -c 1000 /dev/urandom >kf/k1.key
head -c 500 /dev/urandom >kf/k2.key
echo '# settings of the test' >config_tamro/tamro.properties
echo '# settings of the test' >config_tamro_indir/tamro_indir.properties
echo 'an earlier result' >q/System_State_Info.txt
setup_log="LogDirectory=$work LogFile=setup.log"
# shellcheck disable=SC2086 # the log settings are meant to split
{
    printf '%s\n\n' "$PW" | "$B/tamro" Encrypt in.bin enc.bin noInteractive $setup_log &&
        "$B/tamro_csum" Generate in.bin c.props $setup_log &&
        printf '%s\n' "$AUTH_PW" "$AUTH_PW" | "$B/tamro_auth" . a.auth noInteractive $setup_log &&
        printf '%s\n' "$MASTER_PW" "$MASTER_PW" kf kf "$base/kf/k1.key" "$base/kf/k1.key" '' \
            "$DATA_PW" "$DATA_PW" "$RECOVERY_PW" "$RECOVERY_PW" |
        "$B/tamro_indir" master derived noInteractive $setup_log &&
        printf '%s\n' "$DATA_PW" "$DATA_PW" "$RECOVERY_PW" "$RECOVERY_PW" |
        "$B/tamro_sdgen" derived noInteractive $setup_log
} >/dev/null 2>&1 || fail "the files of the cases were not made"
BP=$(cd master && ls BP_*.txt)
LP=$(cd derived && ls LP_*.txt)
SR=$(cd derived && ls SR_*.txt)
[ -f derived/SD.txt ] && [ -n "$BP" ] && [ -n "$LP" ] && [ -n "$SR" ] || fail "no key-indirection set"
KI="KeyIndirectionMode=Required KeyIndirectionBaseDirectory=derived"
INDIR_INPUT="$MASTER_PW\n$MASTER_PW\n$DATA_PW\n$DATA_PW\n$RECOVERY_PW\n$RECOVERY_PW\n"
SDGEN_INPUT="$DATA_PW\n$DATA_PW\n$RECOVERY_PW\n$RECOVERY_PW\n"
HARD_LINKS='has more than one name (hard links)'

# Every file and directory of a run's directory: kind, links, mode, name, and
# each file's bytes.
tree_state() {
    (cd "$1" && find . -printf '%y %n %m %p\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

# name | setup (run in the case's directory) | TEMP below it ("" for itself) |
# program | input lines | arguments | two texts of the message ("@" is the
# case's directory)
cases=(
    "tamro Encrypt: the input is the default log|cp in.bin tamro.txt||tamro|$PW\n\n|Encrypt tamro.txt s.enc|The log file \"@/tamro.txt\"|is the input file \"tamro.txt\""
    "tamro Encrypt: LogFile names the input||temp|tamro|$PW\n\n|Encrypt in.bin s.enc LogDirectory=. LogFile=in.bin|The log file \"./in.bin\"|is the input file \"in.bin\""
    "tamro Decrypt: LogFile names the input||temp|tamro|$PW\n\n|Decrypt enc.bin out.bin LogDirectory=. LogFile=enc.bin|The log file \"./enc.bin\"|is the input file \"enc.bin\""
    "tamro Encrypt: LogFile names the output before it exists||temp|tamro|$PW\n\n|Encrypt in.bin new.enc LogDirectory=. LogFile=new.enc|The log file \"./new.enc\"|is the output file \"new.enc\""
    "tamro Decrypt: LogFile names the output||temp|tamro|$PW\n\n|Decrypt enc.bin c.props LogDirectory=. LogFile=c.props|The log file \"./c.props\"|is the output file \"c.props\""
    "tamro: LogFile names a keyfile typed as an entry||temp|tamro|$PW\nkf/k1.key\n\n|Encrypt in.bin s.enc LogDirectory=kf LogFile=k1.key|Keyfile entry 1 leads to the log file of this run, \"kf/k1.key\"|a file of the run cannot be a keyfile"
    "tamro: TEMP is a searched keyfile directory holding an old log|head -c 300 /dev/urandom >kf/tamro.txt|kf|tamro|$PW\nkf\n\n|Encrypt in.bin s.enc|Keyfile entry 1 leads to the log file of this run, \"@/kf/tamro.txt\"|a file of the run cannot be a keyfile"
    "tamro: TEMP is a searched keyfile directory without a log||kf|tamro|$PW\nkf/k2.key\nkf\n\n|Encrypt in.bin s.enc|Keyfile entry 2 leads to the log file of this run, \"@/kf/tamro.txt\"|a file of the run cannot be a keyfile"
    "tamro: LogFile names the properties file||temp|tamro|$PW\n\n|Encrypt in.bin s.enc LogDirectory=config_tamro LogFile=tamro.properties|The log file \"config_tamro/tamro.properties\"|is the properties file \"@/config_tamro/tamro.properties\""
    "tamro key indirection: LogFile names an LP_ file||temp|tamro|$DATA_PW\nkf\n\n|Encrypt in.bin s.enc $KI LogDirectory=derived LogFile=$LP|The log file \"derived/$LP\"|is the key-indirection file \"$LP\" of the data-set directory \"derived\""
    "tamro key indirection: LogFile names an SR_ file||temp|tamro|$DATA_PW\nkf\n\n|Encrypt in.bin s.enc $KI LogDirectory=derived LogFile=$SR|The log file \"derived/$SR\"|is the key-indirection file \"$SR\""
    "tamro key indirection: LogFile names SD.txt||temp|tamro|$DATA_PW\nkf\n\n|Decrypt enc.bin out.bin $KI LogDirectory=derived LogFile=SD.txt|The log file \"derived/SD.txt\"|is the key-indirection file \"SD.txt\""
    "tamro_indir: LogFile names the master set's BP_ file||temp|tamro_indir|$INDIR_INPUT|master derived LogDirectory=master LogFile=$BP|The log file \"master/$BP\"|is the key-indirection file \"$BP\" of the data-set directory \"master\""
    "tamro_indir: LogFile names an LP_ file||temp|tamro_indir|$INDIR_INPUT|master derived LogDirectory=derived LogFile=$LP|The log file \"derived/$LP\"|is the key-indirection file \"$LP\""
    "tamro_indir: LogFile names the properties file||temp|tamro_indir|$INDIR_INPUT|master derived LogDirectory=config_tamro_indir LogFile=tamro_indir.properties|The log file \"config_tamro_indir/tamro_indir.properties\"|is the properties file \"@/config_tamro_indir/tamro_indir.properties\""
    "tamro_sdgen: LogFile names an SR_ file||temp|tamro_sdgen|$SDGEN_INPUT|derived LogDirectory=derived LogFile=$SR|The log file \"derived/$SR\"|is the key-indirection file \"$SR\""
    "tamro_sdgen: LogFile names SD.txt||temp|tamro_sdgen|$SDGEN_INPUT|derived LogDirectory=derived LogFile=SD.txt|The log file \"derived/SD.txt\"|is the key-indirection file \"SD.txt\""
    "tamro_csum Generate: the input is the default log|cp in.bin tamro_csum.log|temp|tamro_csum||Generate tamro_csum.log new.props|The log file \"@/tamro_csum.log\"|is the input file \"tamro_csum.log\""
    "tamro_csum Generate: the checksums file is the default log||temp|tamro_csum||Generate in.bin tamro_csum.log|The log file \"@/tamro_csum.log\"|is the checksums file \"tamro_csum.log\""
    "tamro_csum Compare: the checksums file is the default log|cp c.props tamro_csum.log|temp|tamro_csum||Compare in.bin tamro_csum.log|The log file \"@/tamro_csum.log\"|is the checksums file \"tamro_csum.log\""
    "tamro_csum Compare: LogFile names the checksums file||temp|tamro_csum||Compare in.bin c.props LogFile=c.props|The log file \"@/c.props\"|is the checksums file \"c.props\""
    "tamro_auth JustValidate: the auth file is the default log|cp a.auth tamro_auth.log|temp|tamro_auth|$AUTH_PW\n|. tamro_auth.log JustValidate|The log file \"@/tamro_auth.log\"|is the authorization / authentication file \"./tamro_auth.log\""
    "tamro_auth: a new auth file over the log, second entry mistyped|cp a.auth tamro_auth.log|temp|tamro_auth|$AUTH_PW\n${AUTH_PW}y\n|. tamro_auth.log|The log file \"@/tamro_auth.log\"|is the authorization / authentication file \"./tamro_auth.log\""
    "tamro_auth JustValidate: the log is a hard link of the auth file|ln a.auth tamro_auth.log|temp|tamro_auth|$AUTH_PW\n|. a.auth JustValidate|The log file \"@/tamro_auth.log\"|$HARD_LINKS"
    "tamro_auth: LogFile names the properties file||temp|tamro_auth|$AUTH_PW\n$AUTH_PW\n|. new.auth LogDirectory=config_tamro LogFile=tamro.properties|The log file \"config_tamro/tamro.properties\"|is the properties file \"@/config_tamro/tamro.properties\""
    "tamro_sysq: LogFile names an earlier query result||temp|tamro_sysq||all q LogDirectory=q LogFile=System_State_Info.txt|The log file \"q/System_State_Info.txt\"|is the query result \"q/System_State_Info.txt\""
    "tamro_sysq: LogFile names a query result not written yet||temp|tamro_sysq||all q LogDirectory=q LogFile=System_ID_Info_Long.txt|The log file \"q/System_ID_Info_Long.txt\"|is the query result \"q/System_ID_Info_Long.txt\""
    "tamro: the log in TEMP has a second name|echo notes >notes.txt && ln notes.txt temp/tamro.txt|temp|tamro|$PW\n\n|Encrypt in.bin s.enc|The log file \"@/temp/tamro.txt\"|$HARD_LINKS"
    "tamro_csum: the log has a second name|echo notes >notes.txt && ln notes.txt tamro_csum.log|temp|tamro_csum||Generate in.bin new.props|The log file \"@/tamro_csum.log\"|$HARD_LINKS"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name setup temp program lines args text1 text2 <<<"$c"
    run=$work/run
    rm -rf "$run"
    cp -a "$base" "$run"
    (cd "$run" && eval "$setup") || fail "$name: setup failed"
    before=$(tree_state "$run")
    # shellcheck disable=SC2086 # the arguments are meant to split
    out=$(cd "$run" && printf '%b' "$lines" |
        TEMP=$run${temp:+/$temp} timeout 60 "$B/$program" $args noInteractive 2>&1)
    rc=$?
    [ "$rc" = 124 ] && fail "$name: the run did not end"
    expect_rc 1 "$name"
    for t in "$text1" "$text2"; do
        expect_text "${t//@/$run}" "$name"
    done
    # One message names both files.
    grep -F -- "${text1//@/$run}" <<<"$out" | grep -qF -- "${text2//@/$run}" ||
        fail "$name: no one line names both the log and the file"
    after=$(tree_state "$run")
    [ "$before" = "$after" ] || fail "$name: files changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -5)"
done

# A run that fails for another reason (a passphrase too short) still replaces
# the old log with its own.
run=$work/run
rm -rf "$run"
cp -a "$base" "$run"
echo 'the log of an earlier run' >"$run/temp/tamro.txt"
out=$(cd "$run" && printf 'short\n\n' | TEMP=$run/temp timeout 60 "$B/tamro" Encrypt in.bin s.enc noInteractive 2>&1)
rc=$?
expect_rc 1 "a failed run"
grep -qF 'earlier run' "$run/temp/tamro.txt" && fail "a failed run: the old log is still there"
grep -qF 'password length is too short' "$run/temp/tamro.txt" || fail "a failed run: its log lacks the failure"

finish "log is never a run file"
