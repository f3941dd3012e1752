#!/usr/bin/env bash
# tamro_csum as a user runs it: Generate with the digests checked against
# independent tools and the file against the golden file, Compare with a match,
# a mismatch and its exit code, malformed stored values (over-long ones
# included), properties files that are not text, lists of checksum
# names, the input file kept from being its own properties file, an existing
# properties file kept by a failed run, and mismatch codes that no process can
# return.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
CSUM=$B/tamro_csum
DATA=$(cd "$(dirname "$0")/../data" && pwd)

# Runs tamro_csum in $work/<dir> (created when missing); output in $out, exit
# code in $rc.
csum_in() {
    local dir=$1
    shift
    mkdir -p "$work/$dir"
    out=$(cd "$work/$dir" && "$CSUM" "$@" </dev/null 2>&1)
    rc=$?
}

# The value of one property of a checksums file.
prop() {
    sed -n "s/^$1=//p" "$2"
}

# The keys of a checksums file, in file order, on one line.
keys() {
    grep -v '^#' "$1" | grep . | sed 's/=.*//' | tr '\n' ' '
}

upper() {
    tr a-f A-F
}

# Digests of a file from independent tools, in upper-case hex.
oracle() {
    local kind=$1 f=$2
    case $kind in
    MD5) md5sum <"$f" | cut -d' ' -f1 | upper ;;
    SHA1) sha1sum <"$f" | cut -d' ' -f1 | upper ;;
    SHA2_*) sha"${kind#SHA2_}"sum <"$f" | cut -d' ' -f1 | upper ;;
    SHA3_*) openssl dgst -sha3-"${kind#SHA3_}" -r <"$f" | cut -d' ' -f1 | upper ;;
    SHAKE128 | SHAKE256)
        python3 -c 'import hashlib,sys; d=open(sys.argv[1],"rb").read(); print(getattr(hashlib, "shake_" + sys.argv[2])(d).hexdigest(int(sys.argv[3])))' \
            "$f" "${kind#SHAKE}" "${3:-256}" | upper
        ;;
    TBH | TBHX) python3 "$DATA/tbh_model.py" "$kind" "${3:-256}" 1 "$f" | tr -d '\r\n' | upper ;;
    esac
}

ALL14="MD5 SHA1 SHA2_224 SHA2_256 SHA2_384 SHA2_512 SHA3_224 SHA3_256 SHA3_384 SHA3_512 TBH TBHX SHAKE128 SHAKE256 "
DEFAULT12="SHA2_224 SHA2_256 SHA2_384 SHA2_512 SHA3_224 SHA3_256 SHA3_384 SHA3_512 TBH TBHX SHAKE128 SHAKE256 "

# --- Generate: digests against independent tools, then Compare -----------------------
mkdir -p "$work/gen"
for n in 0 4095 4096 4097 3145733; do
    head -c "$n" /dev/urandom >"$work/gen/in_$n.bin"
    csum_in gen Generate "in_$n.bin" "in_$n.properties" ChecksumAlgorithms=all
    expect_rc 0 "generate $n bytes"
    expect_text "Computed checksums and wrote to properties file \"in_$n.properties\"." "generate $n"
    p=$work/gen/in_$n.properties
    [ "$(keys "$p")" = "$ALL14" ] || fail "generate $n: keys $(keys "$p")"
    kinds="MD5 SHA1 SHA2_224 SHA2_256 SHA2_384 SHA2_512 SHA3_224 SHA3_256 SHA3_384 SHA3_512 SHAKE128 SHAKE256"
    # The Table Hash model is too slow for megabytes; the library tests cover those.
    [ "$n" -le 4097 ] && kinds="$kinds TBH TBHX"
    for k in $kinds; do
        [ "$(prop "$k" "$p")" = "$(oracle "$k" "$work/gen/in_$n.bin")" ] || fail "generate $n: $k differs from the independent tool"
    done
    [ "$(stat -c %a "$p")" = 600 ] || fail "generate $n: properties file mode $(stat -c %a "$p")"
    csum_in gen Compare "in_$n.bin" "in_$n.properties"
    expect_rc 0 "compare $n bytes"
    expect_text "All hashes match (14 of 14 match)." "compare $n"
