#!/usr/bin/env bash
# What the programs echo of a word, a value or a name the user gave (on the
# command line, in a properties file, in the environment or as the program's
# own name) shows its control characters and bytes that are not UTF-8 as
# "\xNN", on the console and in the log alike: no control byte but the line
# feed reaches either, and every message stays on its own lines.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"

use_gpg_stand_in
PW='Correct-Horse-07'

# label | program | properties file text (printf %b; empty: none) | text the
# output must hold | arguments (words split on blanks, each read with printf
# %b). A program named "./csum\e[31m" is a link to tamro_csum by that name; a
# row whose program is "TEMP=..." runs tamro with TEMP set to that directory.
rows=(
    'word on the command line|tamro_csum||Argument text is: "missing\x1B[31mred"|Generate missing\e[31mred p.p'
    'value from a properties file|tamro|EncryptionModeFlag=Sim\e[31mple\n|Argument value is: "Sim\x1B[31mple"|Encrypt in.bin out.enc noInteractive'
    'shown values|tamro||"LogFile"="a\x1B[31mb.txt"|Encrypt in.bin out.enc noInteractive EncryptionModeFlag=Simple ShowArgValues LogFile=a\e[31mb.txt'
    'positional word with an equals sign|tamro||Give it by name: OutputFile=\x1B[31m=x|Encrypt in.bin \e[31m=x noInteractive'
    'positional word with a line feed|tamro||Give it by name: OutputFile=a\x0A=x|Encrypt in.bin a\n=x noInteractive'
    'written properties file with OSC and BEL|tamro_csum||wrote to properties file "pp\x1B]0;X\x07.properties"|Generate in.bin pp\e]0;X\a.properties'
    'written properties file not UTF-8|tamro_csum||wrote to properties file "q\xFF.properties"|Generate in.bin q\xff.properties'
    'refused KeyfilesBaseDirectory|tamro||Argument text is: "KeyfilesBaseDirectory=\x01\x02\xFF\xFE"|Encrypt in.bin out.enc noInteractive KeyfilesBaseDirectory=\x01\x02\xff\xfe'
    'refused OneTimePadAlgorithm|tamro||Argument text is: "OneTimePadAlgorithm=\x01\x02\xFF\xFE"|Encrypt in.bin out.enc noInteractive OneTimePadAlgorithm=\x01\x02\xff\xfe'
    'refused KeyfilesBaseDirectory from a properties file|tamro|KeyfilesBaseDirectory=\x01\x02\xff\xfe\n|Argument value is: "\x01\x02\xFF\xFE"|Encrypt in.bin out.enc noInteractive'
    'refused DebugContext|tamro_sysq||Context "A:all:L\x1B" must have third argument|System_State_Info o DebugContext=A:all:L\e'
    'unknown word a utility ignores|tamro_csum||Argument text is: "Bogus=a\x0Ab"|Generate in.bin c.props Bogus=a\nb'
    'program started by a name with ESC|./csum\e[31m||csum\x1B[31m usage is:|Help'
    'temporary directory with ESC|TEMP=t\e[31mmp||(the directory, escaped)|Help'
)

n=0
for r in "${rows[@]}"; do
    IFS='|' read -r label prog props expect words <<<"$r"
    n=$((n + 1))
    d=$work/r$n
    mkdir -p "$d/o" "$d/temp"
    cd "$d" || exit 1
    printf 'data\n' >in.bin
    export TEMP=$d/temp
    read -r -a raw <<<"$words"
    argv=()
    for w in "${raw[@]}"; do
        argv+=("$(printf '%b' "$w")")
    done
    case $prog in
    tamro* | tamro_*) cmd=("$B/$prog") ;;
    ./*)
        name=$(printf '%b' "$prog")
        ln -s "$B/tamro_csum" "$name"
        cmd=("$name")
        ;;
    TEMP=*)
        TEMP=$d/$(printf '%b' "${prog#TEMP=}")
        mkdir -p "$TEMP"
        expect="Default: \"$d/t\\x1B[31mmp\""
        cmd=("$B/tamro")
        ;;
    esac
    if [ -n "$props" ]; then
        module=$(basename "$prog")
        mkdir -p "config_$module"
        printf '%b' "$props" >"config_$module/$module.properties"
        chmod 600 "config_$module/$module.properties"
    fi
    printf '%s\n\n' "$PW" | "${cmd[@]}" "${argv[@]}" >"$work/out.$n" 2>"$work/err.$n"
    out=$(cat "$work/out.$n" "$work/err.$n")
    expect_text "$expect" "$label"
    expect_clean_file "$work/out.$n" "$label (standard output)"
    expect_clean_file "$work/err.$n" "$label (standard error)"
    # Every log the run left, in its directory or in TEMP.
    while IFS= read -r -d '' log; do
        expect_clean_file "$log" "$label (log)"
    done < <(find "$d" "$TEMP" -maxdepth 1 -type f \( -name '*.log' -o -name '*.txt' \) -print0)
done

# The shown values name the log file twice (the word and the setting); the
# log, whose name holds ESC, was written (and checked above).
grep -c '"LogFile"="a\\x1B\[31mb.txt"' "$work/out.3" | grep -qx 2 ||
    fail "shown values: the log file's name is not shown twice"
[ -s "$work/r3/temp/a"$'\e'"[31mb.txt" ] || fail "shown values: no log under the name given"
# A word holding a line feed leaves the refusal on one line.
grep -qx '  Give it by name: OutputFile=a\\x0A=x' "$work/err.5" ||
    fail "positional word with a line feed: the refusal is not one line"
# The utility's log has the escaped name of the file it wrote.
grep -qF 'wrote to properties file "pp\x1B]0;X\x07.properties"' "$work/r6/tamro_csum.log" ||
    fail "written properties file: the log lacks the escaped name"

finish "echoed text is escaped"
