#!/usr/bin/env python3
"""Independent model of the auth block and of the authorization /
authentication passphrase file, written from the description of the routines
alone and not from the C++ code.

An auth block is a base block of L bytes encrypted twice: block A under the
generator seeded from the password, block B under the generator seeded from
the password's transform; each is written as one base64 text data block,
optionally after the nine-line data file header.  Encrypting is the simple
array cipher with the mixed ("scrambled") pad and the bit-level scramble,
re-keyed, start 0 (tests/data/cipher_model.py); seeding from a text goes
through the checksum stream (tests/data/checksum_stream.py) with a 1024-byte
checksum buffer; ISAAC is tests/data/isaac_vectors.py.

Run with no arguments (from any directory) to check the worked examples and
rewrite authfile_model.vec next to this file.  Other models import Slot,
init_rnd_gen_from_string, text_data_block and data_file_header from here.

Readings chosen where the description leaves a choice:
  * Password bytes are taken by their length, not up to a NUL: a passphrase
    typed with characters beyond Latin-1 becomes UTF-16 big-endian bytes that
    contain zero bytes, and those zero bytes are part of the key.
  * The base block that the writer draws itself is L mixed bytes of the
    really-random slot, drawn before the password transform and before
    anything is written.
  * Seeding the pseudo-random slot from the password and from the altered
    password reads the 1024-byte checksum stream cyclically from its offset,
    exactly as every seeding from a text does.
"""
import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checksum_stream import stream  # noqa: E402
from isaac_vectors import Isaac  # noqa: E402
from cipher_model import DECRYPT, ENCRYPT, TransformKey, crypt_array, random_bytes  # noqa: E402

M32 = 0xFFFFFFFF
# Start of the checksum stream's offset accumulator (checksum_stream_offset_start).
STREAM_START = 0x5A3C96E1
# Seeding from a text for the auth block uses a checksum buffer of this length.
AUTH_CHECKSUM_LENGTH = 1024
# Every seeding from a text that the .vec files ask the C++ side to repeat.
VEC_SEED_CHECKSUM_LENGTH = 4096
# Stands for the 24-character time stamp of a data file header.
TIMESTAMP = b"YYYYMMDD-HH:MM:SS.uuuuuu"
AUTH_FILE_COMMENT = b"Data file used to confirm authorization / authentication passphrase"
AUTH_FILE_LENGTH = 256


class Slot:
    """One generator slot: ISAAC numbers in the published draw order."""

    def __init__(self):
        self.g = Isaac()
        self.state = 0

    def seed_words(self, words):
        assert len(words) == 256
        self.g.init(words)
        self.state = 1

    def draw(self):
        return self.g.next()

    def draws(self, n):
        return [self.draw() for _ in range(n)]


def init_rnd_gen_from_string(slot, text, cslen):
    """Seeds the slot from a text; returns the text's checksum stream and offset."""
    assert len(text) >= 1 and 1 <= cslen <= 4096
    cs, off = stream(bytes(text), cslen, STREAM_START)
    seed = []
    for w in range(256):
        b = bytes(cs[((off + 4 * w + j) & M32) % cslen] for j in range(4))
        seed.append(int.from_bytes(b, "big"))
    slot.seed_words(seed)
    return cs, off


def seeded(text):
    """A slot seeded the way the .vec files ask: from `text`, 4096 checksum bytes."""
    s = Slot()
    init_rnd_gen_from_string(s, text, VEC_SEED_CHECKSUM_LENGTH)
    return s


# ---------------------------------------------------------------- text formats

def text_data_block(data, per_line=57):
    """One base64 text data block: an empty line, the data lines, an empty line."""
    out = b"\n"
    for i in range(0, len(data), per_line):
        out += base64.b64encode(bytes(data[i:i + per_line])) + b"\n"
    return out + b"\n"


def data_file_header(name, description, timestamp=TIMESTAMP):
    return (b"#\n# " + name + b"\n#\n# " + description + b"\n#\n# Generation Timestamp: "
            + timestamp + b"\n#\n# Do not change this file.\n#\n")


# ---------------------------------------------------------------- transforms

def transform_password_01(password):
    return bytes((~b) & 0xFF for b in reversed(password))


def transform_password_02(password):
    cs, off = stream(bytes(password), 4096, STREAM_START)
    return bytes(cs[(off + k) % 4096] for k in range(len(password)))


TRANSFORMS = {"01": transform_password_01, "02": transform_password_02}


# ---------------------------------------------------------------- auth block