done
# The log is the base name with ".log" in the current directory, private,
# overwritten by every run.
[ "$(stat -c %a "$work/gen/tamro_csum.log")" = 600 ] || fail "log mode"
grep -qF "All hashes match (14 of 14 match)." "$work/gen/tamro_csum.log" || fail "log lacks the result"
[ "$(grep -c 'Checksum Utility' "$work/gen/tamro_csum.log")" = 1 ] || fail "log not overwritten"

# The default set: twelve digests, MD5 and SHA-1 left out.
csum_in gen Generate in_4097.bin default.properties
expect_rc 0 "default set"
[ "$(keys "$work/gen/default.properties")" = "$DEFAULT12" ] || fail "default set: keys $(keys "$work/gen/default.properties")"
[ "$(prop SHAKE256 "$work/gen/default.properties" | wc -c)" = 513 ] || fail "default set: SHAKE256 is not 256 bytes"

# --- the file byte for byte against the golden file --------------------------------------
mkdir -p "$work/golden"
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 131 + 17) % 256 for i in range(5000)))' >"$work/golden/golden_input.bin"
csum_in golden Generate golden_input.bin golden.properties ChecksumAlgorithms=ALL ShakeLength=20
expect_rc 0 "golden"
sed -E '2s/^(# Properties file generated on: )[0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}$/\1<TIMESTAMP>/' \
    "$work/golden/golden.properties" >"$work/golden/masked"
cmp -s "$work/golden/masked" "$DATA/csumfile_golden.properties" || fail "golden: the file differs from csumfile_golden.properties"

# --- Compare: a changed byte, the mismatch code ---------------------------------------------
mkdir -p "$work/cmp"
head -c 100000 /dev/urandom >"$work/cmp/in.bin"
csum_in cmp Generate in.bin in.properties
expect_rc 0 "compare setup"
cp "$work/cmp/in.bin" "$work/cmp/orig.bin"
printf '\x5a' | dd of="$work/cmp/in.bin" bs=1 seek=54321 conv=notrunc status=none
cmp -s "$work/cmp/in.bin" "$work/cmp/orig.bin" && printf '\xa5' | dd of="$work/cmp/in.bin" bs=1 seek=54321 conv=notrunc status=none
for code in default 0 3 255; do
    if [ "$code" = default ]; then
        csum_in cmp Compare in.bin in.properties
        want=1
    else
        csum_in cmp Compare in.bin in.properties "ExitCodeForMismatch=$code"
        want=$code
    fi
    expect_rc "$want" "mismatch, code $code"
    expect_text "At least one hash does not match (0 of 12 match)." "mismatch, code $code"
    lack_text "tamro_csum():" "mismatch, code $code is no failure"
done
# Without teardown the log still holds the verdict.
grep -qF "At least one hash does not match (0 of 12 match)." "$work/cmp/tamro_csum.log" || fail "mismatch: log lacks the verdict"

csum_in cmp Compare in.bin in.properties Verbose
expect_text "SHA-256 does not  match." "verbose mismatch"
expect_text "Prop => Properties File; File => Input File" "verbose mismatch"

cp "$work/cmp/orig.bin" "$work/cmp/in.bin"
csum_in cmp Compare in.bin in.properties Verbose ExitCodeForMismatch=9
expect_rc 0 "verbose match"
expect_text "SHA3-512 matches exactly." "verbose match"
expect_text "All hashes match (12 of 12 match)." "verbose match"

# --- Compare: malformed stored values fail with exit code 1 ----------------------------------
good=$(prop SHA2_256 "$work/cmp/in.properties")
for bad in "${good:2}" "${good}00" "G${good:1}" "${good:1}"; do
    printf '\nSHA2_256=%s\n' "$bad" >"$work/cmp/bad.properties"
    csum_in cmp Compare in.bin bad.properties ExitCodeForMismatch=5
    expect_rc 1 "stored value '$bad'"
    expect_text "tamro_csum(): Failed verifying file checksums match values in checksums properties file" "stored value '$bad'"
    lack_text "match (" "stored value '$bad'"
