#!/usr/bin/env python3
"""Independent model of the key-indirection records and generated passwords,
written from the description of the routines alone and not from the C++ code:
the padded data block (write_padded_data / read_padded_data), the generated
password length (compute_new_pw_len), the remapping of bytes onto an alphabet
(remap_bytes_confusingly), and the ASCII password routines
(get_random_ascii, generate_ascii_password, validate_ascii_password,
fix_ascii_password).

Shared pieces: the checksum stream (checksum_stream.py), ISAAC, the shuffles,
the bit-level scramble and the simple array cipher (isaac_vectors.py,
cipher_model.py), seeding from a text and the text formats
(authfile_model.py).

The initial orders of the five character lists are constants of the system
that the code fixes (docs/FORMAT.md records them); every routine here takes
them as a parameter (a CharLists).  Run with no arguments (from any
directory) to check the worked examples and rewrite ki_records_model.vec next
to this file; the vectors that depend on the list orders are written only
when LISTS below holds the recorded orders.

Readings chosen where the description leaves a choice:
  * Printable padding of zero bytes still calls get_random_ascii with a count
    of 0, and that call still shuffles its 94-character list (93 numbers from
    the really-random slot) before its (empty) loop.  Alternative: no call, or
    a return before the shuffle; only the really-random slot's next number
    (NextReally) tells them apart.
  * Binary padding of zero bytes: the length word's number R has already been
    drawn from the keyed slot when get_random_bytes refuses the count of 0.
  * read_padded_data with substitute_hex and a maximum below 256: the hex text
    of the first max_length / 2 bytes (rounded down) and data_length =
    max_length, so an odd maximum gives one character less than data_length.
    The vectors give Data as the hex text only; the byte after it is not
    pinned.  So with an odd maximum data_length counts one byte more than the
    hex text holds.
  * remap_bytes_confusingly: the position (offset + k) wraps at 32 bits before
    the remainder by output_length (stated); the vectors include inputs whose
    offset lies within 4096 of 2^32, with output lengths that are not powers
    of two, so the wrap shows.
  * fix_ascii_password: the lookup indexes LI-1..LI-3 are, like RI-1..RI-3,
    generator words modulo the password length (the base data holds at least
    that many bytes).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checksum_stream import stream  # noqa: E402
from cipher_model import DECRYPT, ENCRYPT, TransformKey, bls, crypt_array, random_bytes  # noqa: E402
from authfile_model import (STREAM_START, Slot, data_file_header, seeded,  # noqa: E402
                            text_data_block)

M32 = 0xFFFFFFFF
MIN_PASSWORD = 8
DEFAULT_MAX_PASSWORD = 255
WHITESPACE = b" \t\n\v\f\r"
PUNCT = bytes(c for c in range(0x21, 0x7F) if not chr(c).isalnum())
LOWER = bytes(range(ord("a"), ord("z") + 1))
UPPER = bytes(range(ord("A"), ord("Z") + 1))
DIGITS = bytes(range(ord("0"), ord("9") + 1))


class CharLists:
    """The initial orders of the character lists (each a bytes object)."""

    def __init__(self, password, printable, printable_ws, lower, upper, numspecial):
        self.password = password          # 96: letters, digits, punctuation, tab, space
        self.printable = printable        # 94: the same without tab and space
        self.printable_ws = printable_ws  # 96: printable with tab and space
        self.lower = lower                # 26
        self.upper = upper                # 26
        self.numspecial = numspecial      # 42: punctuation and digits
        members = set(UPPER + LOWER + DIGITS + PUNCT)
        assert len(password) == 96 and set(password) == members | {9, 32}
        assert len(printable) == 94 and set(printable) == members
        assert len(printable_ws) == 96 and set(printable_ws) == members | {9, 32}
        assert sorted(lower) == list(LOWER) and sorted(upper) == list(UPPER)
        assert len(numspecial) == 42 and set(numspecial) == set(PUNCT + DIGITS)


# The recorded initial orders (docs/FORMAT.md).
LISTS = CharLists(UPPER + LOWER + DIGITS + PUNCT + b"\t ", UPPER + LOWER + DIGITS + PUNCT,
                  UPPER + LOWER + DIGITS + PUNCT + b"\t ", LOWER, UPPER, PUNCT + DIGITS)

# Orders used only by the self-checks, which test properties that hold for any order.
CHECK_LISTS = CharLists(UPPER + LOWER + DIGITS + PUNCT + b"\t ", UPPER + LOWER + DIGITS + PUNCT,
                        UPPER + LOWER + DIGITS + PUNCT + b"\t ", LOWER, UPPER, PUNCT + DIGITS)


def scramble_bytes(gen, a):
    a = bytearray(a)
    n = len(a)
    rnd = gen.draws(n - 1)
    for i in range(n - 1):
        d = rnd[i] % (n - i)
        if d:
            a[i], a[i + d] = a[i + d], a[i]
    return bytes(a)


# ---------------------------------------------------------------- passwords

def err(text):
    """What fwk_error prints for one message."""
    return "\n" + text + "\n"


def validate_ascii_password(password, verbose, max_len=DEFAULT_MAX_PASSWORD, complexity=1):
    """Returns (verdict, printed text).  password: bytes up to the NUL."""
    name = "validate_ascii_password()"
    printed = []
    bad_ws = False
    n = 0
    at_limit = False
    for pos, c in enumerate(password):
        if c in WHITESPACE and c not in b" \t":
            bad_ws = True
            printed.append(err("%s: Invalid whitespace character (hex 0x%02x) at position %d"
                               % (name, c, pos)))
        n = pos + 1
        if n == max_len + 1:
            at_limit = True
            break
    if bad_ws:
        printed.append(err(name + ": Invalid whitespace characters found in password (see above)"))
        return 0, "".join(printed) if verbose else ""
    if at_limit:
        printed.append(err("%s: Password can contain at most %d characters (has at least %d)"
                           % (name, max_len, max_len + 1)))
        return 0, "".join(printed) if verbose else ""
    if n < MIN_PASSWORD:
        printed.append(err("%s: password length %d is too short.  Minimum length is %d."
                           % (name, n, MIN_PASSWORD)))
        return 0, "".join(printed) if verbose else ""
    counts = {"lower-case": 0, "upper-case": 0, "numeric or special": 0}
    for c in password:
        if c in LOWER:
            counts["lower-case"] += 1
        elif c in UPPER:
            counts["upper-case"] += 1
        elif c in PUNCT or c in DIGITS:
            counts["numeric or special"] += 1
    for cls in ("lower-case", "upper-case", "numeric or special"):
        if counts[cls]:
            continue
        need = "%s:\n  Password needs at least 1 %s character(s) (has 0)" % (name, cls)
        if complexity:
            printed.append(err(need))
            printed.append("\nPassword must contain at least:\n  One upper-case character,\n"
                           "  One lower-case character, and\n  One numeric or special character.\n")
            return 0, "".join(printed) if verbose else ""
        printed.append("\n\n" + need + "\n\nNot failing because mandatory character complexity "
                       "checking is turned off.\n\n")
    return 1, "".join(printed) if verbose else ""


def fix_ascii_password(password, length, base, gen, lists):
    """Returns the password with three characters replaced."""
    assert length >= MIN_PASSWORD and len(base) >= length
    lower = scramble_bytes(gen, lists.lower)
    upper = scramble_bytes(gen, lists.upper)
    numspecial = scramble_bytes(gen, lists.numspecial)

    def three():
        first = gen.draw() % length
        second = gen.draw() % length
        while second == first:
            second = gen.draw() % length
        third = gen.draw() % length
        while third in (first, second):
            third = gen.draw() % length
        return first, second, third

    ri = three()
    li = three()
    triple = bytes([lower[base[li[0]] % 26], upper[base[li[1]] % 26], numspecial[base[li[2]] % 42]])
    triple = scramble_bytes(gen, triple)
    out = bytearray(password)
    for k in range(3):
        out[ri[k]] = triple[k]
    return bytes(out)


def generate_ascii_password(data, target, gen, lists, max_len=DEFAULT_MAX_PASSWORD, complexity=1):
    """Returns (result, password, fixed, verbose text of the last check)."""
    assert target >= MIN_PASSWORD
    charlist = scramble_bytes(gen, lists.password)
    scratch = bytearray(random_bytes(gen, target, False))
    if data:
        for i in range(target):
            scratch[i] ^= data[i % len(data)]
    scratch = bytes(bls(gen, scratch, [0] * (8 * target), 1, 0, False))
    out = bytes(charlist[s % 96] for s in scratch)
    fixed = 0
    if not validate_ascii_password(out, 0, max_len, complexity)[0]:
        out = fix_ascii_password(out, target, scratch, gen, lists)
        fixed = 1
    ok, printed = validate_ascii_password(out, 1, max_len, complexity)
    return ok, out, fixed, printed


def get_random_ascii(count, gen, with_white_space, lists):
    charlist = scramble_bytes(gen, lists.printable_ws if with_white_space else lists.printable)
    return bytes(charlist[gen.draw() % len(charlist)] for _ in range(count))


def compute_new_pw_len(current, gen):
    if current >= 255:
        return current
    return max(current, 149 + gen.draw() % 107)


def remap_bytes_confusingly(data, alphabet, out_len):
    assert 1 <= len(alphabet) <= 256 and 1 <= out_len <= 4096
    cs, off = stream(bytes(data), 4096, STREAM_START)
    sums = [0] * out_len
    for k in range(4096):
        sums[((off + k) & M32) % out_len] += cs[k]
    return bytes(alphabet[s % len(alphabet)] for s in sums), off


# ---------------------------------------------------------------- records

def write_padded_data(data, padded, printable_padding, keyed, really, lists,
                      write_header=0, name=b"", comment=b""):
    """Returns a dict: result, and when it succeeded text, record, encrypted."""
    if padded < len(data):
        return {"result": 0}
    r = keyed.draw()
    count = padded - len(data)
    if printable_padding:
        padding = get_random_ascii(count, really, 0, lists)
    elif count == 0:
        return {"result": 0}
    else:
        padding = bytes(random_bytes(really, count, False))
    record = ((len(data) ^ r) & M32).to_bytes(4, "big") + bytes(data) + padding
    enc, _pad = crypt_array(keyed, "scrambled", 2, ENCRYPT, record, TransformKey(), 1, 0, None)
    text = data_file_header(name, comment) if write_header else b""
    text += text_data_block(enc)
    return {"result": 1, "text": text, "record": record, "encrypted": bytes(enc),
            "padding": padding}


class TextStream:
    """A text stream read line by line the way the data file readers read it."""

    def __init__(self, text):
        self.lines = text.split(b"\n")
        if self.lines and self.lines[-1] == b"":
            self.lines.pop()  # the last line end ends the last line
        self.pos = 0

    def header(self):
        while self.pos < len(self.lines):
            line = self.lines[self.pos]
            self.pos += 1
            if not line.startswith(b"#"):
                return

    def block(self, limit):
        """(ok, bytes) of the next base64 text data block, at most limit bytes."""
        import base64
        data = b""
        seen = False
        while self.pos < len(self.lines):
            line = self.lines[self.pos].rstrip(b"\r")
            self.pos += 1
            if line == b"":
                if seen:
                    return True, data
                continue
            seen = True
            data += base64.b64decode(line)
            if len(data) > limit:
                return False, None
        return True, data


def read_padded_data(stream_, max_len, read_header, substitute_hex, keyed):
    """One read; returns a dict of what the routine reports."""
    out = {"wrong_length": 0}
    if read_header:
        stream_.header()
    ok, enc = stream_.block(max_len + 4)
    if not ok:
        out["result"] = 0
        return out
    if not enc:
        out.update(result=1, no_data=1, data_length=0, data=b"")
        return out
    out["no_data"] = 0
    r = keyed.draw()
    dec, _pad = crypt_array(keyed, "scrambled", 2, DECRYPT, enc, TransformKey(), 1, 0, None)
    length = int.from_bytes(bytes(dec[0:4]), "big") ^ r
    if length <= max_len:
        assert 4 + length <= len(dec), "the data would lie beyond the bytes read"
        out.update(result=1, data_length=length, data=bytes(dec[4:4 + length]))
        return out
    out["wrong_length"] = 1
    if not substitute_hex:
        out["result"] = 0
        return out
    nbytes = 128 if max_len >= 256 else max_len // 2
    assert 4 + nbytes <= len(dec), "the hex text would cover bytes beyond the bytes read"
    out.update(result=1, data_length=256 if max_len >= 256 else max_len,
               data=bytes(dec[4:4 + nbytes]).hex().upper().encode())
    return out


# ---------------------------------------------------------------- self-checks

def self_check():
    ok = lambda pw, **kw: validate_ascii_password(pw, 0, **kw)[0]  # noqa: E731
    assert ok(b"abcdefG1") == 1
    assert ok(b"abcdeG1") == 0
    assert ok(b"aB1" + b"x" * 252) == 1 and ok(b"aB1" + b"x" * 253) == 0
    v, text = validate_ascii_password(b"aB1" + b"x" * 253, 1)
    assert "at most 255 characters (has at least 256)" in text
    assert ok(b"abcdeF1\r") == 0 and validate_ascii_password(b"abcdeF1\r", 0)[1] == ""
    assert ok(b"ab\tcd eF1") == 1
    v, text = validate_ascii_password(b"abcdefgh", 1, complexity=0)
    assert v == 1 and "upper-case" in text and "numeric or special" in text
    assert "lower-case" not in text
    # fix_ascii_password changes exactly three distinct positions and the result passes.
    for tag in range(20):
        gen = seeded(b"fix check %d" % tag)
        pw = b"abcdefgh"
        fixed = fix_ascii_password(pw, 8, bytes(range(8)), gen, CHECK_LISTS)
        assert sum(1 for a, b in zip(pw, fixed) if a != b) >= 2  # one may land on an 'a'..'h'
        assert ok(fixed) == 1
    # The same generator state and input give the same password.
    a = generate_ascii_password(b"input", 20, seeded(b"g"), CHECK_LISTS)
    b = generate_ascii_password(b"input", 20, seeded(b"g"), CHECK_LISTS)
    assert a == b and a[0] == 1 and len(a[1]) == 20
    res = generate_ascii_password(b"", 256, seeded(b"g"), CHECK_LISTS)
    assert res[0] == 0
    # compute_new_pw_len ranges.
    for tag in range(50):
        g = seeded(b"len %d" % tag)
        assert 149 <= compute_new_pw_len(10, g) <= 255
        assert 200 <= compute_new_pw_len(200, g) <= 255
    g1, g2 = seeded(b"len"), seeded(b"len")
    assert compute_new_pw_len(255, g1) == 255 and compute_new_pw_len(300, g1) == 300
    assert g1.draw() == g2.draw()
    # remap: the same input gives the same output; length 1 gives one character.
    out, _ = remap_bytes_confusingly(b"pass", b"ABC", 10)
    assert out == remap_bytes_confusingly(b"pass", b"ABC", 10)[0] and len(out) == 10
    assert len(remap_bytes_confusingly(b"pass", b"ABC", 1)[0]) == 1
    for wrap_input, _offset in WRAP_INPUTS:
        assert remap_bytes_confusingly(wrap_input, b"A", 1)[1] == _offset
    # A record reads back; data length 0 reads back with no_data clear; the end reads no_data.
    rec1 = write_padded_data(b"hello", 64, 0, seeded(b"k"), seeded(b"r"), CHECK_LISTS)
    rec2 = write_padded_data(b"", 0, 1, Slot(), seeded(b"r"), CHECK_LISTS)
    keyed = seeded(b"k")
    w1 = write_padded_data(b"hello", 64, 0, keyed, seeded(b"r"), CHECK_LISTS)
    w2 = write_padded_data(b"", 16, 0, keyed, seeded(b"r"), CHECK_LISTS)
    s = TextStream(w1["text"] + w2["text"])
    keyed = seeded(b"k")
    r1 = read_padded_data(s, 4095, 0, 0, keyed)
    r2 = read_padded_data(s, 4095, 0, 0, keyed)
    r3 = read_padded_data(s, 4095, 0, 0, keyed)
    assert r1["data"] == b"hello" and r1["no_data"] == 0
    assert r2["data_length"] == 0 and r2["no_data"] == 0
    assert r3["no_data"] == 1 and r3["result"] == 1
    assert rec1["text"] == w1["text"] and rec2["result"] == 1 and len(rec2["record"]) == 4
    # Under another seed the length is wrong; with substitute_hex the data is 256 hex digits.
    w = write_padded_data(b"hello", 200, 0, seeded(b"k"), seeded(b"r"), CHECK_LISTS)
    r = read_padded_data(TextStream(w["text"]), 4095, 0, 1, seeded(b"other"))
    assert r["wrong_length"] == 1 and r["data_length"] == 256 and len(r["data"]) == 256
    # Records of one padded length have one size on disk.
    a = write_padded_data(b"", 4091, 0, seeded(b"k"), seeded(b"r"), CHECK_LISTS)["text"]
    b = write_padded_data(b"x" * 4000, 4091, 0, seeded(b"k"), seeded(b"r"), CHECK_LISTS)["text"]
    assert len(a) == len(b)


# Inputs whose checksum-stream offset lies within 4096 of 2^32, found by search:
# (input, offset).  (offset + k) wraps at k = 2^32 - offset.
WRAP_INPUTS = [(b"Remap wrap 91484", 0xFFFFFBC8), (b"Remap wrap 176033", 0xFFFFFE1A),
               (b"Remap wrap 2658447", 0xFFFFFF67)]


# ---------------------------------------------------------------- vectors

def field(f, name, value):
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).hex() or "-"
    f.write("%s = %s\n" % (name, value))


def pattern(n, tag):
    x, out = tag, bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & M32
        out.append((x >> 16) & 255)
    return bytes(out)


NAME_ALPHABET = UPPER + DIGITS


def write_validate(f):
    cases = [
        (b"abcdefG1", 255, 1),
        (b"abcdeG1", 255, 1),
        (b"", 255, 1),
        (b"aB1" + b"x" * 252, 255, 1),
        (b"aB1" + b"x" * 253, 255, 1),
        (b"aB1" + b"x" * 253 + b"\r", 255, 1),
        (b"aB1xxxx" + b"\r" + b"x" * 300, 255, 1),
        (b"abcdeF1\r", 255, 1),
        (b"ab\ncdeF1\x0bxx\x0c", 255, 1),
        (b"ab\tcd eF1", 255, 1),
        (b"\t\t\t\t    ", 255, 1),
        (b"abcdefgh", 255, 1),
        (b"abcdefgh", 255, 0),
        (b"ABCDEFGH", 255, 1),
        (b"ABCDEFGH", 255, 0),
        (b"abcdEFGH", 255, 1),
        (b"12345678", 255, 1),
        (b"12345678", 255, 0),
        (b"!!!!!!!!", 255, 0),
        (b"\x80\x81\x82\x83\x84\x85\x86\x87", 255, 1),
        (b"\x80\x81\x82\x83\x84\x85\x86\x87", 255, 0),
        (b"\x01\x7fabcDE~", 255, 1),
        (b"abcD~\x7f\x01", 255, 1),
        (b"aB3" + b"y" * 7, 10, 1),
        (b"aB3" + b"y" * 8, 10, 1),
        (b"aB3" + b"y" * 8, 11, 1),
        (b"aB3" + b"y" * 297, 300, 1),
        (b"aB3" + b"y" * 298, 300, 1),
    ]
    for pw, max_len, complexity in cases:
        for verbose in (0, 1):
            v, printed = validate_ascii_password(pw, verbose, max_len, complexity)
            f.write("\n")
            field(f, "Routine", "validate_ascii_password")
            field(f, "Password", pw)
            field(f, "Max", max_len)
            field(f, "Complexity", complexity)
            field(f, "Verbose", verbose)
            field(f, "Result", v)
            field(f, "Printed", printed.encode())


def write_compute_len(f):
    for tag, current in ((1, 0), (2, 10), (3, 10), (4, 148), (5, 149), (6, 200), (7, 254),
                         (8, 255), (9, 256), (10, 300), (11, 0xFFFFFFFF)):
        seed = b"new length %d" % tag
        gen = seeded(seed)
        new = compute_new_pw_len(current, gen)
        f.write("\n")
        field(f, "Routine", "compute_new_pw_len")
        field(f, "Seed", seed)
        field(f, "Gen", tag % 4)
        field(f, "Current", current)
        field(f, "New", new)
        field(f, "Next", "%08x" % gen.draw())


def write_remap(f):
    cases = [
        (b"Passw0rd", NAME_ALPHABET, 10, "data-set name shape"),
        (b"Passw0rd", NAME_ALPHABET, 1, "one character"),
        (b"Passw0rd", NAME_ALPHABET, 4096, "every sum used once"),
        (b"Passw0rd", NAME_ALPHABET, 4095, ""),
        (b"", NAME_ALPHABET, 10, "empty input"),
        (b"x", b"Q", 10, "one-character alphabet"),
        (pattern(256, 1), bytes(range(256)), 256, "256-character alphabet, zero byte included"),
        (pattern(256, 2), bytes(range(255, -1, -1)), 3000, ""),
        (pattern(5000, 3), LOWER, 16, "input longer than the stream"),
        (b"\x00" * 4096, NAME_ALPHABET, 10, ""),
    ]
    for data, off in WRAP_INPUTS:
        for n in (3, 10, 1000, 4095, 4096):
            cases.append((data, NAME_ALPHABET if n != 1000 else bytes(range(256)), n,
                          "offset %08x: the position wraps at 32 bits" % off))
    for data, alphabet, n, comment in cases:
        out, off = remap_bytes_confusingly(data, alphabet, n)
        f.write("\n")
        if comment:
            f.write("# %s\n" % comment)
        field(f, "Routine", "remap_bytes_confusingly")
        field(f, "Input", data)
        field(f, "Alphabet", alphabet)
        field(f, "OutLen", n)
        field(f, "Offset", "%08x" % off)
        field(f, "Out", out)


def write_random_ascii(f, lists):
    cases = [(0, 0, 3), (0, 1, 3)]
    if lists is not None:
        cases += [(1, 0, 0), (1, 1, 1), (94, 0, 2), (96, 1, 3), (1000, 0, 1), (4091, 0, 3)]
    for count, ws, gen_id in cases:
        seed = b"random ascii %d %d" % (count, ws)
        gen = seeded(seed)
        out = get_random_ascii(count, gen, ws, lists or CHECK_LISTS)
        f.write("\n")
        if lists is None:
            f.write("# count 0: only the list shuffle's draws; independent of the list order\n")
        field(f, "Routine", "get_random_ascii")
        field(f, "Seed", seed)
        field(f, "Gen", gen_id)
        field(f, "Count", count)
        field(f, "WhiteSpace", ws)
        field(f, "Out", out)
        field(f, "Next", "%08x" % gen.draw())


def write_fix(f, lists):
    for tag, pw in ((1, b"abcdefgh"), (2, b"aaaaaaaaaaaaaaaaaaaa"), (3, b"\t\t\t\t\t\t\t\t"),
                    (4, pattern(255, 40)), (5, b"ABCDEFGH12345678")):
        seed = b"fix %d" % tag
        base = pattern(len(pw), 50 + tag)
        gen = seeded(seed)
        out = fix_ascii_password(pw, len(pw), base, gen, lists)
        f.write("\n")
        field(f, "Routine", "fix_ascii_password")
        field(f, "Seed", seed)
        field(f, "Gen", tag % 4)
        field(f, "Password", pw)
        field(f, "Base", base)
        field(f, "Out", out)
        field(f, "Next", "%08x" % gen.draw())


def find_fixed_seed(data, target, lists, want_fixed):
    for tag in range(10000):
        seed = b"generate %d %d" % (target, tag)
        if generate_ascii_password(data, target, seeded(seed), lists)[2] == want_fixed:
            return seed
    raise RuntimeError("no seed found")


def write_generate(f, lists):
    cases = [
        (b"", 8, None, 1, "empty input, shortest target"),
        (b"Passw0rd", 8, None, 1, ""),
        (b"Passw0rd", 200, None, 1, ""),
        (pattern(255, 60), 255, None, 1, "longest target"),
        (b"Passw0rd", 256, None, 1, "target above the maximum: fails after the fix-up"),
        (b"x", 12, None, 0, "complexity rule off: never fixed"),
        (pattern(8, 61), 8, "fixed", 1, "a seed whose first password breaks the rule"),
        (pattern(8, 61), 8, "unfixed", 1, "a seed whose first password keeps the rule"),
    ]
    for data, target, want, complexity, comment in cases:
        if want is None:
            seed = b"generate %d" % target
        else:
            seed = find_fixed_seed(data, target, lists, 1 if want == "fixed" else 0)
        gen = seeded(seed)
        ok, out, fixed, printed = generate_ascii_password(data, target, gen, lists,
                                                          complexity=complexity)
        f.write("\n")
        if comment:
            f.write("# %s\n" % comment)
        field(f, "Routine", "generate_ascii_password")
        field(f, "Seed", seed)
        field(f, "Gen", target % 4)
        field(f, "Input", data)
        field(f, "Target", target)
        field(f, "Complexity", complexity)
        field(f, "Result", ok)
        if ok:
            field(f, "Out", out)
        field(f, "Fixed", fixed)
        field(f, "Next", "%08x" % gen.draw())


def write_records(f, lists):
    L = lists or CHECK_LISTS
    # (comment, data, padded, printable, header, keyed ID, really ID, list-dependent)
    cases = [
        ("binary padding", b"hello world", 64, 0, 0, 1, 3, False),
        ("binary padding, no data", b"", 16, 0, 0, 1, 3, False),
        ("binary padding of zero bytes: refused after R", pattern(4091, 70), 4091, 0, 0, 1, 3,
         False),
        ("printable padding of zero bytes: the longest record", pattern(4091, 71), 4091, 1, 0,
         2, 3, False),
        ("printable padding of zero bytes, no data: a 4-byte record", b"", 0, 1, 0, 1, 3, False),
        ("data longer than the padded length: refused, nothing drawn", b"12345", 3, 0, 0, 1, 3,
         False),
        ("header, binary padding", pattern(32, 72), 64, 0, 1, 2, 0, False),
        ("record of exactly two base64 lines", pattern(50, 73), 110, 0, 0, 1, 3, False),
        ("zero bytes in the data", bytes(40), 57, 0, 0, 0, 1, False),
        ("printable padding, key-indirection shape", b"Some name string", 4091, 1, 0, 1, 3,
         True),
        ("printable padding of one byte", pattern(99, 74), 100, 1, 1, 2, 3, True),
    ]
    for comment, data, padded, printable, header, kid, rid, dependent in cases:
        if dependent and lists is None:
            continue
        kseed = b"keyed " + comment.encode()
        rseed = b"really " + comment.encode()
        keyed, really = seeded(kseed), seeded(rseed)
        res = write_padded_data(data, padded, printable, keyed, really, L, header,
                                b"record.dat", b"Key indirection record")
        f.write("\n# %s\n" % comment)
        field(f, "Routine", "write_padded_data")
        field(f, "Seed", kseed)
        field(f, "ReallySeed", rseed)
        field(f, "Gen", kid)
        field(f, "ReallyGen", rid)
        field(f, "Data", data)
        field(f, "Padded", padded)
        field(f, "Printable", printable)
        field(f, "Header", header)
        if header:
            field(f, "Name", "record.dat")
            field(f, "Comment", "Key indirection record")
        field(f, "Result", res["result"])
        if res["result"]:
            field(f, "Record", res["record"])
            field(f, "Encrypted", res["encrypted"])
            field(f, "Text", res["text"])
        field(f, "Next", "%08x" % keyed.draw())
        if printable and padded == len(data):
            field(f, "Reading", "printable padding of 0 bytes still shuffles the list "
                  "(NextReally)")
        field(f, "NextReally", "%08x" % really.draw())


def read_case(f, comment, text, seed, gen_id, reads, reading=None):
    """reads: list of (max, header, substitute)."""
    keyed = seeded(seed)
    s = TextStream(text)
    f.write("\n# %s\n" % comment)
    if reading:
        field(f, "Reading", reading)
    field(f, "Routine", "read_padded_data")
    field(f, "Seed", seed)
    field(f, "Gen", gen_id)
    field(f, "Text", text)
    field(f, "Reads", len(reads))
    for k, (max_len, header, substitute) in enumerate(reads):
        r = read_padded_data(s, max_len, header, substitute, keyed)
        field(f, "Max%d" % k, max_len)
        field(f, "Header%d" % k, header)
        field(f, "Substitute%d" % k, substitute)
        field(f, "Result%d" % k, r["result"])
        field(f, "WrongLength%d" % k, r["wrong_length"])
        if "no_data" in r:
            field(f, "NoData%d" % k, r["no_data"])
        if "data_length" in r:
            field(f, "DataLength%d" % k, r["data_length"])
            field(f, "Data%d" % k, r["data"])
        if not r["result"]:
            assert k == len(reads) - 1, "a failed read must be the last one"
    field(f, "Next", "%08x" % keyed.draw())


def write_reads(f):
    L = CHECK_LISTS  # the texts are given whole, so the list orders do not matter here
    seed = b"reader keyed one"
    keyed, really = seeded(seed), seeded(b"reader really one")
    parts = [write_padded_data(d, p, pr, keyed, really, L)["text"] for d, p, pr in (
        (b"hello world", 200, 1), (pattern(4091, 80), 4091, 1), (b"x" * 100, 4091, 1),
        (b"", 0, 1), (b"", 16, 0))]
    text = b"".join(parts)
    read_case(f, "five records, then the end of the file", text, seed, 1,
              [(4095, 0, 0)] * 6)
    read_case(f, "the same records under another seed: the first one has a wrong length",
              text, b"reader keyed two", 1, [(4095, 0, 0)])
    read_case(f, "another seed with substitute_hex: 256 hex digits, then the next record",
              text, b"reader keyed two", 2, [(4095, 0, 1), (4095, 0, 1)])
    w = write_padded_data(b"header record", 300, 0, seeded(b"hdr"), seeded(b"hdr r"), L, 1,
                          b"rec.dat", b"Record with header")
    read_case(f, "a record after a data file header", w["text"], b"hdr", 3, [(4095, 1, 0)])
    w = write_padded_data(pattern(100, 81), 100, 0, seeded(b"k100"), Slot(), L)
    assert w["result"] == 0  # binary padding of zero bytes is refused
    w = write_padded_data(pattern(100, 81), 100, 1, seeded(b"k100"), seeded(b"r100"), L)
    read_case(f, "data length equal to the maximum", w["text"], b"k100", 0, [(100, 0, 0)])
    read_case(f, "wrong key, maximum 100, substitute_hex: 50 bytes as hex, length 100",
              w["text"], b"k100 wrong", 0, [(100, 0, 1)])
    w = write_padded_data(pattern(90, 82), 101, 0, seeded(b"k101"), seeded(b"r101"), L)
    read_case(f, "wrong key, odd maximum 101, substitute_hex: 50 bytes as hex, length 101 "
              "(the byte after the hex text is not pinned)",
              w["text"], b"k101 wrong", 1, [(101, 0, 1)],
              "odd maximum below 256: hex of max/2 bytes, data_length = max")
    w = write_padded_data(pattern(90, 83), 200, 0, seeded(b"k200"), seeded(b"r200"), L)
    read_case(f, "a block longer than maximum + 4: refused before any draw", w["text"],
              b"k200", 2, [(100, 0, 0)])
    read_case(f, "an empty file: no data, nothing drawn", b"", b"empty", 1, [(4095, 0, 0)])
    w = write_padded_data(pattern(200, 84), 256, 0, seeded(b"k256"), seeded(b"r256"), L)
    read_case(f, "wrong key, maximum 256 with substitute_hex: 128 bytes as hex",
              w["text"], b"k256 wrong", 1, [(256, 0, 1)])


def main():
    self_check()
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "ki_records_model.vec"), "w") as f:
        f.write("# Made by ki_records_model.py; do not edit.\n"
                "# Byte strings in hex (\"-\" for none); Name and Comment are plain text.\n"
                "# Seed / ReallySeed: slot Gen / ReallyGen is seeded with init_rnd_gen_from_string\n"
                "# over those bytes with a 4096-byte checksum buffer before the call.\n"
                "# Text = the stream's content; the 24 characters after \"# Generation Timestamp: \"\n"
                "# stand for the time stamp (YYYYMMDD-HH:MM:SS.uuuuuu).\n"
                "# Next / NextReally = the number the slot gives next after the call(s).\n"
                "# validate_ascii_password: Printed = everything it prints (fwk_error adds a line\n"
                "# feed before and after each message); Max and Complexity are the crypt\n"
                "# subcontext's settings.  read_padded_data: the reads k = 0.. run in order on one\n"
                "# stream; a field that is missing is not set by that read.\n"
                "# Reading = present where the vector pins one reading of an open point.\n")
        if LISTS is None:
            f.write("# The character lists' orders are not recorded yet: get_random_ascii with a\n"
                    "# count above 0, fix_ascii_password, generate_ascii_password and printable\n"
                    "# padding of more than zero bytes are left out.\n")
        write_validate(f)
        write_compute_len(f)
        write_remap(f)
        write_random_ascii(f, LISTS)
        write_records(f, LISTS)
        write_reads(f)
        if LISTS is not None:
            write_fix(f, LISTS)
            write_generate(f, LISTS)


if __name__ == "__main__":
    main()
