#!/usr/bin/env bash
# Words given in the place of a mandatory argument, for every program that
# takes paths by position: a word holding '=' and a word longer than the
# argument takes are refused before any prompt, with the named form to use,
# and no file is read, written or created; the same value given by name
# works, and a word holding '=' where the argument is named elsewhere is an
# unknown setting like any other. A file named like a built-in word (Help,
# Version, any letter case) or a setting's word in a file's place: the line is
# refused before any prompt with the message naming the word and how such a
# file is given, nothing written; Help and Version alone or with settings
# still show the usage, and the file given as ./<word> or by name is used.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

# The main program's log (in TEMP) goes outside the watched tree.
use_gpg_stand_in

PW='Correct-Horse-07'
# Enough lines for any program to get past its prompts, were it to reach them.
LINES="$PW\n$PW\n\n$PW\n$PW\n$PW\n$PW\n\n"

tree=$work/t
mkdir -p "$tree"
cd "$tree" || exit 1
head -c 5000 /dev/urandom >plain.bin
for f in out ct x cc pf; do
    printf 'precious %s\n' "$f" >"$f"
done
mkdir -p d m dd o
# A file and a directory whose relative names are exactly 1290 characters,
# the longest value the arguments take; one character more names neither.
seg=$(printf 'd%.0s' {1..250})
deep="$seg/$seg/$seg/$seg/$seg"
mkdir -p "$deep"
longf="$deep/$(printf 'f%.0s' {1..35})"
longd="$deep/$(printf 'e%.0s' {1..35})"
printf 'precious long\n' >"$longf"
mkdir -p "$longd"
[ ${#longf} = 1290 ] && [ ${#longd} = 1290 ] || fail "setup: long names of ${#longf} and ${#longd} characters"

# Every name, kind, size and content under the tree, as one digest.
tree_state() {
    (
        cd "$tree" && find . -printf '%y %s %p\n' | LC_ALL=C sort
        find . -type f -exec sha256sum {} + | LC_ALL=C sort
    ) | sha256sum
}

# run <program> <args...>: the run's output in $out and exit code in $rc.
run() {
    local prog=$1
    shift
    out=$(printf '%b' "$LINES" | "$B/$prog" "$@" 2>&1)
    rc=$?
}

# label | program | refused argument | expected message kind (eq or long) | arguments
# (the word %W stands for the refused word: %F the long file name plus one
# character, %D the long directory name plus one)
cases=(
    "tamro output|tamro|OutputFile|eq|Encrypt plain.bin out=1.enc noInteractive"
    "tamro input|tamro|InputFile|eq|Decrypt ct=1.enc new.dec noInteractive"
    "tamro action|tamro|Action|eq|Encrypt=1 plain.bin new.enc noInteractive"
    "tamro long output|tamro|OutputFile|long|Encrypt plain.bin %F noInteractive"
    "tamro_csum Generate|tamro_csum|PropertiesFile|eq|Generate plain.bin x=1.props"
    "tamro_csum Compare|tamro_csum|InputFile|eq|Compare cc=1.bin plain.props"
    "tamro_csum action|tamro_csum|Action|eq|Generate=1 plain.bin new.props"
    "tamro_csum long properties|tamro_csum|PropertiesFile|long|Generate plain.bin %F"
    "tamro_auth directory|tamro_auth|AuthFileDirectory|eq|d=1 new.txt noInteractive"
    "tamro_auth name|tamro_auth|AuthFileName|eq|d pf=1.txt noInteractive"
    "tamro_auth long directory|tamro_auth|AuthFileDirectory|long|%D new.txt noInteractive"
    "tamro_indir master|tamro_indir|KiMasterDirectory|eq|m=1 dd noInteractive"
    "tamro_indir derived|tamro_indir|KiDerivedDirectory|eq|m dd=1 noInteractive"
    "tamro_sdgen derived|tamro_sdgen|KiDerivedDirectory|eq|dd=1 noInteractive"
    "tamro_sdgen long derived|tamro_sdgen|KiDerivedDirectory|long|%D noInteractive"
    "tamro_sysq output|tamro_sysq|OutputDirectory|eq|System_State_Info o=1"
    "tamro_sysq long output|tamro_sysq|OutputDirectory|long|System_State_Info %D"
)
for c in "${cases[@]}"; do
    IFS='|' read -r label prog name kind words <<<"$c"
    read -r -a argv <<<"$words"
    word=
    for k in "${!argv[@]}"; do
        case ${argv[$k]} in
        %F) argv[k]="${longf}x" ;;
        %D) argv[k]="${longd}x" ;;
        esac
        case ${argv[$k]} in *=* | "${longf}x" | "${longd}x") [ -n "$word" ] || word=${argv[$k]} ;; esac
    done
    before=$(tree_state)
    run "$prog" "${argv[@]}"
    expect_rc 1 "$label"
    if [ "$kind" = eq ]; then
        expect_text "Value of argument \"$name\" holds '=' and cannot be given by position." "$label"
        expect_text "  Give it by name: $name=$word" "$label"
    else
        expect_text "Value of argument \"$name\" given by position is too long" "$label"
        expect_text "Len is: 1291, Global max: 4095, Arg-level max: 1290" "$label"
    fi
    lack_text "Enter " "$label"
    [ "$(tree_state)" = "$before" ] || fail "$label: the run changed files of the tree"