done
printf '\nSHA2_256=%s\n' "${good:2}" >"$work/cmp/bad.properties"
csum_in cmp Compare in.bin bad.properties
expect_text 'Hash "SHA-256" has length 31 in props file, but length 32 when computed' "short stored value"
printf '\nSHA2_256=G%s\n' "${good:1}" >"$work/cmp/bad.properties"
csum_in cmp Compare in.bin bad.properties
expect_text 'Failed converting value for property "SHA2_256" from hex to binary' "stored value not hex"

# A key that names a checksum in other letters, or a checksum given two values,
# makes the file malformed (exit code 1, naming the line), even beside a right
# digest; a file that names no checksum verifies nothing, which fails too.
wrong_md5=00000000000000000000000000000000
md5=$(md5sum <"$work/cmp/in.bin" | cut -c1-32 | tr a-f A-F)
# label | file text | exit code | text in the output
while IFS='|' read -r label text code expect; do
    printf '%b' "$text" >"$work/cmp/keys.properties"
    csum_in cmp Compare in.bin keys.properties Verbose ExitCodeForMismatch=0
    expect_rc "$code" "$label"
    expect_text "$expect" "$label"
    if [ "$code" = 1 ]; then
        expect_text "tamro_csum(): Failed verifying file checksums match values in checksums properties file" "$label"
        lack_text "match (" "$label"
    fi
done <<EOF2
md5 beside a right SHA2_256|md5=$wrong_md5\nSHA2_256=$good\n|1|load_properties_hash(): Line 1 of the properties file holds the key "md5", which is the key "MD5" but for letter case:
Sha2_256 after the right SHA2_256|SHA2_256=$good\n\nSha2_256=00\n|1|load_properties_hash(): Line 3 of the properties file holds the key "Sha2_256", which is the key "SHA2_256" but for letter case:
MD5 wrong, then right|MD5=$wrong_md5\nMD5=$md5\nSHA2_256=$good\n|1|load_properties_hash(): Line 2 of the properties file gives the key "MD5" a value other than the one an earlier line gave it:
MD5 right, then wrong|MD5=$md5\nSHA2_256=$good\n# note\nMD5=$wrong_md5\n|1|load_properties_hash(): Line 4 of the properties file gives the key "MD5" a value other than the one an earlier line gave it:
MD5 right twice|MD5=$md5\nSHA2_256=$good\n MD5 = $md5\n|0|All hashes match (2 of 2 match).
no checksum key|SHA256=$good\nSHA-256=00\n|1|holds none of the checksum properties, so nothing can be verified
EOF2
lack_text "0 of 0" "no checksum key"

# A properties file that does not exist passes the command line and fails the comparison.
csum_in cmp Compare in.bin absent.properties ExitCodeForMismatch=4
expect_rc 1 "absent properties file"
expect_text "verify_file_checksums(): failed trying to validate properties file" "absent properties file"

# --- Compare: over-long TBH, TBHX and SHAKE values are malformed, not cut ----------------------
mkdir -p "$work/long"
head -c 5000 /dev/urandom >"$work/long/in.bin"
csum_in long Generate in.bin in.properties ChecksumAlgorithms=TBH,SHAKE128 ShakeLength=645
expect_rc 0 "645-byte values"
tbh=$(prop TBH "$work/long/in.properties")
shake=$(prop SHAKE128 "$work/long/in.properties")
[ "${#tbh}" = 1290 ] && [ "${#shake}" = 1290 ] || fail "645-byte values: ${#tbh} and ${#shake} hex digits"
shake646=$(oracle SHAKE128 "$work/long/in.bin" 646)
[ "${shake646:0:1290}" = "$shake" ] || fail "645-byte SHAKE128 differs from the independent tool"
csum_in long Compare in.bin in.properties ExitCodeForMismatch=7
expect_rc 0 "645-byte values compare"
expect_text "All hashes match (2 of 2 match)." "645-byte values compare"
# The 646-byte SHAKE starts with the 645-byte one: cut, it would match.
for bad in "TBH=${tbh}00" "SHAKE128=$shake646" "SHAKE128=${shake}0"; do
    printf '\n%s\n' "$bad" >"$work/long/bad.properties"
    csum_in long Compare in.bin bad.properties ExitCodeForMismatch=7
    expect_rc 1 "over-long ${bad%%=*} of ${#bad} characters"
    expect_text "is 645 (properties file value is 646)" "over-long ${bad%%=*} of ${#bad} characters"
    expect_text "tamro_csum(): Failed verifying file checksums match values in checksums properties file" "over-long ${bad%%=*}"
    lack_text "truncated" "over-long ${bad%%=*}"
    lack_text "match (" "over-long ${bad%%=*}"
