#!/usr/bin/env bash
# Keyfiles at the edges, as a user meets them: a keyfile entry that leads to
# the run's own input or output (or to the directory the output goes to, or
# through a link to where the output is still to be written), an
# input or keyfile whose size reads as 0 although it holds data, entries whose
# paths are too long, and directories of more names than are read.
set -uo pipefail
. "$(dirname "$0")/lib/checks.sh"
TAMRO=$B/tamro

use_gpg_stand_in

PW='Correct-Horse-07'
cd "$work" || exit 1
mkdir kf w od
head -c 1000 /dev/urandom >kf/k1
head -c 2000 /dev/urandom >kf/k2
head -c 5000 /dev/urandom >kp.bin

# tamro <input lines> <args...>: output in $out, exit code in $rc.
tamro() {
    local lines=$1
    shift
    out=$(printf '%b' "$lines" | "$TAMRO" "$@" noInteractive 2>&1)
    rc=$?
}

# --- a keyfile entry that meets a file of the run -------------------------------------------------
# Each case: what, the entries, the direction, input, output, and the words of
# the refusal. Nothing is written: an existing output keeps its bytes, a new
# one (and its temporary file) does not appear.
in_words='leads to the input file of this run, "'
out_words='leads to the output file of this run, "'
dir_words='searches the directory of the output file of this run, "'
tamro "$PW\nkf\n\n" Encrypt kp.bin kp.enc
expect_rc 0 "run files: encrypting outside the keyfiles"
cp kf/k2 w/kcopy
ln w/kcopy w/hard
mkdir -p od/sub
cp kf/k1 od/
cp kp.enc od/sub/in.enc
cp kp.bin od/plain.bin
# Links that lead to where an output is to be written, before it exists: in a
# searched directory (relative and absolute targets, a chain of links, the
# output's directory under another name) and typed as an entry.
mkdir dl_rel dl_abs dl_chain dl_dir
ln -s ../w/rel.enc dl_rel/to_out
ln -s "$work/w/abs.enc" dl_abs/to_out
ln -s ../w/chain.enc dl_chain/z3
ln -s z3 dl_chain/z2
ln -s z2 dl_chain/a1
ln -s w w_other
ln -s ../w_other/dir.enc dl_dir/to_out
ln -s w/typed.enc typed_link
while IFS='|' read -r what entries dir input output words; do
    [ -f "$output" ] && cp "$output" before.bin
    existed=$([ -f "$output" ] && echo 1 || echo 0)
    tamro "$PW\n$entries\n" "$dir" "$input" "$output"
    expect_rc 1 "run files: $what"
    expect_text "get_keyfile_list(): $words" "run files: $what"
    if [ "$existed" = 1 ]; then
        cmp -s before.bin "$output" || fail "run files: $what: the output was written"
    else
        [ -e "$output" ] && fail "run files: $what: the output appeared"
    fi
    ls "$(dirname "$output")" | grep -q '\.tmp' && fail "run files: $what: a temporary file remains"
    rm -f before.bin
done <<EOF
encrypting over a typed keyfile|w/kcopy\n|Encrypt|kp.bin|w/kcopy|Keyfile entry 1 ${out_words}w/kcopy"
decrypting over a typed keyfile|kf\nw/kcopy\n|Decrypt|kp.enc|w/kcopy|Keyfile entry 2 ${out_words}w/kcopy"
encrypting over a keyfile's other name|w/kcopy\n|Encrypt|kp.bin|w/hard|Keyfile entry 1 ${out_words}w/hard"
encrypting into a searched directory|od\n|Encrypt|kp.bin|od/out.enc|Keyfile entry 1 ${dir_words}od/out.enc"
decrypting into a searched directory|kf\nod\n|Decrypt|kp.enc|od/sub/plain.out|Keyfile entry 2 ${dir_words}od/sub/plain.out"
decrypting a file among the keyfiles|od\n|Decrypt|od/sub/in.enc|dec.bin|Keyfile entry 1 ${in_words}od/sub/in.enc"
encrypting a file among the keyfiles|kf\nod\n|Encrypt|od/plain.bin|x.enc|Keyfile entry 2 ${in_words}od/plain.bin"
a dangling link to the output, relative target|kf\ndl_rel\n|Encrypt|kp.bin|w/rel.enc|Keyfile entry 2 ${out_words}w/rel.enc"
a dangling link to the output, absolute target|dl_abs\n|Encrypt|kp.bin|w/abs.enc|Keyfile entry 1 ${out_words}w/abs.enc"
a chain of dangling links to the output|kf\ndl_chain\n|Encrypt|kp.bin|w/chain.enc|Keyfile entry 2 ${out_words}w/chain.enc"
a dangling link through another name of the output's directory|dl_dir\n|Decrypt|kp.enc|w/dir.enc|Keyfile entry 1 ${out_words}w/dir.enc"
a dangling link typed as an entry|kf\ntyped_link\n|Encrypt|kp.bin|w/typed.enc|Keyfile entry 2 ${out_words}w/typed.enc"
EOF
# A link that leads nowhere near the output is only an entry that gives no
# keyfile.
tamro "$PW\nkf\ndl_rel\n\n" Encrypt kp.bin w/elsewhere.enc
expect_rc 0 "run files: a dangling link elsewhere"
expect_text "Keyfile entry 2 is not used: the directory holds no readable file of at least 128 bytes." \
    "run files: a dangling link elsewhere"