done

# The same values given by name work; the files named by the cut words stay.
LINES="$PW\n\n"
before_out=$(sha256sum <out)
run tamro Encrypt plain.bin OutputFile=out=1.enc noInteractive EncryptionModeFlag=Simple
expect_rc 0 "tamro OutputFile by name"
[ -s out=1.enc ] || fail "tamro OutputFile by name: out=1.enc not written"
[ "$(sha256sum <out)" = "$before_out" ] || fail "tamro OutputFile by name: out changed"

before_x=$(sha256sum <x)
run tamro_csum Generate plain.bin PropertiesFile=x=1.props
expect_rc 0 "tamro_csum PropertiesFile by name"
grep -q '^SHA2_256=' x=1.props || fail "tamro_csum PropertiesFile by name: x=1.props not written"
[ "$(sha256sum <x)" = "$before_x" ] || fail "tamro_csum PropertiesFile by name: x changed"

run tamro_csum Compare plain.bin PropertiesFile=x=1.props
expect_rc 0 "tamro_csum Compare, PropertiesFile by name"
expect_text "All hashes match" "tamro_csum Compare, PropertiesFile by name"

# A word holding '=' in the place of an argument named elsewhere on the line is
# not that argument's value: a utility reports and ignores it, tamro refuses it.
run tamro_csum Generate plain.bin Other=1 PropertiesFile=y.props
expect_rc 0 "unknown setting in a named argument's place"
expect_text "handle_command_line(): argv[3]; Argument not recognized" "unknown setting in a named argument's place"
[ -s y.props ] || fail "unknown setting in a named argument's place: y.props not written"
[ ! -e Other ] || fail "unknown setting in a named argument's place: Other written"

run tamro Encrypt plain.bin Other=1 OutputFile=z.enc noInteractive EncryptionModeFlag=Simple
expect_rc 1 "tamro, unknown setting in a named argument's place"
expect_text "handle_command_line(): argv[3]; Argument not recognized" "tamro, unknown setting in a named argument's place"
[ ! -e z.enc ] && [ ! -e Other ] || fail "tamro, unknown setting in a named argument's place: a file was written"

# --- Files named like a built-in word or a setting's word ---------------------------
LINES="$PW\n$PW\n\n$PW\n$PW\n$PW\n$PW\n\n"
printf 'precious VERSION\n' >VERSION
printf 'precious version\n' >version
printf 'precious help\n' >help
printf 'an older help.enc\n' >help.enc
# Checksums of another file: a Compare of VERSION against them must fail.
"$B/tamro_csum" Generate plain.bin ref.properties >/dev/null 2>&1 || fail "setup: ref.properties"
# A directory where tamro_auth's file is named Version (given by name), made
# and opened with $PW: a wrong passphrase must then fail.
mkdir -p ad
run tamro_auth ad AuthFileName=Version noInteractive
expect_rc 0 "tamro_auth, AuthFileName=Version"
[ -s ad/Version ] || fail "tamro_auth, AuthFileName=Version: ad/Version not written"
mkdir -p "$work/logs"