done

# --- Compare: a properties file that is not text is refused before any of it is shown ----------
mkdir -p "$work/notext"
printf 'abc' >"$work/notext/in.bin"
abc=BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD
# A binary file given by mistake: escape sequences for the terminal, a NUL.
{
    printf 'SHA2_256=%s\n\033[2J\033]0;title\007\n' "$abc"
    head -c 3000000 /dev/urandom
    printf '\0'
} >"$work/notext/binary.properties"
# Text far larger than any checksums properties file.
yes 'a line of text that has no equals sign in it' | head -c 5000000 >"$work/notext/large.properties"
for f in binary large; do
    (cd "$work/notext" && "$CSUM" Compare in.bin "$f.properties" ExitCodeForMismatch=7 </dev/null >"$f.out" 2>&1)
    rc=$?
    out=$(tr -d '\000' <"$work/notext/$f.out")
    expect_rc 1 "$f properties file"
    expect_text "tamro_csum(): Failed verifying file checksums match values in checksums properties file" "$f properties file"
    lack_text "Working input line" "$f properties file"
    [ "$(stat -c %s "$work/notext/$f.out")" -lt 2000 ] || fail "$f properties file: $(stat -c %s "$work/notext/$f.out") bytes of output"
    LC_ALL=C grep -q '[^[:print:]]' <(tr -d '\n' <"$work/notext/$f.out") && fail "$f properties file: control bytes in the output"
done
grep -qF "is not a text file (it holds a NUL byte at offset" "$work/notext/binary.out" || fail "binary properties file: not called binary"
grep -qF "is too large to be a checksums properties file (5000000 bytes; at most 65536)" "$work/notext/large.out" || fail "large properties file: not called too large"
# A text file with an escape sequence: the echoed line shows it escaped.
printf '\n\033[31mred\033[0m\n\nSHA2_256=%s\n' "$abc" >"$work/notext/esc.properties"
(cd "$work/notext" && "$CSUM" Compare in.bin esc.properties </dev/null >esc.out 2>&1)
rc=$?
out=$(cat "$work/notext/esc.out")
expect_rc 0 "escape sequence in a line"
expect_text 'Working input line is: "\x1B[31mred\x1B[0m"' "escape sequence in a line"
expect_text "All hashes match (1 of 1 match)." "escape sequence in a line"
LC_ALL=C grep -q '[^[:print:]]' <(tr -d '\n' <"$work/notext/esc.out") && fail "escape sequence in a line: control bytes in the output"

# --- TBH: 100 hex digits verify a 50-byte TBH -----------------------------------------------
mkdir -p "$work/tbh"
head -c 3000 /dev/urandom >"$work/tbh/in.bin"
csum_in tbh Generate in.bin in.properties ChecksumAlgorithms=tbh ShakeLength=50
expect_rc 0 "TBH of 50 bytes"
[ "$(keys "$work/tbh/in.properties")" = "TBH " ] || fail "TBH of 50 bytes: keys $(keys "$work/tbh/in.properties")"
tbh=$(prop TBH "$work/tbh/in.properties")
[ "${#tbh}" = 100 ] || fail "TBH of 50 bytes: ${#tbh} hex digits"
[ "$tbh" = "$(oracle TBH "$work/tbh/in.bin" 50)" ] || fail "TBH of 50 bytes differs from the model"
csum_in tbh Compare in.bin in.properties DebugLevel=4
expect_rc 0 "compare TBH of 50 bytes"
expect_text "  Set TBH length to 50" "compare TBH of 50 bytes"
expect_text "All hashes match (1 of 1 match)." "compare TBH of 50 bytes"