def encrypt_block(slot, key, base):
    """E(key, base): seed from the key, then the simple array cipher, mixed pad, BLS."""
    init_rnd_gen_from_string(slot, key, AUTH_CHECKSUM_LENGTH)
    out, _pad = crypt_array(slot, "scrambled", 2, ENCRYPT, bytes(base), TransformKey(), 1, 0, None)
    return bytes(out)


def decrypt_block(slot, key, block):
    init_rnd_gen_from_string(slot, key, AUTH_CHECKSUM_LENGTH)
    out, _pad = crypt_array(slot, "scrambled", 2, DECRYPT, bytes(block), TransformKey(), 1, 0, None)
    return bytes(out)


def write_auth_block(name, length, base, password, transform, write_header, comment,
                     prng, rrng):
    """Returns (text, base, block A, block B); base None = draw it from rrng."""
    assert length >= 256 and len(password) >= 8
    if base is None:
        assert rrng.state == 1, "the really-random slot must be seeded already"
        base = bytes(random_bytes(rrng, length, False))
    assert len(base) == length
    altered = TRANSFORMS[transform](password)
    text = data_file_header(name, comment) if write_header else b""
    block_a = encrypt_block(prng, password, base)
    text += text_data_block(block_a)
    block_b = encrypt_block(prng, altered, base)
    text += text_data_block(block_b)
    return text, base, block_a, block_b


def read_blocks(text, read_header):
    """The two blocks of an auth block text, as the reader takes them."""
    lines = text.split(b"\n")
    pos = 0
    if read_header:
        while lines[pos].startswith(b"#"):
            pos += 1
        pos += 1  # the first line that is not a header line is consumed
    blocks = []
    for _ in range(2):
        data = b""
        while pos < len(lines) and lines[pos] == b"":
            pos += 1
        while pos < len(lines) and lines[pos] != b"":
            data += base64.b64decode(lines[pos])
            pos += 1
        pos += 1
        blocks.append(data)
    return blocks


def validate_auth_block(text, length, password, transform, read_header, prng):
    """The verdict and the two decrypted base blocks."""
    block_a, block_b = read_blocks(text, read_header)
    if len(block_a) != len(block_b) or len(block_a) != length:
        return 0, None, None
    altered = TRANSFORMS[transform](password)
    base_a = decrypt_block(prng, password, block_a)
    base_b = decrypt_block(prng, altered, block_b)
    return (1 if base_a == base_b else 0), base_a, base_b


# ---------------------------------------------------------------- passphrase file

def typed_to_bytes(typed):
    """Key entry of a typed (UTF-8) line: UTF-16 code units, then the column rule."""
    units = []
    for ch in typed.decode("utf-8"):
        cp = ord(ch)
        if cp > 0xFFFF:
            cp -= 0x10000
            units += [0xD800 | (cp >> 10), 0xDC00 | (cp & 0x3FF)]
        else:
            units.append(cp)
    if all(u >> 8 == 0 for u in units):
        return bytes(u & 0xFF for u in units)
    if all(u & 0xFF == 0 for u in units):
        return bytes(u >> 8 for u in units)
    return b"".join(u.to_bytes(2, "big") for u in units)


def generate_auth_file(name, passphrase, prng, rrng):
    """The file's content for a passphrase (bytes); None when the writer refuses it."""
    if len(passphrase) < 8:
        return None
    text, base, _a, _b = write_auth_block(name, AUTH_FILE_LENGTH, None, passphrase, "02", 1,
                                          AUTH_FILE_COMMENT, prng, rrng)
    return text, base


# ---------------------------------------------------------------- inputs

def pattern(n, tag):
    x, out = tag, bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & M32
        out.append((x >> 16) & 255)
    return bytes(out)


def printable(n, tag):
    x, out = tag, bytearray()
    for _ in range(n):
        x = (x * 1664525 + 1013904223) & M32
        out.append(0x20 + (x >> 24) % 95)
    return bytes(out)


TRANSFORM_CASES = [
    ("01", bytes([1, 2, 3])),
    ("01", b"Passw0rd"),
    ("01", bytes([0x00, 0xE9, 0x20, 0xAC, 0xFF, 0x80, 0x7F, 0x00])),
    ("02", b"p"),
    ("02", b"Passw0r"),
    ("02", b"Passw0rd"),
    ("02", bytes([0x00, 0xE9, 0x20, 0xAC, 0x00, 0x41, 0x01, 0x42])),
    ("02", printable(255, 1)),
    ("02", pattern(510, 2)),
    ("02", pattern(4096, 3)),
    ("02", pattern(4097, 4)),
]