# label | program | word | argument whose place the word takes ("" for none) |
# kind (usage: Help or Version with a job, setting: a setting's word) | arguments
# (%L stands for LogDirectory= outside the tree, for the programs that open their
# log while they apply the settings)
cases=(
    "tamro VERSION as input|tamro|VERSION|InputFile|usage|Encrypt VERSION VERSION.enc noInteractive"
    "tamro help as input|tamro|help|InputFile|usage|Encrypt help help.enc"
    "tamro version as output|tamro|version|OutputFile|usage|Encrypt plain.bin version"
    "tamro HeLp as action|tamro|HeLp|Action|usage|HeLp plain.bin new.enc noInteractive"
    "tamro Version after the files|tamro|Version||usage|Decrypt ct new.dec Version"
    "tamro_csum VERSION compared|tamro_csum|VERSION|InputFile|usage|Compare VERSION ref.properties"
    "tamro_csum help as properties|tamro_csum|help|PropertiesFile|usage|Generate plain.bin help"
    "tamro_auth Version as name|tamro_auth|Version|AuthFileName|usage|ad Version JustValidate noInteractive"
    "tamro_auth VERSION as directory|tamro_auth|VERSION|AuthFileDirectory|usage|VERSION pass.txt noInteractive"
    "tamro_indir version as derived|tamro_indir|version|KiDerivedDirectory|usage|m version noInteractive"
    "tamro_indir HELP as master|tamro_indir|HELP|KiMasterDirectory|usage|HELP dd noInteractive"
    "tamro_sdgen Version with the directory by name|tamro_sdgen|Version||usage|KiDerivedDirectory=dd Version"
    "tamro_sysq VERSION as output|tamro_sysq|VERSION|OutputDirectory|usage|System_State_Info VERSION"
    "tamro_sysq help as query list|tamro_sysq|help|QueryIDlist|usage|help o"
    "tamro noInteractive as input|tamro|noInteractive|InputFile|setting|Encrypt noInteractive new.enc"
    "tamro SaveAdminBytes as output|tamro|SaveAdminBytes|OutputFile|setting|Encrypt plain.bin SaveAdminBytes noInteractive"
    "tamro ShowArgValues as output|tamro|ShowArgValues|OutputFile|setting|Encrypt plain.bin ShowArgValues"
    "tamro_csum ShowArgValues as properties|tamro_csum|ShowArgValues|PropertiesFile|setting|Generate plain.bin ShowArgValues"
    "tamro_auth noInteractive as name|tamro_auth|noInteractive|AuthFileName|setting|ad noInteractive JustValidate"
    "tamro_indir noInteractive as derived|tamro_indir|noInteractive|KiDerivedDirectory|setting|m noInteractive %L"
    "tamro_sdgen noInteractive as directory|tamro_sdgen|noInteractive|KiDerivedDirectory|setting|noInteractive %L"
    "tamro_sysq noInteractive as output|tamro_sysq|noInteractive|OutputDirectory|setting|System_State_Info noInteractive %L"
)
for c in "${cases[@]}"; do
    IFS='|' read -r label prog word name kind words <<<"$c"
    read -r -a argv <<<"$words"
    for k in "${!argv[@]}"; do
        [ "${argv[$k]}" = %L ] && argv[k]="LogDirectory=$work/logs"
    done
    before=$(tree_state)
    run "$prog" "${argv[@]}"
    expect_rc 1 "$label"
    builtin=Version
    case $word in [Hh][Ee][Ll][Pp]) builtin=Help ;; esac
    if [ -z "$name" ]; then
        expect_text "The built-in word \"$word\" is given alone or with settings, not with an action or a file: no job is done.
  A file of that name is given as <argument>=$word or ./$word" "$label"
    elif [ "$kind" = usage ]; then
        expect_text "\"$word\" in the place of argument \"$name\" is the built-in word $builtin, which is given alone or with settings: no job is done.
  A file of that name is given as $name=$word or ./$word" "$label"
    else
        expect_text "\"$word\" in the place of argument \"$name\" is read as a setting's word, not as that argument's value.
  A file of that name is given as $name=$word or ./$word" "$label"
    fi
    if [ "$kind" = usage ]; then
        [ "$(grep -c '^handle_command_line():' <<<"$out")" = 1 ] || fail "$label: not one message"
    fi
    lack_text "Enter " "$label"
    lack_text "Argument Values are:" "$label"
    [ "$(tree_state)" = "$before" ] || fail "$label: the run changed files of the tree"
done

