#!/usr/bin/env python3
"""Independent model of the keyfile entry-list hash, written from the
description of the routine alone and not from the C++ code.

get_kf_list_hashes folds the raw keyfile entry list (the entry texts as
typed, in list order) into one 1024-byte array: every entry becomes a data
string (its text rotated forward by the offset, or read backwards from
offset - 1), the data strings are laid end to end and cut into 1024-byte
blocks, and the checksum stream (tests/data/checksum_stream.py, output length
1024) of every block, the last partial one included, is XORed together.
crypt_file calls it twice: forward with offset 7 into array A, backward with
offset 13 into array B.

Run with no arguments (from any directory) to check the worked examples and
rewrite keyfile_hash_model.vec next to this file.

Readings chosen where the description leaves a choice (the C++ code must
agree with these):
  * Forward index: (offset + i) is formed in unsigned 32-bit arithmetic before
    the remainder by L, like the backward sum is said to be.  Alternative:
    the exact sum.  Only offsets within L of 2^32 tell them apart; those
    vectors are marked "32-bit offset sum" in the .vec file.
  * A list whose entries all have length 0 produces no block at all.  The
    accumulator is taken to start as zeros, so the array becomes all zeros.
    Alternative: the array is left with the caller's fill byte (or holds
    whatever the accumulator held).  That vector is marked "all entries empty".
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checksum_stream import stream  # noqa: E402

M32 = 0xFFFFFFFF
BLOCK = 1024
# Start of the checksum stream's offset accumulator (checksum_stream_offset_start).
STREAM_START = 0x5A3C96E1
NAME_MAX = 4091  # longest entry text a keyfile_name_elem holds


def data_string(name: bytes, forward: int, offset: int) -> bytes:
    """The data string D of one entry text (length L > 0)."""
    n = len(name)
    if forward:
        return bytes(name[((offset + i) & M32) % n] for i in range(n))
    return bytes(name[((n + offset - 1 - i) & M32) % n] for i in range(n))


def block_stream(block: bytes) -> bytes:
    out, _offset = stream(block, BLOCK, STREAM_START)
    return out


def get_kf_list_hashes(entries, forward, offset, hashes):
    """entries: list of entry texts (bytes), or an empty list for a null first
    element; hashes: the caller's 1024-byte array.  Returns the new array."""
    if not entries:
        return bytes(hashes)
    acc = bytearray(BLOCK)  # see the reading on all-empty lists above
    block = bytearray()
    for name in entries:
        if not name:
            continue
        d = data_string(name, forward, offset & M32)
        pos = 0
        while pos < len(d):
            take = min(BLOCK - len(block), len(d) - pos)
            block += d[pos:pos + take]
            pos += take
            if len(block) == BLOCK:
                for i, b in enumerate(block_stream(bytes(block))):
                    acc[i] ^= b
                block = bytearray()
    if block:
        for i, b in enumerate(block_stream(bytes(block))):
            acc[i] ^= b
    return bytes(acc)


# ---------------------------------------------------------------- inputs

def text(n, tag):
    """n printable, non-NUL entry bytes that differ from tag to tag."""
    x, out = tag, bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & M32
        out.append(0x21 + ((x >> 16) % 94))
    return bytes(out)


def high_text(n, tag):
    """n bytes from 1 to 255 (no NUL), high bytes included."""
    x, out = tag, bytearray()
    for _ in range(n):
        x = (x * 1664525 + 1013904223) & M32
        out.append(1 + ((x >> 24) % 255))
    return bytes(out)


SPECIALS = [b"B::/srv/keys", b"b::relative/dir", b"C::", b"1::x", b"::x", b"B:x",
            b"keys/a.dat", b"Z::just some text that only enters the hash"]

# (comment, entries)
LISTS = [
    ("empty list: the fill byte survives", []),
    ("one entry abcdefghij", [b"abcdefghij"]),
    ("one entry of one character", [b"k"]),
    ("one entry of 1023 characters: one partial block", [text(1023, 1)]),
    ("one entry of exactly 1024 characters: one full block, no partial block", [text(1024, 2)]),
    ("one entry of 1025 characters: a full block and one byte", [text(1025, 3)]),
    ("one entry of 1500 characters: a full block and 476 bytes", [text(1500, 4)]),
    ("one entry of 4091 characters (the longest): three full blocks and 1019 bytes",
     [text(NAME_MAX, 5)]),
    ("entries of 300, 400 and 324 characters: exactly one block",
     [text(300, 6), text(400, 7), text(324, 8)]),
    ("entries of 1000 and 1048 characters: the second entry ends two blocks exactly",
     [text(1000, 9), text(1048, 10)]),
    ("four entries of 4091 characters: sixteen full blocks and 1004 bytes",
     [text(NAME_MAX, 11 + k) for k in range(4)]),
    ("special and plain entries", SPECIALS),
    ("the same entries with the first two exchanged", [SPECIALS[1], SPECIALS[0]] + SPECIALS[2:]),
    ("an empty entry contributes nothing", [b"abc", b"", b"defg"]),
    ("the same list without the empty entry", [b"abc", b"defg"]),
    ("entries with bytes above 0x7F", [b"\xc3\xa9t\xc3\xa9/cl\xc3\xa9.dat", high_text(777, 20),
                                       high_text(500, 21)]),
    ("300 short path entries",
     [b"dir%d/file%d.dat" % (k % 17, k) for k in range(300)]),
    ("1024 entries of one to three characters",
     [text(1 + k % 3, 100 + k) for k in range(1024)]),
]