# (comment, name, L, base (None = drawn), password, transform, header, comment text,
#  pseudo ID, really ID, really seed text)
BLOCK_CASES = [
    ("passphrase-file shape, caller's base, shortest password", b"auth.dat", 256,
     pattern(256, 10), b"Passw0rd", "02", 1, AUTH_FILE_COMMENT, 0, 3, None),
    ("base drawn from the really-random slot, no header", b"auth.dat", 256, None,
     b"correct horse battery staple", "02", 0, None, 0, 3, b"really random seed one"),
    ("key-indirection shape: 1024 bytes, header", b"ki_master_0001.dat", 1024,
     pattern(1024, 11), printable(64, 12), "02", 1, b"Key indirection master data set", 1, 3,
     None),
    ("1024 bytes drawn, other slots", b"x", 1024, None, pattern(510, 13), "02", 1,
     b"Derived data set", 2, 1, b"really random seed two"),
    ("257 bytes: the pad ends inside a word", b"odd.dat", 257, pattern(257, 14),
     b"twelve bytes", "02", 0, None, 0, 3, None),
    ("300 bytes with the complement transform", b"t01.dat", 300, pattern(300, 15),
     b"\x00\xe9\x20\xac\x00A\x01B", "01", 1, b"c", 3, 0, None),
    ("all-zero base, zero bytes in the password", b"zero.dat", 256, bytes(256),
     bytes([0, 0, 0, 0, 0, 0, 0, 1]), "02", 0, None, 0, 3, None),
]

# (comment, typed line (UTF-8), really seed text)
FILE_CASES = [
    ("eight ASCII characters", b"Passw0rd", b"auth file seed 1"),
    ("255 ASCII characters", printable(255, 20), b"auth file seed 2"),
    ("255 characters, one above Latin-1: 510 bytes", ("\u0142" + "a" * 254).encode("utf-8"),
     b"auth file seed 3"),
    ("Latin-1 and the euro sign: UTF-16 big-endian bytes", "P\u00e4ssw\u00f6rd\u20ac".encode(),
     b"auth file seed 4"),
    ("characters with zero low bytes: their high bytes", "\u4100\u4200\u4300\u4400\u4500"
     "\u4600\u4700\u4800".encode(), b"auth file seed 5"),
    ("seven characters: refused, nothing drawn", b"Passw0r", b"auth file seed 6"),
]


def self_check():
    assert transform_password_01(bytes([1, 2, 3])) == bytes([0xFC, 0xFD, 0xFE])
    t = transform_password_02(b"Passw0rd")
    assert len(t) == 8 and t == transform_password_02(b"Passw0rd")
    long = pattern(4097, 4)
    t = transform_password_02(long)
    assert t[4096] == t[0]
    # Column rule examples of console key entry.
    assert typed_to_bytes(b"abc") == b"abc"
    assert typed_to_bytes("\u4100\u4200".encode()) == b"AB"
    assert typed_to_bytes("A\u0142".encode()) == bytes([0, 0x41, 1, 0x42])
    assert typed_to_bytes("\u00e9\u20ac".encode()) == bytes([0, 0xE9, 0x20, 0xAC])
    assert typed_to_bytes("\U0001F600".encode()) == bytes([0xD8, 0x3D, 0xDE, 0x00])
    # The passphrase-file shape: nine header lines, an empty line, four base64 lines of
    # 76 characters and one of 40, two empty lines, the same again, a final empty line.
    text, base = generate_auth_file(b"auth.dat", b"Passw0rd", Slot(), seeded(b"x"))
    lines = text.split(b"\n")
    assert lines[-1] == b"" and len(lines) == 9 + 1 + 5 + 2 + 5 + 1 + 1
    assert [len(x) for x in lines[9:23]] == [0, 76, 76, 76, 76, 40, 0, 0, 76, 76, 76, 76, 40, 0]
    # With L = 1024 each block is 18 lines of 76 characters, the last holding 55 bytes.
    block = text_data_block(bytes(1024)).split(b"\n")
    assert [len(x) for x in block[1:19]] == [76] * 18 and block[19] == b""
    assert len(base64.b64decode(block[18])) == 55
    # The right password opens the block; another one or the other transform does not.
    t2, b2, _, _ = write_auth_block(b"n", 256, pattern(256, 1), b"Passw0rd", "02", 1, b"c",
                                    Slot(), Slot())
    assert b2 == pattern(256, 1)
    ok, base_a, _ = validate_auth_block(t2, 256, b"Passw0rd", "02", 1, Slot())
    assert ok == 1 and base_a == b2
    assert validate_auth_block(t2, 256, b"Passw0rD", "02", 1, Slot())[0] == 0
    assert validate_auth_block(t2, 256, b"Passw0rd", "01", 1, Slot())[0] == 0
    # Exchanging blocks A and B fails.
    head, rest = t2.split(b"#\n\n", 1)
    a_text, b_text = rest.split(b"\n\n\n", 1)
    swapped = head + b"#\n\n" + b_text[:-1] + b"\n\n\n" + a_text + b"\n\n"
    assert validate_auth_block(swapped, 256, b"Passw0rd", "02", 1, Slot())[0] == 0
    # Without the header the reader takes the empty line that opens block A as its end.
    ok, _, _ = validate_auth_block(t2[t2.index(b"#\n\n") + 2:], 256, b"Passw0rd", "02", 1, Slot())
    assert ok == 1
    # The same inputs give the same blocks.
    assert write_auth_block(b"n", 256, pattern(256, 1), b"Passw0rd", "02", 1, b"c",
                            Slot(), Slot())[0] == t2