csum_in tbh Generate in.bin zero.properties ChecksumAlgorithms=SHAKE128,TBHX ShakeLength=0
expect_rc 0 "ShakeLength 0"
[ "$(keys "$work/tbh/zero.properties")" = "TBHX SHAKE128 " ] || fail "ShakeLength 0: keys $(keys "$work/tbh/zero.properties")"
[ "$(prop SHAKE128 "$work/tbh/zero.properties")" = "$(oracle SHAKE128 "$work/tbh/in.bin" 256)" ] || fail "ShakeLength 0: SHAKE128 is not 256 bytes"

# --- lists of checksum names ---------------------------------------------------------------
mkdir -p "$work/list"
head -c 1000 /dev/urandom >"$work/list/in.bin"
csum_in list Generate in.bin in.properties ChecksumAlgorithms=sha3-256,tbh
expect_rc 0 "list sha3-256,tbh"
[ "$(keys "$work/list/in.properties")" = "SHA3_256 TBH " ] || fail "list sha3-256,tbh: keys $(keys "$work/list/in.properties")"
[ "$(prop SHA3_256 "$work/list/in.properties")" = "$(oracle SHA3_256 "$work/list/in.bin")" ] || fail "list sha3-256,tbh: SHA3_256"
for list in "SHA-256,,TBH" "SHA-256," "SHA-256,WHIRLPOOL" "sha256" ""; do
    csum_in list_refused Generate "$work/list/in.bin" out.properties "ChecksumAlgorithms=$list"
    expect_rc 1 "list '$list'"
    expect_text "tamro_csum usage is:" "list '$list' brief usage"
    [ -e "$work/list_refused/out.properties" ] && fail "list '$list': properties file written"
done

# --- the input file is never its own properties file ------------------------------------------
mkdir -p "$work/self"
head -c 7000 /dev/urandom >"$work/self/in.bin"
cp "$work/self/in.bin" "$work/self.orig"
ln -s in.bin "$work/self/sym.properties"
ln "$work/self/in.bin" "$work/self/hard.properties"
for target in in.bin ./in.bin "$work/self/in.bin" sym.properties hard.properties; do
    csum_in self Generate in.bin "$target"
    expect_rc 1 "input as properties file '$target'"
    expect_text "compute_file_checksums(): properties file may not be the input file" "input as properties file '$target'"
    expect_text "tamro_csum(): Failed generating properties file containing file checksums" "input as properties file '$target'"
    cmp -s "$work/self/in.bin" "$work/self.orig" || fail "input as properties file '$target': input changed"
    [ -L "$work/self/sym.properties" ] || fail "input as properties file '$target': link replaced"
done
[ "$(ls -A "$work/self" | tr '\n' ' ')" = "hard.properties in.bin sym.properties tamro_csum.log " ] ||
    fail "input as properties file: stray files $(ls -A "$work/self")"

# --- a failed run keeps an existing properties file ---------------------------------------------
mkdir -p "$work/keep"
printf 'abc' >"$work/keep/two
lines.bin"
printf 'old contents\n' >"$work/keep/in.properties"
csum_in keep Generate "two
lines.bin" in.properties
expect_rc 1 "failed write"
expect_text "compute_file_checksums(): The input file name holds a line end, which the comment line that names it in the properties file cannot hold:" "failed write"
[ "$(cat "$work/keep/in.properties")" = "old contents" ] || fail "failed write: old properties file changed"
[ "$(ls -Aq "$work/keep" | tr '\n' ' ')" = "in.properties tamro_csum.log two?lines.bin " ] ||
    fail "failed write: stray files $(ls -Aq "$work/keep")"