# Offsets beyond the two crypt_file uses: (comment, entries, forward, offset)
EXTRA = [
    ("forward offset 0 keeps the text", [b"abcdefghij"], 1, 0),
    ("backward offset 0 reverses the text", [b"abcdefghij"], 0, 0),
    ("backward offset 1 starts at the first character", [b"abcdefghij"], 0, 1),
    ("forward offset equal to the length", [b"abcdefghij"], 1, 10),
    ("forward offset 13 on a 1500-character entry", [text(1500, 4)], 1, 13),
    ("backward offset 7 on a 1500-character entry", [text(1500, 4)], 0, 7),
    ("32-bit offset sum: forward offset 0xFFFFFFFF", [b"abcdefghij"], 1, 0xFFFFFFFF),
    ("32-bit offset sum: backward offset 0xFFFFFFFF", [b"abcdefghij"], 0, 0xFFFFFFFF),
    ("32-bit offset sum: forward offset 0xFFFFFF00 over 1500 characters",
     [text(1500, 4)], 1, 0xFFFFFF00),
    ("32-bit offset sum: backward offset 0xFFFFFFF0 over 1500 characters",
     [text(1500, 4)], 0, 0xFFFFFFF0),
    ("all entries empty: the array becomes zeros", [b""], 1, 7),
    ("all entries empty: the array becomes zeros", [b"", b""], 0, 13),
]

FILL_A, FILL_B = 0x3C, 0xC3

# Vectors that pin a reading the description leaves open (see the top of this file).
READINGS = {"32-bit offset sum": "forward sum (offset + i) wraps at 32 bits",
            "all entries empty": "no block at all: the array becomes zeros"}  # any fill bytes: only an empty list keeps them


def self_check():
    assert data_string(b"abcdefghij", 1, 7) == b"hijabcdefg"
    assert data_string(b"abcdefghij", 0, 13) == b"cbajihgfed"
    assert data_string(b"abcdefghij", 1, 0) == b"abcdefghij"
    assert data_string(b"abcdefghij", 0, 0) == b"jihgfedcba"
    fill = bytes([FILL_A]) * BLOCK
    assert get_kf_list_hashes([], 1, 7, fill) == fill
    # 1500 characters: the XOR of a full block's stream and a 476-byte block's stream.
    t = text(1500, 4)
    d = data_string(t, 1, 7)
    two = bytes(a ^ b for a, b in zip(block_stream(d[:1024]), block_stream(d[1024:])))
    assert len(d[1024:]) == 476
    assert get_kf_list_hashes([t], 1, 7, fill) == two
    # Lengths adding up to 1024: exactly one stream.
    parts = [text(300, 6), text(400, 7), text(324, 8)]
    joined = b"".join(data_string(p, 0, 13) for p in parts)
    assert get_kf_list_hashes(parts, 0, 13, fill) == block_stream(joined)
    # Reordering changes both arrays; the same list gives the same arrays.
    a1 = get_kf_list_hashes(SPECIALS, 1, 7, fill)
    b1 = get_kf_list_hashes(SPECIALS, 0, 13, fill)
    swapped = [SPECIALS[1], SPECIALS[0]] + SPECIALS[2:]
    assert get_kf_list_hashes(swapped, 1, 7, fill) != a1
    assert get_kf_list_hashes(swapped, 0, 13, fill) != b1
    assert get_kf_list_hashes(list(SPECIALS), 1, 7, fill) == a1
    assert a1 != b1
    # An empty entry contributes nothing.
    assert (get_kf_list_hashes([b"abc", b"", b"defg"], 1, 7, fill)
            == get_kf_list_hashes([b"abc", b"defg"], 1, 7, fill))
    # The 32-bit reading of the forward sum differs from the exact one here.
    assert data_string(b"abcdefghij", 1, 0xFFFFFFFF) == b"fabcdefghi"  # exact: fghijabcde
    assert data_string(b"abcdefghij", 0, 0xFFFFFFFF) == b"ihgfedcbaf"  # exact: edcbajihgf


def entries_field(entries):
    if not entries:
        return "-"
    return ",".join(e.hex() for e in entries)


def write_block(f, comment, entries, forward, offset, fill):
    out = get_kf_list_hashes(entries, forward, offset, bytes([fill]) * BLOCK)
    f.write("\n# %s\n" % comment)
    for tag in READINGS:
        if comment.startswith(tag):
            f.write("Reading = %s\n" % READINGS[tag])
    f.write("Entries = %s\n" % entries_field(entries))
    f.write("Forward = %d\n" % forward)
    f.write("Offset = %d\n" % offset)
    f.write("Fill = %02x\n" % fill)
    f.write("Hashes = %s\n" % out.hex())


def main():
    self_check()
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "keyfile_hash_model.vec"), "w") as f:
        f.write("# Made by keyfile_hash_model.py; do not edit.\n"
                "# Entries = the entry texts in list order, each in hex, joined by commas\n"
                "#   (\"-\" for an empty list, i.e. a null first element; an empty field is an\n"
                "#   entry of length 0).\n"
                "# Forward, Offset = the arguments; Fill = the byte the array holds before the\n"
                "# call; Hashes = the 1024-byte array after it.\n"
                "# Reading = present where the vector pins one reading of an open point.\n")
        for comment, entries in LISTS:
            write_block(f, comment + " (array A)", entries, 1, 7, FILL_A)
            write_block(f, comment + " (array B)", entries, 0, 13, FILL_B)
        for comment, entries, forward, offset in EXTRA:
            write_block(f, comment, entries, forward, offset, FILL_A if forward else FILL_B)


if __name__ == "__main__":
    main()