def field(f, name, value):
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).hex() or "-"
    f.write("%s = %s\n" % (name, value))


def main():
    self_check()
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "authfile_model.vec"), "w") as f:
        f.write("# Made by authfile_model.py; do not edit.\n"
                "# Byte strings in hex (\"-\" for none); Name and Comment are plain text.\n"
                "# A slot named by a ...Seed field is seeded with init_rnd_gen_from_string over\n"
                "# those bytes with a 4096-byte checksum buffer before the call.\n"
                "# Text = what the routine writes; the 24 characters after\n"
                "# \"# Generation Timestamp: \" stand for the time stamp (YYYYMMDD-HH:MM:SS.uuuuuu).\n"
                "# Next... = the number the slot gives next after the call.\n")
        for transform, password in TRANSFORM_CASES:
            f.write("\n")
            field(f, "Routine", "transform_password_" + transform)
            field(f, "Password", password)
            field(f, "Out", TRANSFORMS[transform](password))
        for (comment, name, length, base, password, transform, header, htext, pid, rid,
             rseed) in BLOCK_CASES:
            prng = seeded(b"pseudo-random slot before the call")
            rrng = seeded(rseed) if rseed is not None else seeded(b"untouched really-random slot")
            text, base_used, block_a, block_b = write_auth_block(
                name, length, base, password, transform, header, htext, prng, rrng)
            f.write("\n# write_auth_block: %s\n" % comment)
            field(f, "Routine", "write_auth_block")
            field(f, "Name", name.decode())
            field(f, "Length", length)
            field(f, "HaveBase", 0 if base is None else 1)
            field(f, "Base", base_used)
            field(f, "Password", password)
            field(f, "Transform", transform)
            field(f, "Header", header)
            if header:
                field(f, "Comment", htext.decode())
            field(f, "Gen", pid)
            field(f, "ReallyGen", rid)
            field(f, "GenSeed", b"pseudo-random slot before the call")
            field(f, "ReallySeed", rseed if rseed is not None else b"untouched really-random slot")
            field(f, "BlockA", block_a)
            field(f, "BlockB", block_b)
            field(f, "Text", text)
            field(f, "NextGen", "%08x" % prng.draw())
            field(f, "NextReally", "%08x" % rrng.draw())
        for comment, typed, rseed in FILE_CASES:
            passphrase = typed_to_bytes(typed)
            prng = seeded(b"pseudo-random slot before the call")
            rrng = seeded(rseed)
            res = generate_auth_file(b"auth.dat", passphrase, prng, rrng)
            f.write("\n# generate_auth_file: %s\n" % comment)
            field(f, "Routine", "generate_auth_file")
            field(f, "Name", "auth.dat")
            field(f, "Typed", typed)
            field(f, "Passphrase", passphrase)
            field(f, "GenSeed", b"pseudo-random slot before the call")
            field(f, "ReallySeed", rseed)
            field(f, "Result", 0 if res is None else 1)
            if res is not None:
                field(f, "Base", res[1])
                field(f, "Text", res[0])
            field(f, "NextGen", "%08x" % prng.draw())
            field(f, "NextReally", "%08x" % rrng.draw())


if __name__ == "__main__":
    main()