# Help and Version alone, or with settings, still show the usage and change nothing.
for c in "tamro|Help" "tamro|VERSION" "tamro_auth|help LogDirectory=$work/logs" "tamro_auth|Version" \
    "tamro_indir|HELP ShowArgValues" "tamro_indir|version" "tamro_sdgen|Help noInteractive" \
    "tamro_sdgen|Version" "tamro_csum|help" "tamro_csum|vErSiOn ShowArgValues" "tamro_sysq|Help" \
    "tamro_sysq|Version"; do
    IFS='|' read -r prog words <<<"$c"
    read -r -a argv <<<"$words"
    before=$(tree_state)
    run "$prog" "${argv[@]}"
    expect_rc 0 "$prog $words"
    case ${argv[0]} in
    [Hh]*) expect_text "$prog usage is:" "$prog $words" ;;
    *) expect_text "Version 1.0" "$prog $words" && lack_text "usage is:" "$prog $words" ;;
    esac
    lack_text "A file of that name" "$prog $words"
    [ "$(tree_state)" = "$before" ] || fail "$prog $words: the run changed files of the tree"
done

# The same files given as ./<word> or by name are used.
LINES="$PW\n\n"
run tamro Encrypt ./VERSION VERSION.enc noInteractive EncryptionModeFlag=Simple
expect_rc 0 "tamro Encrypt ./VERSION"
run tamro Decrypt VERSION.enc ./Version noInteractive
expect_rc 0 "tamro Decrypt to ./Version"
cmp -s Version VERSION || fail "tamro: ./VERSION did not come back as ./Version"
before_help=$(sha256sum <help.enc)
run tamro Encrypt InputFile=help OutputFile=help.enc noInteractive EncryptionModeFlag=Simple
expect_rc 0 "tamro InputFile=help"
[ "$(sha256sum <help.enc)" != "$before_help" ] || fail "tamro InputFile=help: help.enc kept"
run tamro Decrypt help.enc ./HELP noInteractive
expect_rc 0 "tamro Decrypt to ./HELP"
cmp -s HELP help || fail "tamro: help did not come back as ./HELP"

run tamro_csum Compare ./VERSION ref.properties
expect_rc 1 "tamro_csum Compare ./VERSION with another file's checksums"
expect_text "At least one hash does not match" "tamro_csum Compare ./VERSION"
run tamro_csum Generate InputFile=VERSION ./help.props
expect_rc 0 "tamro_csum Generate InputFile=VERSION"
run tamro_csum Compare ./VERSION PropertiesFile=help.props
expect_rc 0 "tamro_csum Compare ./VERSION with its checksums"
expect_text "All hashes match" "tamro_csum Compare ./VERSION with its checksums"

LINES="Wrong-Horse-08\n"
run tamro_auth ad ./Version noInteractive JustValidate
expect_rc 1 "tamro_auth ./Version, wrong passphrase"
lack_text "Validation succeeded." "tamro_auth ./Version, wrong passphrase"
LINES="$PW\n"
run tamro_auth ad ./Version noInteractive JustValidate
expect_rc 0 "tamro_auth ./Version"
expect_text "Validation succeeded." "tamro_auth ./Version"

mkdir -p Help VeRsIoN help-out
LINES='Master#Pass1\nMaster#Pass1\nkf\nkf\n'"$tree/plain.bin\n$tree/plain.bin"'\n\nData#Pass22\nData#Pass22\nRecov#Pass33\nRecov#Pass33\n'
run tamro_indir ./Help KiDerivedDirectory=VeRsIoN noInteractive
expect_rc 0 "tamro_indir ./Help"
ls Help/BP_*.txt >/dev/null 2>&1 || fail "tamro_indir ./Help: no master set"
ls VeRsIoN/LP_*.txt >/dev/null 2>&1 || fail "tamro_indir KiDerivedDirectory=VeRsIoN: no derived set"
LINES='Data#Pass22\nData#Pass22\nRecov#Pass33\nRecov#Pass33\n'
run tamro_sdgen ./VeRsIoN noInteractive
expect_rc 0 "tamro_sdgen ./VeRsIoN"
[ -f VeRsIoN/SD.txt ] || fail "tamro_sdgen ./VeRsIoN: no SD.txt"
mkdir -p version-dir
run tamro_sysq System_ID_Info_Short OutputDirectory=help-out
expect_rc 0 "tamro_sysq OutputDirectory=help-out"
[ -s help-out/System_ID_Info_Short.txt ] || fail "tamro_sysq: no result"

finish "words in the place of mandatory arguments"