# A good run replaces it.
printf 'abc' >"$work/keep/abc.bin"
csum_in keep Generate abc.bin in.properties ChecksumAlgorithms=SHA-256
expect_rc 0 "replacing run"
[ "$(prop SHA2_256 "$work/keep/in.properties")" = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD" ] ||
    fail "replacing run: new digest not written"

# In a directory the user may not write to (the owner neither), the old file
# stays as it was; an unprivileged user runs a copy of the program.
use_unprivileged_user
stage_for_user tamro_csum
R=$user_area/ro
mkdir -p "$R/logs"
printf 'abc' >"$R/in.bin"
printf 'old contents\n' >"$R/in.properties"
chmod 644 "$R/in.bin"
chmod 666 "$R/in.properties"
chmod 777 "$R/logs"
chmod 555 "$R"
out=$(cd "$R" && "${as_user[@]}" "$ubin/tamro_csum" Generate in.bin in.properties "LogDirectory=$R/logs" </dev/null 2>&1)
rc=$?
chmod 755 "$R"
expect_rc 1 "unwritable directory"
[ "$(cat "$R/in.properties")" = "old contents" ] || fail "unwritable directory: old properties file changed"

# --- mismatch codes that no process can return --------------------------------------------------
mkdir -p "$work/code"
printf 'abc' >"$work/code/in.bin"
for code in 256 -1 1000 2147483647; do
    csum_in code Generate in.bin in.properties "ExitCodeForMismatch=$code"
    expect_rc 1 "Generate with ExitCodeForMismatch=$code"
    expect_text "tamro_csum(): ExitCodeForMismatch must be from 0 to 255 (value is $code)" "ExitCodeForMismatch=$code"
    [ -e "$work/code/in.properties" ] && fail "ExitCodeForMismatch=$code: properties file written"
done
csum_in code Generate in.bin in.properties
printf 'x' >>"$work/code/in.bin"
csum_in code Compare in.bin in.properties ExitCodeForMismatch=256
expect_rc 1 "Compare with ExitCodeForMismatch=256"
expect_text "the calling program would read it as exit code 0" "Compare with ExitCodeForMismatch=256"
lack_text "match (" "Compare with ExitCodeForMismatch=256 compares nothing"

# --- command lines ------------------------------------------------------------------------------
csum_in none
expect_rc 1 "no arguments"
expect_text 'Mandatory argument "Action" has no value' "no arguments"
expect_text "tamro_csum usage is:" "no arguments"

csum_in code generate in.bin in.properties
expect_rc 1 "lower-case action"
expect_text "Argument value on command line failed validation" "lower-case action"

csum_in code Generate in.bin in.properties ShakeLength=646
expect_rc 1 "ShakeLength 646"

csum_in code Generate in.bin absent_dir/in.properties
expect_rc 1 "properties file in a missing directory"

csum_in code Generate missing.bin in.properties
expect_rc 1 "missing input file"

rm -f "$work/code/in.properties"
csum_in code Generate in.bin in.properties Foo=1
expect_rc 0 "unrecognized argument"
expect_text 'Argument not recognized' "unrecognized argument"
expect_text 'Argument text is: "Foo=1"' "unrecognized argument"
[ -f "$work/code/in.properties" ] || fail "unrecognized argument: run did not go on"

csum_in named PropertiesFile=p.properties inputfile="$work/code/in.bin" ACTION=Generate LogFile=mine.log
expect_rc 0 "named syntax"
[ -f "$work/named/p.properties" ] && [ -f "$work/named/mine.log" ] && [ ! -e "$work/named/tamro_csum.log" ] ||
    fail "named syntax: $(ls -A "$work/named")"

csum_in help Help
expect_rc 0 "Help"
expect_text "This program computes or verifies checksums on an inputfile." "Help"
expect_text "Syntax: Action=<Generate|Compare>" "Help"
expect_text "Zero translates internally to 256." "Help"
expect_text "Exit code in compare mode if not all checksum values match." "Help"
[ -z "$(ls -A "$work/help")" ] || fail "Help: files written: $(ls -A "$work/help")"

csum_in version Version
expect_rc 0 "Version"
expect_text "Checksum Utility" "Version"
expect_text "  Version 1.0" "Version"
[ -z "$(ls -A "$work/version")" ] || fail "Version: files written"

finish "tamro_csum"
