#!/usr/bin/env bash
# Words given in the place of a mandatory argument, for every program that
# takes paths by position: a word holding '=' and a word longer than the
# argument takes are refused before any prompt, with the named form to use,
# and no file is read, written or created; the same value given by name
# works, and a word holding '=' where the argument is named elsewhere is an
# unknown setting like any other.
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

finish "words in the place of mandatory arguments"