rm -rf dl_rel dl_abs dl_chain dl_dir w_other typed_link w/elsewhere.enc

# The round trip that matters: with the output outside the searched directory
# both directions give the same key.
rm od/plain.bin od/sub/in.enc
tamro "$PW\nod\n\n" Encrypt kp.bin w/out.enc
expect_rc 0 "run files: encrypting beside the keyfiles"
tamro "$PW\nod\n\n" Decrypt w/out.enc w/out.dec
expect_rc 0 "run files: decrypting beside the keyfiles"
cmp -s kp.bin w/out.dec || fail "run files: the round trip beside the keyfiles differs"

# --- a size that reads as 0 -------------------------------------------------------------------------
if [ -r /proc/cpuinfo ] && [ "$(stat -c %s /proc/cpuinfo)" = 0 ]; then
    for dir in Encrypt Decrypt; do
        tamro "$PW\n\n" "$dir" /proc/cpuinfo cpu.out
        expect_rc 1 "size 0: $dir"
        expect_text "crypt_file(): Input file size reads as 0, but the file holds data" "size 0: $dir"
        [ -e cpu.out ] && fail "size 0: $dir wrote an output"
    done
    tamro "$PW\n/proc/cpuinfo\nkf\n\n" Encrypt kp.bin cpu.enc
    expect_rc 0 "size 0: keyfile entry"
    expect_text "Keyfile entry 1 is not used: the file's size reads as 0." "size 0: keyfile entry"
fi
: >empty.txt
tamro "$PW\n\n" Encrypt empty.txt empty.enc
expect_rc 0 "size 0: an empty file still gives an empty file"
[ -f empty.enc ] && [ ! -s empty.enc ] || fail "size 0: no empty output for an empty input"

# --- paths too long -------------------------------------------------------------------------------
# A relative entry within the typed limit whose full path is not, and a tree
# deeper than the longest path: each is reported by its number and the run
# goes on with the other entries.
long=$(printf 'r/%.0s' $(seq 1 2045))
long=${long:0:4089}
tamro "$PW\n$long\nkf\n\n" Encrypt kp.bin long.enc
expect_rc 0 "too long: typed entry"
expect_text "Keyfile entry 1 is not used: the path is too long (its full path has more than 4091 characters)." \
    "too long: typed entry"
lack_text "expand_pathname()" "too long: typed entry"
name=$(printf 'n%.0s' $(seq 1 200))
(
    cd "$work" && mkdir deep && cd deep || exit 1
    for _ in $(seq 1 25); do mkdir "$name" && cd "$name" || exit 1; done
    head -c 300 /dev/urandom >key
)
tamro "$PW\ndeep\nkf\n\n" Encrypt kp.bin deep.enc
expect_rc 0 "too long: deep tree"
expect_text "Keyfile entry 1 is not used: the path is too long (the directory holds no readable file" \
    "too long: deep tree"
[ "$(grep -c 'Recursive call' <<<"$out")" = 0 ] || fail "too long: deep tree reports levels"
rm -rf deep

# --- directories of more names than are read --------------------------------------------------------
mkdir many
(cd many && for i in $(seq 1000 2099); do printf x >"f$i"; done)
head -c 300 /dev/urandom >many/z_key
tamro "$PW\nmany\nkf\n\n" Encrypt kp.bin many.enc
expect_rc 0 "names: the only keyfile lies past the names read"
expect_text "Keyfile entry 1 is not used: no readable file of at least 128 bytes is among the names read (only the first 1024 names of a directory are read)." \
    "names: the only keyfile lies past the names read"
head -c 300 /dev/urandom >many/a_key
tamro "$PW\nmany\n\n" Encrypt kp.bin many.enc
expect_rc 0 "names: a keyfile among the names read"
expect_text "Keyfile entry 1: only the first 1024 names of a directory are read; the names after them are not used." \
    "names: a keyfile among the names read"
grep -q "Keyfile entry" "$TEMP/tamro.txt" && fail "names: the log shows keyfile entries"

finish "keyfile edges"
