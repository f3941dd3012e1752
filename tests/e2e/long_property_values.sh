#!/usr/bin/env bash
# A value in the properties file longer than its setting takes is refused as
# the same value on the command line is, naming the line and the setting,
# before anything is written: no log is opened, created or changed, no output
# is made. Cut to the length the setting keeps, each value here would name an
# existing directory or program, which the run would then have used.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

use_gpg_stand_in
tree=$work/t
mkdir -p "$tree/temp" "$tree/dd" "$tree/config_tamro" "$tree/config_tamro_indir"
export TEMP=$tree/temp
cd "$tree" || exit 1
printf 'plain\n' >in.bin

# A directory whose absolute name has exactly 1024 characters (the longest a
# log directory takes), one of 1100 inside it, and a program of 1290
# characters (the longest a program path takes) inside that.
d1024=$tree
while [ $((${#d1024} + 201)) -le 1024 ]; do
    d1024=$d1024/$(printf 'a%.0s' {1..200})
done
d1024=$d1024/$(head -c $((1024 - ${#d1024} - 1)) /dev/zero | tr '\0' b)
d1100=$d1024/$(printf 'c%.0s' {1..75})
p1290=$d1100/$(head -c $((1290 - ${#d1100} - 1)) /dev/zero | tr '\0' g)
mkdir -p "$d1100"
cp "$work/bin/gpg" "$p1290"
[ ${#d1024} = 1024 ] && [ ${#d1100} = 1100 ] && [ ${#p1290} = 1290 ] ||
    fail "setup: names of ${#d1024}, ${#d1100} and ${#p1290} characters"

# The previous run's logs, which a refused run must leave as they are.
printf 'previous run\n' >temp/tamro.txt
printf 'previous run\n' >tamro_sdgen.log
printf 'previous run\n' >tamro_indir.log

# Every name, kind, size and content under the tree, as one digest.
tree_state() {
    (
        cd "$tree" && find . -printf '%y %s %p\n' | LC_ALL=C sort
        find . -type f -exec sha256sum {} + | LC_ALL=C sort
    ) | sha256sum
}

# label | program | its configuration module | setting | value | its length |
# the setting's maximum | arguments
rows=(
    "tamro, log directory of 1100|tamro|tamro|LogDirectory|$d1100|1100|1024|Encrypt in.bin out.enc noInteractive EncryptionModeFlag=Simple"
    "tamro, GPG program of 1299|tamro|tamro|GpgProgramFullPathname|${p1290}-notthere|1299|1290|Encrypt in.bin out.enc noInteractive EncryptionModeFlag=Simple"
    "tamro_sdgen, log directory of 1100|tamro_sdgen|tamro_indir|LogDirectory|$d1100|1100|1024|dd noInteractive"
    "tamro_sdgen, query program of 1299|tamro_sdgen|tamro_indir|SystemQueryProgram|${p1290}-notthere|1299|1290|dd noInteractive"
    "tamro_indir, log file of 257|tamro_indir|tamro_indir|LogFile|$(printf 'l%.0s' {1..253}).log|257|256|dd dd noInteractive"
)
for r in "${rows[@]}"; do
    IFS='|' read -r label prog module name value length max words <<<"$r"
    read -r -a argv <<<"$words"
    props=config_$module/$module.properties
    rm -f config_*/*.properties
    printf '# settings of the suite\n%s=%s\n' "$name" "$value" >"$props"
    chmod 600 "$props"
    before=$(tree_state)
    out=$(printf 'Correct-Horse-07\nCorrect-Horse-07\n\n' | "$B/$prog" "${argv[@]}" 2>&1)
    rc=$?
    expect_rc 1 "$label"
    expect_text "handle_config_dir_arg(): Line 2 of the properties file; Argument \"$name\" value is too long:" "$label"
    expect_text "$tree/$props" "$label"
    expect_text "Len is: $length, Global max: 4095, Arg-level max: $max" "$label"
    lack_text "will be truncated" "$label"
    lack_text "Enter " "$label"
    [ "$(tree_state)" = "$before" ] || fail "$label: the run changed files of the tree"
done

# The same values on the command line are refused as well.
rm -f config_*/*.properties
before=$(tree_state)
out=$("$B/tamro" Encrypt in.bin out.enc noInteractive "LogDirectory=$d1100" </dev/null 2>&1)
rc=$?
expect_rc 1 "tamro, log directory of 1100 on the command line"
expect_text "Argument value is too long" "tamro, log directory of 1100 on the command line"
[ "$(tree_state)" = "$before" ] || fail "command line: the run changed files of the tree"

# The longest values are taken whole: the log goes where the file says.
printf 'LogDirectory=%s\n' "$d1024" >config_tamro/tamro.properties
chmod 600 config_tamro/tamro.properties
out=$(printf 'Correct-Horse-07\n\n' | "$B/tamro" Encrypt in.bin out.enc noInteractive EncryptionModeFlag=Simple 2>&1)
rc=$?
expect_rc 0 "tamro, log directory of 1024"
[ -s "$d1024/tamro.txt" ] || fail "tamro, log directory of 1024: no log in the directory named"
[ "$(cat temp/tamro.txt)" = "previous run" ] || fail "tamro, log directory of 1024: TEMP's log changed"

finish "long property values"
