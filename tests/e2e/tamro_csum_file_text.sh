#!/usr/bin/env bash
# Text read from files as the programs meet it: checksums files with over-long
# lines, a byte-order mark or blanks around a key, files that are not text,
# names with control characters; a program's own properties file with keys
# that miss a setting; Compare of a file against itself; a ShakeLength the
# Table Hash cannot give. Nothing of a file reaches the terminal raw.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
CSUM=$B/tamro_csum
mkdir -p "$work/t"
cd "$work/t" || exit 1

# Runs a program in $work/t with standard input closed to it; output (standard
# output and error together) in $out and $work/out.bin, exit code in $rc.
run() {
    "$@" </dev/null >"$work/out.bin" 2>&1
    rc=$?
    out=$(tr -d '\0' <"$work/out.bin")
}

# The last output holds no control byte but the line feed and is valid UTF-8.
expect_clean_output() {
    python3 - "$work/out.bin" <<'PY' || fail "$1: output not clean"
import sys
data = open(sys.argv[1], "rb").read()
bad = [b for b in data if (b < 0x20 and b != 0x0A) or b == 0x7F]
try:
    text = data.decode("utf-8")
except UnicodeDecodeError as e:
    print("not UTF-8:", e)
    sys.exit(1)
bad += [ord(c) for c in text if 0x80 <= ord(c) <= 0x9F]
if bad:
    print("control bytes:", sorted(set(bad))[:10])
    sys.exit(1)
PY
}

printf 'checksummed data\n' >in.bin
run "$CSUM" Generate in.bin good.properties ChecksumAlgorithms=MD5,SHA-256
expect_rc 0 "generate"
md5=$(sed -n 's/^MD5=//p' good.properties)
sha=$(sed -n 's/^SHA2_256=//p' good.properties)
zeros64=$(printf '%064d' 0)
zeros32=$(printf '%032d' 0)
bom=$'\xEF\xBB\xBF'
repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }

# --- Checksums files: every line that names a checksum is read ------------------------
# name|file text|expected exit code (ExitCodeForMismatch=3)|text in the output
while IFS='|' read -r name text code expect; do
    printf '%b' "$text" >c.properties
    chmod 600 c.properties
    run "$CSUM" Compare in.bin c.properties ExitCodeForMismatch=3
    expect_rc "$code" "$name"
    expect_text "$expect" "$name"
    expect_clean_output "$name"
