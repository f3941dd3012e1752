#!/bin/bash
# Where every program writes: its error reports (with the system's reason for a
# failed system call) on standard error and, when a log is open, in the log;
# its ordinary output on standard output; the two in the order written when
# they share one terminal or file.
source "$(dirname "$0")/lib/checks.sh" "$1"

# program | arguments | log file ("-": none is open yet) | error report |
# system reason ("-": none) | ordinary output before the error
cases=(
    "tamro|Encrypt in.txt out.bin GpgProgramFullPathname=/nonexistent/gpg|tamro.txt|set_gpg_prog(): The specfied GPG program is invalid|-|Date and Time are:"
    "tamro_csum|Compare in.txt missing.properties|tamro_csum.log|verify_file_checksums(): failed trying to validate properties file|No such file or directory|Checksum Utility"
    "tamro_sysq|System_State_Info D DebugContext=Bogus|-|parse_debug_context(): Context \"Bogus\" does not have exactly three parts.|-|Date and Time are:"
    "tamro_auth|. missing.dat JustValidate noInteractive|tamro_auth.log|validate_auth_file(): failed trying to validate auth file|No such file or directory|Validating Authentication / Authorization File..."
    "tamro_indir|/nonexistent/m d noInteractive|-|Error calling stat() for directory \"/nonexistent/m\"|No such file or directory|Date and Time are:"
    "tamro_sdgen|d noInteractive|tamro_sdgen.log|restore_sd_data_file(): No Data Encryption password was given (the input ended before a Data Encryption password line)|-|Generating Self-Destruct file from Self-Destruct Recovery file..."
)

# First line of file $2 that holds $1, or nothing.
line_of() {
    grep -nF -- "$1" "$2" | head -1 | cut -d: -f1
}

for row in "${cases[@]}"; do
    IFS='|' read -r program arguments log error reason ordinary <<<"$row"
    dir="$work/$program"
    mkdir -p "$dir/D" "$dir/d"
    echo "plain text" >"$dir/in.txt"
    read -r -a words <<<"$arguments"

    (cd "$dir" && TEMP="$dir" "$B/$program" "${words[@]}" </dev/null >"$dir/stdout" 2>"$dir/stderr")
    rc=$?
    expect_rc 1 "$program"
    grep -qF -- "$error" "$dir/stderr" || fail "$program: standard error lacks \"$error\""
    grep -qF -- "$error" "$dir/stdout" && fail "$program: standard output holds \"$error\""
    if [ "$reason" != - ]; then
        grep -qF -- "$reason" "$dir/stderr" || fail "$program: standard error lacks \"$reason\""
        grep -qF -- "$reason" "$dir/stdout" && fail "$program: standard output holds \"$reason\""
    fi
    grep -qF -- "$ordinary" "$dir/stdout" || fail "$program: standard output lacks \"$ordinary\""
    grep -qF -- "$ordinary" "$dir/stderr" && fail "$program: standard error holds \"$ordinary\""
    if [ "$log" != - ]; then
        grep -qF -- "$error" "$dir/$log" || fail "$program: log $log lacks \"$error\""
        if [ "$reason" != - ]; then
            grep -qF -- "$reason" "$dir/$log" || fail "$program: log $log lacks \"$reason\""
        fi
    fi

    # Both streams into one file: the error follows the output written before it.
    (cd "$dir" && TEMP="$dir" "$B/$program" "${words[@]}" </dev/null >"$dir/both" 2>&1)
    at_ordinary=$(line_of "$ordinary" "$dir/both")
    at_error=$(line_of "$error" "$dir/both")
    if [ -z "$at_ordinary" ] || [ -z "$at_error" ] || [ "$at_ordinary" -ge "$at_error" ]; then
        fail "$program: output and error out of order (lines ${at_ordinary:-none} and ${at_error:-none})"
    fi
done

finish "error streams"