done <<EOF2
byte-order mark, wrong MD5|${bom}MD5=${zeros32}\nSHA2_256=${sha}\n|3|At least one hash does not match (1 of 2 match).
byte-order mark, right MD5|${bom}MD5=${md5}\nSHA2_256=${sha}\n|0|All hashes match (2 of 2 match).
blank before the equals sign, wrong MD5|MD5 =${zeros32}\nSHA2_256=${sha}\n|3|At least one hash does not match (1 of 2 match).
blanks around key and value, right MD5|  MD5  =  ${md5}  \nSHA2_256\t=\t${sha}\n|0|All hashes match (2 of 2 match).
comment past 2580 characters ending in a setting|SHA2_256=${sha}\n#$(repeat c 2579)SHA2_256=${zeros64}\n|1|load_properties_hash(): Line 2 of the properties file is longer than 2580 characters:
setting line of 2600 characters|\nSHA2_256=$(repeat 0 2591)\n|1|load_properties_hash(): Line 2 of the properties file is longer than 2580 characters:
escape sequence in a stored value|SHA2_256=\x1b[2J${sha:6}\n|1|hex_to_byte_array(): Invalid hex digit "\\x1B" at position 0 in hex string
EOF2

# Hundreds of keys that are no checksum: the full table is told once, and the
# checksums are still compared.
{
    printf 'SHA2_256=%s\n' "$sha"
    for k in $(seq 1 300); do printf 'key%s=value\n' "$k"; done
    printf 'MD5=%s\n' "$md5"
} >many.properties
chmod 600 many.properties
run "$CSUM" Compare in.bin many.properties
expect_rc 0 "300 other keys"
expect_text "All hashes match (2 of 2 match)." "300 other keys"
[ "$(grep -c 'Configuration hash is already full' "$work/out.bin")" = 1 ] ||
    fail "300 other keys: the full table told $(grep -c 'Configuration hash is already full' "$work/out.bin") times"

# A binary file without a NUL byte as the properties file: its bytes are shown
# escaped, never raw.
python3 -c 'import sys,random; r=random.Random(7); sys.stdout.buffer.write(bytes(r.choice([b for b in range(1,256)]) for _ in range(6000)))' >bin.properties
chmod 600 bin.properties
run "$CSUM" Compare in.bin bin.properties
expect_rc 1 "binary properties file"
expect_clean_output "binary properties file"
expect_text '\x' "binary properties file"

# --- Compare of a file against itself --------------------------------------------------
cp good.properties self.properties
chmod 600 self.properties
ln -s self.properties self.link
for p in self.properties ./self.properties self.link; do
    run "$CSUM" Compare self.properties "$p" ExitCodeForMismatch=3
    expect_rc 1 "compare against itself as $p"
    expect_text "verify_file_checksums(): properties file may not be the input file" "compare against itself as $p"
    lack_text "match (" "compare against itself as $p"
done
cmp -s self.properties good.properties || fail "compare against itself changed the file"

# --- ShakeLength and the Table Hash ----------------------------------------------------
for list in TBH all SHA-256,TBH; do
    run "$CSUM" Generate in.bin s.properties ShakeLength=1 "ChecksumAlgorithms=$list"
    expect_rc 1 "ShakeLength=1 with $list"
    expect_text "tamro_csum(): ShakeLength must be at least 2 when TBH is computed (value is 1): the Table Hash needs at least 2 bytes of output" "ShakeLength=1 with $list"
    lack_text "tbh_initialize" "ShakeLength=1 with $list"
    [ -e s.properties ] && fail "ShakeLength=1 with $list wrote a file"
done
run "$CSUM" Generate in.bin s.properties ShakeLength=1 ChecksumAlgorithms=TBHX,SHAKE128
expect_rc 0 "ShakeLength=1 without TBH"
run "$CSUM" Help
expect_text "With TBH computed the least is 2: the Table Hash needs at least 2 bytes." "help"

# --- Input names with control characters -----------------------------------------------
esc_name=$'a\e[2Jb.bin'
cp in.bin "$esc_name"
run "$CSUM" Generate "$esc_name" esc.properties ChecksumAlgorithms=SHA-256
expect_rc 0 "name with ESC"
grep -qF '# The checksums here correspond to the input file: a\x1B[2Jb.bin' esc.properties || fail "name with ESC: comment line"
grep -q $'\e' esc.properties && fail "name with ESC: raw ESC in the file"
run "$CSUM" Compare "$esc_name" esc.properties
expect_rc 0 "name with ESC: compare"
nl_name=$'two\nlines.bin'
cp in.bin "$nl_name"
cp good.properties keep.properties
run "$CSUM" Generate "$nl_name" keep.properties
expect_rc 1 "name with a line end"
expect_text "compute_file_checksums(): The input file name holds a line end, which the comment line that names it in the properties file cannot hold:" "name with a line end"
expect_text 'two\x0Alines.bin' "name with a line end"
cmp -s keep.properties good.properties || fail "name with a line end: old properties file changed"

# --- A program's own properties file ---------------------------------------------------
# A byte-order mark opens the file; keys that miss a setting by blanks or
# letter case are pointed out with their line, and the run goes on.
mkdir -p own/config_tamro_indir own/d
printf '%sLogFile=bom.log\ninteractive=False\nLogDirectory =/nonexistent\nGenerateDerivedDS=False\n' "$bom" >own/config_tamro_indir/tamro_indir.properties
chmod 600 own/config_tamro_indir/tamro_indir.properties
(cd own && run "$B/tamro_sdgen" d && cp "$work/out.bin" "$work/own.out")
out=$(cat "$work/own.out")
expect_text 'load_properties_hash(): Warning: the key "interactive" on line 2 matches no setting of this program (the setting is "Interactive"); the line sets nothing' "own file, letter case"
expect_text 'load_properties_hash(): Warning: the key "LogDirectory " on line 3 matches no setting of this program (the setting is "LogDirectory"); the line sets nothing' "own file, blank"
lack_text "GenerateDerivedDS" "own file, another program's setting"
lack_text "LogFile" "own file, byte-order mark"
[ -e own/bom.log ] || fail "own file: the first setting after the byte-order mark was not applied"
[ "$(grep -c 'Warning: the key' "$work/own.out")" = 2 ] || fail "own file: not one warning per line"

finish "tamro_csum file text"
