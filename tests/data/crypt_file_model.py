#!/usr/bin/env python3
"""Independent model of the encrypted-file road, written from the description
of the routines alone and not from the C++ code: the passphrase stage, the byte
sources and the 4096-byte KeySpace, keyfile discovery, selection and sampling,
the key chain of crypt_file in its exact order, the chunk loops with their
re-keying, and the encrypted file (header, hidden tail padding, random block).

The layers below come from the other models in this directory: ISAAC and the
generator byte mixing (isaac_vectors.py, with a faster ISAAC here that is
checked against it), the checksum stream (checksum_stream.py), the parameter
word, PVS, AES-128 (through the openssl tool), BLS and the array ciphers
(cipher_model.py), and the keyfile entry-list hash (keyfile_hash_model.py).

The really-random generator (slot 3) is replaced by a seam: the slot is seeded
from a given text exactly as init_rnd_gen_from_string seeds a slot from a text
(checksum stream of 4096 bytes, seed words read cyclically from the offset),
and it then counts as seeded, so the really-random seeding of a Normal-mode
encryption leaves it alone.  The C++ tests seed slot 3 the same way.

Usage:
  crypt_file_model.py
      check the model against its worked examples and rewrite
      crypt_file_model.vec next to this file
  crypt_file_model.py encrypt|decrypt --passphrase TEXT --admin-word 0x...
      --save-params 0|1 [--keyfile-entry LINE ...] [--really-random-seed TEXT]
      [--keyfiles-base-dir DIR] [--fill-a 0x..] [--fill-b 0x..]
      [--simple-filler 0x..] [--test-limits] [--trace] IN OUT
      one run of crypt_file; exit 0 and OUT written on success, exit 1 and a
      message on standard error on failure (OUT is then not written)
  crypt_file_model.py readcount VN VK NBYTES
      the non-keyfile read count in 80-bit extended precision, with the
      64-bit double and the exact values beside it

Readings chosen where the description leaves a choice (the C++ code must agree
with these; the vectors that depend on one carry a Reading field):
  * An entry list that is not empty but yields no candidate fails the run, also
    when every entry is a special entry (the check looks at the entry list,
    not at its plain entries).  Alternative: only a list with plain entries
    must yield a candidate, and a list of special entries alone is accepted.
  * A Normal-mode decryption whose data after the header is shorter than 256
    bytes fails right after the length check, before the passphrase is asked
    for.  Alternative: fail later, in the random-block step; the result
    (failure, no output) is the same.
  * The padding copy of pad_keyspace_array reads KeySpace[((r + k) mod 2^32)
    mod count]: the sum wraps at 32 bits before the remainder ("unsigned
    32-bit arithmetic").  Alternative: the exact sum.  Only a draw r within
    count of 2^32 tells them apart; a worked example checks it, no vector
    reaches it.
  * The passphrase line holds at most 255 UTF-16 code units; the model refuses
    a longer one instead of leaving the rest in the input stream for the
    keyfile entries.  Password classes are taken for ASCII characters only;
    every vector passphrase has an ASCII lower-case letter, an ASCII
    upper-case letter and an ASCII digit or punctuation character, so the
    vectors do not depend on how other characters are classified.
  * Keyfile discovery tests the owner's read bit (0400) of a file and the
    owner's read and execute bits (0500) of a directory in the mode that stat
    returns.  Alternative: access() checks; the vector files are 0644 and the
    directories 0755, where both agree.
  * A keyfile entry longer than 4091 characters is cut there, and its rest is
    read as the next entry (the rest of a line stays in the input stream).
  * A path macro "<CFG>" at the start of an entry or base directory is dropped
    (the model has no configuration directory).

Constants the description leaves to the implementer, parameters of the model
(defaults below, taken from docs/FORMAT.md where it records them):
  FILL_A, FILL_B      the fixed bytes arrays A and B are filled with
  SIMPLE_FILLER       the flags XOR byte of a Simple-mode run
  HEADER_MASK         the fourth header byte's mask (cipher_model.py)
  STREAM_START        the checksum stream's offset start (checksum_stream.py
                      callers; 0x5A3C96E1)
"""
import hashlib
import os
import stat
import sys
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cipher_model as cm  # noqa: E402
from checksum_stream import stream as checksum_stream  # noqa: E402
from isaac_vectors import Isaac, mixed_bytes, pattern, seed_words  # noqa: E402
from keyfile_hash_model import get_kf_list_hashes  # noqa: E402

M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1
ENCRYPT, DECRYPT = 1, 2

STREAM_START = 0x5A3C96E1
HEADER_MASK = cm.HEADER_MASK
FILL_A = 0x3C
FILL_B = 0xC3
SIMPLE_FILLER = 0x00

KEYSIZE = 4096
NSOURCES = 133
PASSWORD_SOURCE = 1
RANDOM_SOURCES = (0, 2, 67, 132)
MAX_PASSWORD_UNITS = 255
MIN_PASSWORD = 8
NAME_MAX = 4091
HARD_MAX = 1024
SOFT_MAX = 512
MAX_KEYFILES = 128
MIN_KEYFILE_SIZE = 128
BASE_DIR_MAX = 1024

BIG_CHUNK = 0x1000000
MEDIUM_CHUNK = 0x20000
SMALL_CHUNK = 4096
# With the crypt subcontext's test/debug limits flag (which no program sets):
TEST_BIG_CHUNK = 0x4000
TEST_MEDIUM_CHUNK = 0x2000

MODE_MASK, NORMAL = 0x0C000000, 0x04000000
REKEY_MASK, OUTER, MIDDLE, INNER = 0x03000000, 0, 0x01000000, 0x02000000
PAD_NAMES = {0: "none", 0x10000: "direct", 0x20000: "scrambled", 0x30000: "uniform",
             0x40000: "keyspace"}
# plain-text byte -> plaintext_method
METHODS = {0: 1, 1: 2, 2: 3, 4: 4}


class CryptFail(Exception):
    """A failure of crypt_file: the run ends, nothing is written."""


# ---------------------------------------------------------------- generator slot

def _mix(a, b, c, d, e, f, g, h):
    a ^= (b << 11) & M32; d = (d + a) & M32; b = (b + c) & M32
    b ^= c >> 2; e = (e + b) & M32; c = (c + d) & M32
    c ^= (d << 8) & M32; f = (f + c) & M32; d = (d + e) & M32
    d ^= e >> 16; g = (g + d) & M32; e = (e + f) & M32
    e ^= (f << 10) & M32; h = (h + e) & M32; f = (f + g) & M32
    f ^= g >> 4; a = (a + f) & M32; g = (g + h) & M32
    g ^= (h << 8) & M32; b = (b + g) & M32; h = (h + a) & M32
    h ^= a >> 9; c = (c + h) & M32; a = (a + b) & M32
    return a, b, c, d, e, f, g, h


class Gen:
    """One generator slot: ISAAC (256 result words per round), numbers handed
    out from result word 255 down to 0.  An unrolled ISAAC for speed; it is
    checked against isaac_vectors.Isaac before every run."""
    __slots__ = ("mm", "a", "b", "c", "out", "pos", "seeded")

    def __init__(self):
        self.mm = [0] * 256
        self.a = self.b = self.c = 0
        self.out = [0] * 256
        self.pos = 256
        self.seeded = False

    def seed(self, words):
        assert len(words) == 256
        v = (0x9E3779B9,) * 8
        for _ in range(4):
            v = _mix(*v)
        mm = [0] * 256
        for src in (words, mm):
            for i in range(0, 256, 8):
                v = _mix(*[(v[k] + src[i + k]) & M32 for k in range(8)])
                mm[i:i + 8] = v
        self.mm = mm
        self.a = self.b = self.c = 0
        self._refill()
        self.seeded = True

    def _refill(self):
        mm = self.mm
        self.c = c = (self.c + 1) & M32
        b = (self.b + c) & M32
        a = self.a
        r = [0] * 256
        for i in range(0, 256, 4):
            x = mm[i]; a = ((a ^ (a << 13)) & M32) + mm[(i + 128) & 255] & M32
            y = mm[(x >> 2) & 255] + a + b & M32; mm[i] = y
            b = mm[(y >> 10) & 255] + x & M32; r[255 - i] = b
            x = mm[i + 1]; a = (a ^ (a >> 6)) + mm[(i + 129) & 255] & M32
            y = mm[(x >> 2) & 255] + a + b & M32; mm[i + 1] = y
            b = mm[(y >> 10) & 255] + x & M32; r[254 - i] = b
            x = mm[i + 2]; a = ((a ^ (a << 2)) & M32) + mm[(i + 130) & 255] & M32
            y = mm[(x >> 2) & 255] + a + b & M32; mm[i + 2] = y
            b = mm[(y >> 10) & 255] + x & M32; r[253 - i] = b
            x = mm[i + 3]; a = (a ^ (a >> 16)) + mm[(i + 131) & 255] & M32
            y = mm[(x >> 2) & 255] + a + b & M32; mm[i + 3] = y
            b = mm[(y >> 10) & 255] + x & M32; r[252 - i] = b
        self.a, self.b = a, b
        self.out = r
        self.pos = 0

    def draw(self):
        if self.pos == 256:
            self._refill()
        p = self.pos
        self.pos = p + 1
        return self.out[p]

    def draws(self, n):
        res = []
        while n:
            if self.pos == 256:
                self._refill()
            take = min(n, 256 - self.pos)
            res += self.out[self.pos:self.pos + take]
            self.pos += take
            n -= take
        return res


def words_from_stream(stream, offset):
    """Seed words read cyclically from a byte stream, starting at the offset
    (the position wraps at 32 bits before the cyclic read)."""
    n = len(stream)
    return [int.from_bytes(bytes(stream[((offset + 4 * w + j) & M32) % n] for j in range(4)), "big")
            for w in range(256)]


def seed_from_text(gen, text):
    """init_rnd_gen_from_string with a 4096-byte checksum stream: returns the
    stream and its offset."""
    if not text:
        raise CryptFail("init_rnd_gen_from_string(): Input string must be at least one byte long")
    sums, offset = checksum_stream(bytes(text), KEYSIZE, STREAM_START)
    gen.seed(words_from_stream(sums, offset))
    return sums, offset


def seed_from_array(gen, data):
    """init_rnd_gen_from_array: the array read cyclically, four bytes a word."""
    n = len(data)
    gen.seed([int.from_bytes(bytes(data[(4 * k + j) % n] for j in range(4)), "big")
              for k in range(256)])


def seed_from_keyspace(gen, keyspace):
    """init_rnd_gen_from_keyspace: 1024 draws pick the seed bytes."""
    nums = gen.draws(1024)
    gen.seed([(keyspace[nums[4 * k] & 0xFFF] << 24) | (keyspace[nums[4 * k + 1] & 0xFFF] << 16)
              | (keyspace[nums[4 * k + 2] & 0xFFF] << 8) | keyspace[nums[4 * k + 3] & 0xFFF]
              for k in range(256)])


def mix_into_array(gen, src, target):
    n = len(src)
    for i in range(len(target)):
        target[i] ^= src[gen.draw() % n]


def bls_scramble(gen, data, key):
    """bit_level_scramble with fill 1 and start 0 (the numbers go into key)."""
    return cm.bls(gen, bytes(data), key, 1, 0, False)


# ---------------------------------------------------------------- passphrase

def utf8_to_units(raw):
    """UTF-8 bytes to UTF-16 code units; a byte that does not start a complete,
    shortest-form sequence (encoded surrogates included) is a unit of its own
    value, and decoding goes on with the next byte."""
    units, i, n = [], 0, len(raw)
    while i < n:
        b0 = raw[i]
        if b0 < 0x80:
            units.append(b0)
            i += 1
            continue
        if 0xC2 <= b0 <= 0xDF:
            need, lo, cp = 1, 0x80, b0 & 0x1F
        elif 0xE0 <= b0 <= 0xEF:
            need, lo, cp = 2, 0x800, b0 & 0x0F
        elif 0xF0 <= b0 <= 0xF4:
            need, lo, cp = 3, 0x10000, b0 & 0x07
        else:
            units.append(b0)
            i += 1
            continue
        ok = i + need < n
        if ok:
            for k in range(1, need + 1):
                c = raw[i + k]
                if c & 0xC0 != 0x80:
                    ok = False
                    break
                cp = (cp << 6) | (c & 0x3F)
        if ok and (cp < lo or cp > 0x10FFFF or 0xD800 <= cp <= 0xDFFF):
            ok = False
        if not ok:
            units.append(b0)
            i += 1
            continue
        if cp >= 0x10000:
            cp -= 0x10000
            units += [0xD800 | (cp >> 10), 0xDC00 | (cp & 0x3FF)]
        else:
            units.append(cp)
        i += need + 1
    return units


def units_to_bytes(units):
    """The column rule: low bytes when every high byte is zero, else high
    bytes when every low byte is zero, else both bytes, high byte first."""
    if all(u >> 8 == 0 for u in units):
        return bytes(u & 255 for u in units)
    if all(u & 255 == 0 for u in units):
        return bytes(u >> 8 for u in units)
    return b"".join(bytes([u >> 8, u & 255]) for u in units)


def validate_password(units):
    """The password rules with mandatory character complexity (ASCII classes)."""
    for u in units:
        if u in (0x0A, 0x0B, 0x0C, 0x0D):
            raise CryptFail("validate_wide_password(): Invalid whitespace characters found in "
                            "password (see above)")
    if len(units) < MIN_PASSWORD:
        raise CryptFail("validate_wide_password(): password length %d is too short.  Minimum "
                        "length is %d." % (len(units), MIN_PASSWORD))
    lower = any(0x61 <= u <= 0x7A for u in units)
    upper = any(0x41 <= u <= 0x5A for u in units)
    other = any(0x21 <= u <= 0x7E and not (0x61 <= u <= 0x7A or 0x41 <= u <= 0x5A)
                for u in units)
    for have, which in ((lower, "lower-case"), (upper, "upper-case"),
                        (other, "numeric or special")):
        if not have:
            raise CryptFail("validate_wide_password():\n  Password needs at least 1 %s "
                            "character(s) (has 0)" % which)


def passphrase_bytes(raw):
    """The passphrase line (raw bytes as typed) to the key bytes."""
    units = utf8_to_units(raw)
    if len(units) > MAX_PASSWORD_UNITS:
        raise CryptFail("model: a passphrase line of more than 255 characters is not modelled")
    validate_password(units)
    pw = units_to_bytes(units)
    if not MIN_PASSWORD <= len(pw) <= 510:
        raise CryptFail("ki_runtime_init():\n  Invalid data encryption password length %d." % len(pw))
    return pw


# ---------------------------------------------------------------- byte sources and keyspace

class Sources:
    """The ByteSources array: 133 byte strings (size = length)."""

    def __init__(self):
        self.src = [bytearray() for _ in range(NSOURCES)]

    def total(self):
        return sum(len(s) for s in self.src)

    def clear_keyfile_sources(self):
        for i in list(range(3, 67)) + list(range(68, 132)):
            self.src[i] = bytearray()


def prepare_password_source(sources, sums, offset, length):
    o = (~offset) & M32
    sources.src[PASSWORD_SOURCE] = bytearray(sums[(o + j) & 0xFFF] for j in range(length))


def prepare_random_sources(sources, rand):
    for i, byte in enumerate(rand):
        sources.src[RANDOM_SOURCES[i % 4]].append(byte)


def load_keyspace_array(sources):
    ks = bytearray(KEYSIZE)
    used = [0] * NSOURCES
    count = 0
    src = sources.src
    while count < KEYSIZE:
        gave = False
        for s in range(NSOURCES):
            if used[s] < len(src[s]):
                ks[count] = src[s][used[s]]
                used[s] += 1
                count += 1
                gave = True
                if count == KEYSIZE:
                    break
        if not gave:
            break
    return ks, count


def pad_keyspace_array(ks, count, gen):
    if count == KEYSIZE:
        return ks
    r = gen.draw()
    temp = bytes(ks[((r + k) & M32) % count] for k in range(count))
    sums, offset = checksum_stream(temp, KEYSIZE, STREAM_START)
    for j in range(count, KEYSIZE):
        ks[j] = sums[(j + offset) & 0xFFF]
    return ks


def create_keyspace_array(sources, gen, trace=None, label=None):
    ks, count = load_keyspace_array(sources)
    ks = pad_keyspace_array(ks, count, gen)
    ks = bls_scramble(gen, ks, [0] * 32768)
    if trace is not None:
        trace.append((label + "Loaded", count))
        trace.append((label + "SHA256", hashlib.sha256(ks).hexdigest()))
    return bytearray(ks)


# ---------------------------------------------------------------- keyfile entries and discovery

def is_special(entry):
    return len(entry) >= 3 and (0x41 <= entry[0] <= 0x5A or 0x61 <= entry[0] <= 0x7A) \
        and entry[1:3] == b"::"


def read_keyfile_entries(lines):
    """get_keyfile_entries over the given lines: an empty line ends the list,
    a line longer than 4091 characters goes on as the next entry, and the
    list stops at 512 plain or 1024 entries in all."""
    pending = [bytes(x) for x in lines]
    entries, plain = [], 0
    while pending:
        line = pending.pop(0)
        if len(line) > NAME_MAX:
            pending.insert(0, line[NAME_MAX:])
            line = line[:NAME_MAX]
        if not line:
            break
        entries.append(line)
        if not is_special(line):
            plain += 1
        if plain >= SOFT_MAX or len(entries) >= HARD_MAX:
            break
    return entries


def normalise(path):
    """The full path of a path: the current directory in front of a relative
    one, '//' and '.' dropped, '..' removing the component before it."""
    if not path.startswith(b"/"):
        path = os.getcwdb() + b"/" + path
    out = []
    for part in path.split(b"/"):
        if part in (b"", b"."):
            continue
        if part == b"..":
            if out:
                out.pop()
            continue
        out.append(part)
    return b"/" + b"/".join(out)


class Discovery:
    def __init__(self, base_dir):
        self.base = b""
        if base_dir:
            self.set_base(base_dir)

    def set_base(self, text):
        text = text[:1290]
        if text.startswith(b"<CFG>"):  # no configuration directory in the model
            text = text[5:]
        if not text:
            self.base = b""
            return
        try:
            st = os.stat(text)
        except OSError:
            raise CryptFail("set_keyfiles_base_dir(): Invalid keyfiles base directory specified")
        if not stat.S_ISDIR(st.st_mode) or not os.access(text, os.R_OK | os.X_OK):
            raise CryptFail("set_keyfiles_base_dir(): Invalid keyfiles base directory specified")
        if len(text) > BASE_DIR_MAX:
            raise CryptFail("set_keyfiles_base_dir(): base directory too long")
        self.base = text

    def expand_pathname(self, path, size):
        if path.startswith(b"<CFG>"):
            path = path[5:]
        if self.base and path and not path.startswith(b"/"):
            path = self.base + b"/" + path
            if len(path) > size - 1:
                raise CryptFail("expand_pathname(): failed adding keyfiles base dir to relative "
                                "pathnames")
        full = normalise(path)
        if len(full) > size - 1:
            raise CryptFail("expand_pathname(): array size too small")
        return full

    def create_keyfile_list(self, entries):
        saved = self.base
        try:
            plain = []
            for e in entries:
                if is_special(e):
                    if e[0] in b"Bb":
                        text = e[3:]
                        if len(text) > 1290:
                            raise CryptFail("get_keyfile_list(): base directory entry too long")
                        if text:
                            text = self.expand_pathname(text, 1291)
                        self.set_base(text)
                    continue
                plain.append(self.expand_pathname(e, NAME_MAX + 1))
            cands = []
            self.common(plain, cands, 0)
            return cands
        finally:
            self.base = saved

    def common(self, names, cands, depth):
        names = sorted(names[:HARD_MAX])
        found, queued = [], []
        for name in names:
            if len(cands) + len(found) >= HARD_MAX:
                break
            try:
                st = os.stat(name)
            except OSError:
                continue
            mode = st.st_mode
            if stat.S_ISDIR(mode):
                if mode & 0o400 and mode & 0o100:
                    queued.append(name)
            elif stat.S_ISREG(mode) and mode & 0o400 and st.st_size >= MIN_KEYFILE_SIZE:
                found.append(Candidate(name, st.st_size))
        cands.extend(found)
        for d in queued:
            try:
                listing = sorted(x for x in os.listdir(d) if x not in (b".", b".."))
            except OSError:
                continue
            if listing:
                self.level(listing, cands, depth + 1, d)

    def level(self, names, cands, depth, parent):
        if len(cands) > SOFT_MAX:
            return
        joined = []
        for n in names:
            if len(n) + len(parent) + 1 > NAME_MAX:
                raise CryptFail("get_keyfile_list(): File name plus directory name too long")
            joined.append(parent + b"/" + n)
        self.common(joined, cands, depth)


# ---------------------------------------------------------------- keyfile selection and sampling

class Candidate:
    __slots__ = ("path", "size", "keyfile", "kf_id", "to_read", "positions")

    def __init__(self, path, size):
        self.path, self.size = path, size
        self.reset()

    def reset(self):
        self.keyfile = False
        self.kf_id = 0
        self.to_read = 0
        self.positions = []  # keyspace positions m received, ascending


def round_sig(x, bits):
    """x (a non-negative Fraction) rounded to the nearest value with a
    `bits`-bit significand, ties to even."""
    if x == 0:
        return Fraction(0)
    num, den = x.numerator, x.denominator
    e = num.bit_length() - den.bit_length()
    if (num << max(0, -e)) < (den << max(0, e)):
        e -= 1
    s = e - (bits - 1)
    n2, d2 = (num, den << s) if s >= 0 else (num << -s, den)
    q, r = divmod(n2, d2)
    if 2 * r > d2 or (2 * r == d2 and q & 1):
        q += 1
    return Fraction(q) * (Fraction(2) ** s)


def read_count(vn, vk, nbytes):
    """D = floor((VN / VK) * nbytes + 0.5): VN and VK to the nearest double,
    then the quotient, the product and the sum each rounded to the 80-bit
    extended format (64-bit significand), truncated toward zero."""
    q = round_sig(round_sig(Fraction(vn), 53) / round_sig(Fraction(vk), 53), 64)
    p = round_sig(q * nbytes, 64)
    return int(round_sig(p + Fraction(1, 2), 64))


def read_count_double(vn, vk, nbytes):
    """The same count in 64-bit double precision (what the count must NOT be)."""
    return int(float(vn) / float(vk) * nbytes + 0.5)


def read_count_exact(vn, vk, nbytes):
    return int(Fraction(vn * nbytes, vk) + Fraction(1, 2))


def select_keyfiles(cands, gen):
    cands.sort(key=lambda c: c.path)  # stable: equal paths keep their order
    n = len(cands)
    if n > HARD_MAX:
        raise CryptFail("select_keyfiles(): Hit hard limit on kf entries")
    if n <= MAX_KEYFILES:
        for c in cands:
            c.keyfile = True
    elif n < 256:
        for c in cands:
            c.keyfile = True
        for _ in range(n - MAX_KEYFILES):
            i = gen.draw() % n
            while not cands[i].keyfile:
                i = (i + 1) % n
            cands[i].keyfile = False
    else:
        for _ in range(MAX_KEYFILES):
            i = gen.draw() % n
            while cands[i].keyfile:
                i = (i + 1) % n
            cands[i].keyfile = True


def find_physical_address_rec(lowers, uppers, value):
    """The binary search exactly as described; returns the record index."""
    count = len(lowers)
    bottom, top, guess = 0, count, count // 2
    if count == 0:
        raise CryptFail("find_physical_address_rec(): logic error in binary search")
    while True:
        if value < lowers[guess]:
            top = guess
            nxt = bottom + (guess - bottom) // 2
        elif value <= uppers[guess]:
            return guess
        else:
            bottom = guess
            nxt = guess + (top - guess + 1) // 2
        if nxt == guess:
            raise CryptFail("find_physical_address_rec(): logic error in binary search")
        guess = nxt


def build_map(elems):
    lowers, uppers, at = [], [], 0
    for c in elems:
        lowers.append(at)
        uppers.append(at + c.size - 1)
        at += c.size
    return lowers, uppers, at


def scramble_list(gen, a):
    """scramble_void_array: n - 1 draws, then the exchanges."""
    n = len(a)
    rnd = gen.draws(n - 1)
    for i in range(n - 1):
        d = rnd[i] % (n - i)
        if d:
            a[i], a[i + d] = a[i + d], a[i]


def get_keyfile_maps(cands, gen, nbytes, trace):
    kfs = [c for c in cands if c.keyfile]
    nkfs = [c for c in cands if not c.keyfile]
    if len(kfs) > MAX_KEYFILES:
        raise CryptFail("get_keyfile_maps(): Max keyfiles exceeded.")
    if not kfs and nbytes:
        raise CryptFail("get_keyfile_maps(): no keyfile to draw positions from")
    scramble_list(gen, kfs)
    if nkfs:
        scramble_list(gen, nkfs)
    for i, c in enumerate(kfs):
        c.kf_id = i
    lowers, uppers, vk = build_map(kfs)
    physical = [0] * KEYSIZE
    for m in range(nbytes):
        r1 = gen.draw()
        r2 = gen.draw()
        v = ((r1 << 32) | r2) % vk
        rec = find_physical_address_rec(lowers, uppers, v)
        physical[m] = v - lowers[rec]
        kfs[rec].positions.append(m)
        kfs[rec].to_read += 1
    d = 0
    if nkfs:
        nlowers, nuppers, vn = build_map(nkfs)
        d = read_count(vn, vk, nbytes)
        trace.append(("ReadCountInputs", "%d %d %d" % (vn, vk, nbytes)))
        for _ in range(d):
            r1 = gen.draw()
            r2 = gen.draw()
            w = ((r1 << 32) | r2) % vn
            c = nkfs[find_physical_address_rec(nlowers, nuppers, w)]
            if c.to_read < KEYSIZE:
                c.to_read += 1
    trace.append(("ReadCount", d))
    return physical


def load_keyfile_sources(sources, cands, physical, gen):
    for c in cands:
        if c.keyfile:
            positions = [physical[m] for m in c.positions]
        else:
            positions = []
            for _ in range(c.to_read):
                r1 = gen.draw()
                r2 = gen.draw()
                positions.append(((r1 << 32) | r2) % c.size)
        table = {}
        try:
            with open(c.path, "rb") as f:
                for pos in sorted(set(positions)):
                    f.seek(pos)
                    b = f.read(1)
                    if len(b) != 1:
                        raise CryptFail("load_keyfile_sources(): Expected to read one byte, got "
                                        "%d instead" % len(b))
                    table[pos] = b[0]
        except OSError:
            raise CryptFail("load_keyfile_sources(): Error opening key file")
        if c.keyfile:
            idx = c.kf_id + 3 if c.kf_id < 64 else c.kf_id + 4
            sources.src[idx] = bytearray(table[p] for p in positions)


def process_keyfile_list(cands, sources, gen, trace, label):
    if not cands:
        return
    select_keyfiles(cands, gen)
    nbytes = max(0, KEYSIZE - sources.total())
    sub = []
    physical = get_keyfile_maps(cands, gen, nbytes, sub)
    load_keyfile_sources(sources, cands, physical, gen)
    trace.append((label + "Nbytes", nbytes))
    for name, value in sub:
        trace.append((label + name, value))
    if len(cands) <= 16:
        # name:ID:positions received, for every keyfile in path order
        trace.append((label + "Keyfiles", ",".join(
            "%s:%d:%d" % (os.path.basename(c.path).decode("utf-8", "replace"), c.kf_id,
                          c.to_read) for c in cands if c.keyfile)))
    nonkf = [c for c in cands if not c.keyfile]
    if 0 < len(nonkf) <= 16:
        # name:reads, for every non-keyfile in path order
        trace.append((label + "NonKeyfiles", ",".join(
            "%s:%d" % (os.path.basename(c.path).decode("utf-8", "replace"), c.to_read)
            for c in nonkf)))
    for c in cands:
        c.reset()


# ---------------------------------------------------------------- random block

def process_random_block(flags, length, gen, really, keyspace, data_after_header=None):
    """Both directions of the random-block step.  Encrypting, length is the
    plaintext length L; decrypting, data_after_header is the encrypted file
    without its header and length is the full file length."""
    r1, r2, r3, r4 = gen.draws(4)
    xi = r1 & 0xFF
    pi = r2 & 0xFF
    if pi == xi:
        pi = (xi + 1) & 0xFF
    big_r = (r3 << 32) | r4
    if flags & ENCRYPT:
        clear = bytearray(cm.random_bytes(really, 256, False))
        pad_len = (-(length & M32)) & 0xFF
        flags_xor = clear[pi]
        clear[pi] = pad_len ^ clear[xi]
        rand = bytes(clear[j] for j in range(256) if j != pi)
        block, _ = cm.crypt_array(gen, "keyspace", 2, ENCRYPT, bytes(clear), cm.TransformKey(),
                                  1, 0, keyspace)
        n = ((length + pad_len) >> 8) + 1
        address = (big_r % n) * 256
    else:
        n = len(data_after_header) >> 8
        if n == 0:
            raise CryptFail("process_random_block(): no room for a random block")
        address = (big_r % n) * 256
        enc = data_after_header[address:address + 256]
        clear, _ = cm.crypt_array(gen, "keyspace", 2, DECRYPT, bytes(enc), cm.TransformKey(),
                                  1, 0, keyspace)
        pad_len = clear[xi] ^ clear[pi]
        rand = bytes(clear[j] for j in range(256) if j != pi)
        block, flags_xor = bytes(enc), None
    if address >= 1 << 63:
        raise CryptFail("process_random_block(): random block address too high.")
    return dict(block=bytes(block), flags_xor=flags_xor, pad_len=pad_len, random=rand,
                address=address, xor_index=xi, pad_index=pi)


# ---------------------------------------------------------------- crypt_file

def validate_word(word):
    bad = cm.bad_fields(word)
    if bad:
        raise CryptFail("validate_admin_bytes(): invalid %s" % ",".join(bad))
    return word


def crypt_file(flags, data, passphrase, word, save_params, entries=(), really_seed=None,
               base_dir=None, fill_a=None, fill_b=None, simple_filler=None, test_limits=False):
    """One run of crypt_file over the source bytes `data`.  Returns the
    destination bytes and a trace (a list of (name, value) pairs).  A failure
    raises CryptFail."""
    fill_a = FILL_A if fill_a is None else fill_a
    fill_b = FILL_B if fill_b is None else fill_b
    simple_filler = SIMPLE_FILLER if simple_filler is None else simple_filler
    trace = []
    if flags not in (ENCRYPT, DECRYPT):
        raise CryptFail("crypt_file(): Must specify either encrypt or decrypt")
    encrypt = flags == ENCRYPT
    length = len(data)
    if length == 0:
        return b"", trace

    # Parameters.
    if not encrypt and save_params:
        if length < 4:
            raise CryptFail("read_admin_bytes(): Expected to read 4 bytes, got %d instead" % length)
        word = validate_word(cm.word_from_header(data[:4]))
    word = validate_word(word)
    normal = word & MODE_MASK == NORMAL
    rekey = word & REKEY_MASK
    pad = PAD_NAMES[word & 0x00FF0000]
    method = METHODS[(word >> 8) & 0xFF]
    trace.append(("WordUsed", "0x%08x" % word))
    really = Gen()
    if normal and encrypt:
        if really_seed is None:
            raise CryptFail("model: a Normal-mode encryption needs --really-random-seed")
        seed_from_text(really, really_seed)
    if normal and not encrypt:
        eff = length - 4 if save_params else length
        if eff & 0xFF:
            raise CryptFail("crypt_file(): %sInput File length %d is not an even multiple of 256"
                            % ("Effective " if save_params else "", eff))
        if eff < 256:
            raise CryptFail("crypt_file(): no random block in the input file")

    # Key chain.
    gen = Gen()
    sources = Sources()
    pw = passphrase_bytes(passphrase)
    trace.append(("PassphraseBytes", pw.hex()))
    sums, offset = seed_from_text(gen, pw)
    prepare_password_source(sources, sums, offset, len(pw))

    entries = read_keyfile_entries(entries)
    array_a = bytearray(get_kf_list_hashes(entries, 1, 7, bytes([fill_a]) * 1024))
    array_b = bytearray(get_kf_list_hashes(entries, 0, 13, bytes([fill_b]) * 1024))
    cands = Discovery(base_dir).create_keyfile_list(entries)
    trace.append(("Candidates", len(cands)))
    if entries and not cands:
        raise CryptFail("crypt_file(): Keyfile entries were specified, but no candidate keyfiles "
                        "were found.")

    mix_into_array(gen, sources.src[PASSWORD_SOURCE], array_a)
    trace.append(("ArrayASHA256", hashlib.sha256(array_a).hexdigest()))
    seed_from_array(gen, array_a)
    process_keyfile_list(cands, sources, gen, trace, "Pass1")
    keyspace = create_keyspace_array(sources, gen, trace, "KeySpace1")
    seed_from_keyspace(gen, keyspace)

    header_len = 4 if save_params else 0
    if normal:
        rb = process_random_block(flags, length, gen, really, keyspace,
                                  None if encrypt else data[header_len:])
        prepare_random_sources(sources, rb["random"])
        keyspace = create_keyspace_array(sources, gen, trace, "KeySpace2")
        seed_from_keyspace(gen, keyspace)
        pad_len, address, flags_xor = rb["pad_len"], rb["address"], rb["flags_xor"]
        trace.append(("BlockIndices", "%d %d" % (rb["xor_index"], rb["pad_index"])))
        trace.append(("PadLength", pad_len))
        trace.append(("BlockAddress", address))
    else:
        pad_len, address, flags_xor = 0, None, simple_filler
    padding = b""
    if normal and encrypt:
        padding = cm.random_bytes(really, 256, False)

    mix_into_array(gen, keyspace, array_b)
    trace.append(("ArrayBSHA256", hashlib.sha256(array_b).hexdigest()))
    seed_from_array(gen, array_b)
    sources.clear_keyfile_sources()
    process_keyfile_list(cands, sources, gen, trace, "Pass2")
    keyspace = create_keyspace_array(sources, gen, trace, "KeySpace3")

    # The data stream.
    out = bytearray()
    if encrypt:
        if save_params:
            out += cm.header(word, flags_xor)
            trace.append(("FlagsXor", "0x%02x" % flags_xor))
        stream_in = data
    else:
        stream_in = data[header_len:]
        if normal:
            stream_in = stream_in[:address] + stream_in[address + 256:]
    total = len(stream_in)
    body = chunk_loops(flags, stream_in, total, gen, keyspace, normal, rekey, pad, method,
                       pad_len, padding, test_limits)
    if encrypt and normal:
        body = body[:address] + rb["block"] + body[address:]
    out += body
    trace.append(("NextMain", gen.draw()))
    return bytes(out), trace


def chunk_loops(flags, data, total, gen, keyspace, normal, rekey, pad, method, pad_len, padding,
                test_limits=False):
    encrypt = flags == ENCRYPT
    big_size = TEST_BIG_CHUNK if test_limits else BIG_CHUNK
    medium_size = TEST_MEDIUM_CHUNK if test_limits else MEDIUM_CHUNK
    key = cm.TransformKey()
    rk = 1 if rekey == INNER else 0
    out = bytearray()
    offset = 0
    since_reset = 0
    while offset < total:
        big = min(total - offset, big_size)
        keyspace = cm.bls(gen, bytes(keyspace), key.bls, 1, 0, False)
        seed_from_keyspace(gen, keyspace)
        if rekey == OUTER and method != 1:
            since_reset = renew(gen, key, method, flags, since_reset)
        rnd = 0
        done_b = 0
        while done_b < big:
            medium = min(big - done_b, medium_size)
            if rekey == MIDDLE and method != 1:
                since_reset = renew(gen, key, method, flags, since_reset)
            done_m = 0
            while done_m < medium:
                small = min(medium - done_m, SMALL_CHUNK)
                position = offset + done_b + done_m
                chunk = bytes(data[position:position + small])
                if encrypt and normal and small < SMALL_CHUNK and pad_len > 0:
                    chunk += padding[:pad_len]
                if encrypt and not normal and method == 4 and small < SMALL_CHUNK:
                    chunk += bytes(-len(chunk) % 16)
                if method == 1 or rekey == INNER:
                    km = 0
                elif method == 2:
                    km = rnd * 8 if rekey == OUTER else (rnd % 32) * 1024
                else:
                    km = since_reset
                res, _ = cm.crypt_array(gen, pad, method, flags, chunk, key, rk, km & M32,
                                        keyspace)
                res = bytes(res)
                if not encrypt and normal and position + small == total and pad_len > 0:
                    res = res[:len(res) - pad_len]
                out += res
                rnd += 1
                since_reset += small
                done_m += small
            done_b += medium
        offset += big
    return out


def renew(gen, key, method, flags, since_reset):
    """The plain-text key renewal of an outer or middle boundary."""
    if method == 3:
        key.pvs.setup(gen, flags)
        return 0
    if method == 4:
        key.aes.key, key.aes.iv = cm.aes_key_iv(gen)
        return 0
    key.bls[:] = gen.draws(32768)
    return since_reset


# ---------------------------------------------------------------- worked examples

class Counting:
    """A generator wrapper that counts the numbers drawn."""

    def __init__(self, gen):
        self.gen, self.count = gen, 0

    def draw(self):
        self.count += 1
        return self.gen.draw()

    def draws(self, n):
        self.count += n
        return self.gen.draws(n)


def tagged_gen(tag):
    g = Gen()
    g.seed(seed_words(tag))
    return g


def self_check():
    # The unrolled ISAAC gives the published draw order.
    for seed in ([0] * 256, seed_words(1), seed_words(0xDEADBEEF)):
        ref = Isaac()
        ref.init(seed)
        want = [ref.next() for _ in range(1500)]
        g = Gen()
        g.seed(seed)
        assert g.draws(3) + [g.draw() for _ in range(300)] + g.draws(1197) == want
    assert mixed_bytes(0x01020304) == bytes([0x10, 0x80, 0xC0, 0x20])
    # Seeding from an array reads it cyclically.
    data = bytes([1, 2, 3, 4, 5])
    words = [int.from_bytes(bytes(data[(4 * k + j) % 5] for j in range(4)), "big")
             for k in range(256)]
    assert words[:3] == [0x01020304, 0x05010203, 0x04050102]
    # Passphrase text to key bytes.
    for raw, want in ((b"abc", "616263"), ("\u4100\u4200".encode(), "4142"),
                      ("A\u0142".encode(), "00410142"), ("\u00e9\u20ac".encode(), "00e920ac"),
                      ("\U0001F600".encode(), "d83dde00")):
        assert units_to_bytes(utf8_to_units(raw)).hex() == want, raw
    assert utf8_to_units(b"\xff\xc3") == [0xFF, 0xC3]
    assert utf8_to_units(b"\xc0\x80A") == [0xC0, 0x80, 0x41]
    assert utf8_to_units(b"\xed\xa0\x80") == [0xED, 0xA0, 0x80]
    assert utf8_to_units(b"\xe2\x82") == [0xE2, 0x82]
    assert utf8_to_units(b"\xf4\x90\x80\x80") == [0xF4, 0x90, 0x80, 0x80]
    # The round-robin load: #1 = a b c and #3 = x y give a x b y c.
    s = Sources()
    s.src[1] = bytearray(b"abc")
    s.src[3] = bytearray(b"xy")
    ks, count = load_keyspace_array(s)
    assert ks[:5] == b"axbyc" and count == 5
    # The padding copy starts at KeySpace[r mod count].
    g = tagged_gen(40)
    r = tagged_gen(40).draw()
    padded = pad_keyspace_array(bytearray(ks), count, g)
    temp = bytes(ks[(r + k) % 5] for k in range(5))
    sums, off = checksum_stream(temp, KEYSIZE, STREAM_START)
    assert padded[:5] == b"axbyc" and padded[5] == sums[(5 + off) & 0xFFF]
    # The padding copy's index wraps at 32 bits before the remainder: with
    # r = 0xFFFFFFFF and count 5 the copy is a a x b y (the exact sum would
    # give a x b y c).
    class Fixed:
        def draw(self):
            return 0xFFFFFFFF
    padded = pad_keyspace_array(bytearray(b"axbyc") + bytearray(4091), 5, Fixed())
    sums, off = checksum_stream(b"aaxby", KEYSIZE, STREAM_START)
    assert padded[5:] == bytes(sums[(j + off) & 0xFFF] for j in range(5, KEYSIZE))
    # Sources filling the KeySpace exactly: no padding draw.
    s = Sources()
    s.src[5] = bytearray(4096)
    c = Counting(tagged_gen(41))
    create_keyspace_array(s, c)
    assert c.count == 32767
    s.src[5] = bytearray(4095)
    c = Counting(tagged_gen(41))
    create_keyspace_array(s, c)
    assert c.count == 32768
    # The random bytes dealt into #0, #2, #67, #132.
    s = Sources()
    prepare_random_sources(s, b"ABCDE")
    assert (s.src[0], s.src[2], s.src[67], s.src[132]) == (b"AE", b"B", b"C", b"D")
    # The binary search finds every record.
    for count in range(1, 140):
        sizes = [128 + (k * 37) % 300 for k in range(count)]
        lowers, uppers, total = build_map([Candidate(b"", z) for z in sizes])
        for k in range(count):
            for v in (lowers[k], uppers[k], (lowers[k] + uppers[k]) // 2):
                assert find_physical_address_rec(lowers, uppers, v) == k
    # Selection draws: none up to 128, N - 128 up to 255, 128 from 256 on.
    for n, draws in ((1, 0), (128, 0), (129, 1), (255, 127), (256, 128), (1024, 128)):
        cands = [Candidate(b"%04d" % k, 200) for k in range(n)]
        c = Counting(tagged_gen(n))
        select_keyfiles(cands, c)
        assert c.count == draws and sum(x.keyfile for x in cands) == min(n, 128)
    # The read count in 80-bit extended precision, where 64-bit double differs.
    for vn, vk, nb, ext, dbl in READ_COUNT_CHECKS:
        assert read_count(vn, vk, nb) == ext and read_count_double(vn, vk, nb) == dbl
    assert round_sig(Fraction(2 ** 64 + 1), 64) == 2 ** 64
    assert round_sig(Fraction(2 ** 64 + 3), 64) == 2 ** 64 + 4
    assert round_sig(Fraction(1, 3), 2) == Fraction(3, 8)
    # The random block against cipher_model's: same content, address and draws.
    for length in (1, 255, 256, 5000):
        g1, g2 = tagged_gen(50), tagged_gen(50)
        r1, r2 = tagged_gen(51), tagged_gen(51)
        ksp = pattern(4096, 52)
        mine = process_random_block(ENCRYPT, length, g1, r1, ksp)
        ref = cm.random_block(g2, r2, ksp, length, 0)
        for name in ("block", "flags_xor", "pad_len", "random", "address"):
            assert mine[name] == ref[name], name
        assert g1.draw() == g2.draw()
        # Decrypting finds and opens it again.
        stream = bytearray(length + mine["pad_len"] + 256)
        stream[mine["address"]:mine["address"] + 256] = mine["block"]
        back = process_random_block(DECRYPT, len(stream), tagged_gen(50), None, ksp,
                                    bytes(stream))
        assert back["pad_len"] == mine["pad_len"] and back["random"] == mine["random"]


# Cases where the count in 64-bit double differs from the one in 80-bit
# extended precision: (VN, VK, nbytes, extended, double).
READ_COUNT_CHECKS = [
    (24054, 19660136, 1226, 2, 1),
    (444, 26936, 1729, 28, 29),
    (490, 219324, 3357, 7, 8),
    (417, 40866, 2891, 30, 29),
]


# ---------------------------------------------------------------- vectors

PW1 = b"Correct-Horse-07"                    # 16 bytes
PW2 = b"Battery_Staple_42"
PW_WRONG = b"Correct-Horse-08"
PW_UTF16 = "Gr\u00fc\u00dfe-\u20acuro-9x".encode()   # a unit above 0xFF: UTF-16BE bytes
PW_LATIN1 = "Caf\u00e9-cr\u00e8me-7".encode()        # units below 0x100: one byte each
PW_LONG = bytes((b"Aa1-" * 64)[:255])                 # 255 characters: nbytes 3841
PW_TIE = b"Tie-Break-Passwd-20x"                # 20 bytes: nbytes 4076
RR1 = b"really random seam 1"
RR2 = b"really random seam 2"

SIMPLE, NORMAL_MODE = 0, NORMAL
PADS = {"none": 0, "direct": 0x10000, "scrambled": 0x20000, "uniform": 0x30000,
        "keyspace": 0x40000}
PLAINS = {"null": 0, "bls": 0x100, "pvs": 0x200, "aes": 0x400}
REKEYS = {"outer": OUTER, "middle": MIDDLE, "inner": INNER}
BIG = 131072 + 4096 + 77                 # over 128 KiB: two medium chunks


def word_of(mode, rekey, pad, plain):
    return mode | REKEYS[rekey] | PADS[pad] | PLAINS[plain]


TWO_KEYFILES = {"kf_a.dat": pattern(200, 901), "kf_b.dat": pattern(333, 902)}


def tree_130():
    """130 keyfiles of 128 to 600 bytes, one file too small and one subdirectory."""
    files = {}
    for k in range(128):
        files["kdir/f%03d.dat" % k] = ("gen", 128 + (k * 97) % 473, 1000 + k)
    files["kdir/small.dat"] = ("gen", 127, 999)
    files["kdir/sub/g000.dat"] = ("gen", 300, 2000)
    files["kdir/sub/g001.dat"] = ("gen", 128, 2001)
    return files


def tree_300():
    files = {}
    for k in range(300):
        files["many/m%03d.dat" % k] = ("gen", 128 + (k * 53) % 200, 3000 + k)
    return files


def cases():
    """(comment, fields) for every vector, in order."""
    out = []

    def enc(comment, name, word, size, tag, save=1, pw=PW1, rr=RR1, entries=(), files=None,
            reading=None, base_dir=None, limits=False):
        out.append((comment, dict(name=name, direction="encrypt", word=word, save=save, pw=pw,
                                  rr=rr, entries=list(entries), files=files or {}, size=size,
                                  tag=tag, reading=reading, base_dir=base_dir, limits=limits)))

    # PadNone with PlainNull is the identity: the stream is the plaintext.
    w = word_of(SIMPLE, "inner", "none", "null")
    enc("Simple, PadNone, PlainNull: the stream equals the plaintext, after the header",
        "simple_none_null_1", w, 1, 1)
    enc("Simple, PadNone, PlainNull, no header: the file equals the plaintext",
        "simple_none_null_257_noheader", w, 257, 2, save=0)

    # The default word (Normal, ReKeyInner, PadKeyspace, PlainBLS) at every size.
    w = 0x06040100
    for k, size in enumerate((0, 1, 255, 256, 257, 4095, 4096, 4097)):
        enc("Default word, %d bytes" % size, "default_%d" % size, w, size, 10 + k)
    enc("Default word, %d bytes: two medium chunks" % BIG, "default_big", w, BIG, 20)
    enc("Default word without header, 1000 bytes: pad length 24", "default_1000_noheader",
        w, 1000, 21, save=0)

    # Every pad algorithm with every plain-text transform, re-key levels,
    # modes, header flags and sizes taken in turn.
    sizes = (1, 255, 256, 257, 4095, 4096, 4097)
    combos = [(p, t) for p in PADS for t in PLAINS]
    for i, (pad, plain) in enumerate(combos):
        rekey = ("outer", "middle", "inner")[i % 3]
        mode = (SIMPLE, NORMAL_MODE)[(i // 3) % 2] if pad != "none" or plain != "null" \
            else NORMAL_MODE
        save = (1, 1, 0)[i % 3]
        size = sizes[i % len(sizes)]
        if plain == "aes" and mode == SIMPLE and size % 16 == 0:
            size = sizes[(i + 1) % len(sizes)]
        name = "%s_%s_%s_%s_%d%s" % ("normal" if mode else "simple", rekey, pad, plain, size,
                                      "" if save else "_noheader")
        enc("%s mode, %s, Pad %s, Plain %s, %d bytes%s" % (
            "Normal" if mode else "Simple", rekey, pad, plain, size,
            "" if save else ", no header"), name, word_of(mode, rekey, pad, plain), size, 100 + i,
            save=save, pw=b"Matrix-Pass-%02d" % i)

    # Re-keying across the chunk loops: the transforms at every level over two
    # medium chunks and more than one small chunk.
    for i, (mode, rekey, pad, plain) in enumerate((
            (SIMPLE, "outer", "direct", "aes"),
            (SIMPLE, "middle", "keyspace", "aes"),
            (NORMAL_MODE, "middle", "uniform", "pvs"),
            (NORMAL_MODE, "outer", "keyspace", "bls"),
            (SIMPLE, "middle", "scrambled", "bls"),
            (NORMAL_MODE, "outer", "none", "pvs"),
            (SIMPLE, "inner", "scrambled", "null"))):
        name = "%s_%s_%s_%s_big" % ("normal" if mode else "simple", rekey, pad, plain)
        enc("%s mode, %s, Pad %s, Plain %s, %d bytes" % (
            "Normal" if mode else "Simple", rekey, pad, plain, BIG), name,
            word_of(mode, rekey, pad, plain), BIG, 200 + i, save=i % 2, pw=b"Chunk-Loops-%02d" % i)
    for i, (mode, rekey, pad, plain, size) in enumerate((
            (SIMPLE, "outer", "keyspace", "aes", 8192 + 100),
            (NORMAL_MODE, "middle", "direct", "aes", 12288),
            (SIMPLE, "outer", "uniform", "pvs", 9000),
            (NORMAL_MODE, "inner", "direct", "pvs", 4097),
            (SIMPLE, "outer", "none", "bls", 8300),
            (NORMAL_MODE, "middle", "keyspace", "bls", 8192))):
        name = "%s_%s_%s_%s_%d" % ("normal" if mode else "simple", rekey, pad, plain, size)
        enc("%s mode, %s, Pad %s, Plain %s, %d bytes" % (
            "Normal" if mode else "Simple", rekey, pad, plain, size), name,
            word_of(mode, rekey, pad, plain), size, 300 + i, save=1, pw=b"Re-Keying-%02d" % i)

    # With the test/debug limits flag (16 KiB big chunks, 8 KiB medium chunks):
    # several big chunks, each re-scrambling the KeySpace and re-seeding.
    for i, (mode, rekey, pad, plain, size) in enumerate((
            (SIMPLE, "outer", "keyspace", "bls", 40000),
            (NORMAL_MODE, "middle", "uniform", "pvs", 40000),
            (SIMPLE, "outer", "direct", "aes", 40001),
            (NORMAL_MODE, "inner", "scrambled", "aes", 33000),
            (NORMAL_MODE, "outer", "none", "pvs", 50000),
            (SIMPLE, "middle", "keyspace", "bls", 36864))):
        name = "limits_%s_%s_%s_%s_%d" % ("normal" if mode else "simple", rekey, pad, plain, size)
        enc("Test/debug limits: %s mode, %s, Pad %s, Plain %s, %d bytes" % (
            "Normal" if mode else "Simple", rekey, pad, plain, size), name,
            word_of(mode, rekey, pad, plain), size, 350 + i, save=1, pw=b"Small-Chunks-%02d" % i,
            limits=True)

    # Passphrases.
    w = word_of(SIMPLE, "inner", "keyspace", "bls")
    enc("Passphrase with a character above U+00FF: each unit gives two bytes",
        "pw_utf16", w, 300, 400, pw=PW_UTF16)
    enc("Passphrase with characters below U+0100 only: one byte each", "pw_latin1", w, 300, 401,
        pw=PW_LATIN1)
    enc("Passphrase of 255 characters", "pw_255", 0x06040100, 300, 402, pw=PW_LONG)
    enc("Another passphrase, same data as default_4097", "pw_other_4097", 0x06040100, 4097, 17,
        pw=PW2)

    # Keyfiles.
    enc("Two keyfiles of 200 and 333 bytes, Normal mode", "kf_two_normal", 0x06040100, 4097, 500,
        entries=[b"kf_a.dat", b"kf_b.dat"], files=TWO_KEYFILES)
    enc("The same keyfiles entered in the other order: other hashes, same candidates",
        "kf_two_swapped", 0x06040100, 4097, 500, entries=[b"kf_b.dat", b"kf_a.dat"],
        files=TWO_KEYFILES)
    enc("Two keyfiles, Simple mode, PadUniform with PVS re-keyed in the middle loop",
        "kf_two_simple", word_of(SIMPLE, "middle", "uniform", "pvs"), 5000, 501,
        entries=[b"kf_a.dat", b"kf_b.dat"], files=TWO_KEYFILES)
    enc("One keyfile named twice: two candidates", "kf_twice", 0x06040100, 1000, 502,
        entries=[b"kf_a.dat", b"./kf_a.dat"], files=TWO_KEYFILES)
    enc("Special and base-directory entries: B::kdir/sub makes g000.dat resolve there, B:: "
        "clears it, X:: text enters only the hashes", "kf_special_entries", 0x06040100, 2000,
        503, entries=[b"B::kdir/sub", b"g000.dat", b"B::", b"kf_a.dat", b"X::only hashed"],
        files=dict(TWO_KEYFILES, **tree_130()))
    enc("A directory of 128 keyfiles, a file of 127 bytes and a subdirectory of two: "
        "130 candidates, two non-keyfiles read", "kf_dir_130", 0x06040100, 4097, 504,
        entries=[b"kdir"], files=tree_130())
    enc("300 candidates: 128 marked by draws, 172 non-keyfiles read", "kf_dir_300",
        word_of(SIMPLE, "outer", "keyspace", "pvs"), 4500, 505, entries=[b"many"],
        files=tree_300())
    enc("Keyfile base directory option: entries resolve against it", "kf_base_option",
        0x06040100, 700, 506, entries=[b"g000.dat", b"g001.dat"], files=tree_130(),
        base_dir=b"kdir/sub")
    return out


def tie_case():
    """A directory of 129 keyfiles whose first-pass read count is a tie that
    64-bit double rounds the other way: the sizes are chosen after the
    selection draw (which depends on the passphrase and the entries only)."""
    word = word_of(SIMPLE, "inner", "keyspace", "bls")
    files = {"tie/t%03d.dat" % k: ("gen", 200, 4000 + k) for k in range(129)}
    return word, files


def write_files(root, files):
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, tuple):
            content = pattern(content[1], content[2])
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o644)


def run_case(root, f):
    """Encrypts the case's input in `root`; checks the decryption; returns the
    fields of the vector."""
    import shutil
    here = os.getcwd()
    work = os.path.join(root, f["name"])
    os.makedirs(work)
    write_files(work, f["files"])
    os.chdir(work)
    try:
        data = pattern(f["size"], f["tag"])
        out, trace = crypt_file(ENCRYPT, data, f["pw"], f["word"], f["save"], f["entries"],
                                f["rr"], f["base_dir"], test_limits=f.get("limits", False))
        back, back_trace = crypt_file(DECRYPT, out, f["pw"], f["word"], f["save"], f["entries"],
                                      None, f["base_dir"], test_limits=f.get("limits", False))
    finally:
        os.chdir(here)
        shutil.rmtree(work)
    want = data
    if f["word"] & MODE_MASK == 0 and f["word"] & 0xFF00 == 0x400:
        want = data + bytes(-len(data) % 16)
    assert back == want, f["name"]
    return data, out, back, trace


def vec_fields(comment, f, data, out, back, trace):
    lines = ["", "# " + comment]
    if f.get("reading"):
        lines.append("Reading = " + f["reading"])
    lines += ["Name = " + f["name"],
              "Direction = encrypt",
              "Word = 0x%08x" % f["word"],
              "SaveParams = %d" % f["save"],
              "Passphrase = " + f["pw"].hex(),
              "ReallyRandomSeed = " + (f["rr"].hex() if f["word"] & MODE_MASK else "-"),
              "Entries = " + (",".join(e.hex() for e in f["entries"]) or "-")]
    if f["base_dir"]:
        lines.append("KeyfilesBaseDir = " + f["base_dir"].decode())
    if f.get("limits"):
        lines.append("TestLimits = 1")
    for rel, content in sorted(f["files"].items()):
        if isinstance(content, tuple):
            lines.append("FilePattern = %s %d %d" % (rel, content[1], content[2]))
        else:
            lines.append("File = %s %s" % (rel, content.hex()))
    lines += ["InputPattern = %d %d" % (f["size"], f["tag"]),
              "InputSHA256 = " + hashlib.sha256(data).hexdigest(),
              "OutputSize = %d" % len(out),
              "OutputSHA256 = " + hashlib.sha256(out).hexdigest()]
    if len(out) <= 1024:
        lines.append("Output = " + (out.hex() or "-"))
    lines += ["DecryptedSize = %d" % len(back),
              "DecryptedSHA256 = " + hashlib.sha256(back).hexdigest()]
    for name, value in trace:
        lines.append("%s = %s" % (name, value))
    return lines


def fail_cases():
    """(comment, reading, direction, word, save, passphrase, entries, files, input bytes,
    message start)."""
    hdr_only = cm.header(0x06040100, 0)
    return [
        ("Normal-mode decryption, header on, data length 300: not a multiple of 256", None,
         "decrypt", 0x06040100, 1, PW1, [], {}, hdr_only + pattern(300, 1),
         "crypt_file(): Effective Input File length"),
        ("Normal-mode decryption, header off, length 513", None, "decrypt", 0x06040100, 0, PW1,
         [], {}, pattern(513, 2), "crypt_file(): Input File length"),
        ("Normal-mode decryption of a file that holds only the header", "fails before the "
         "passphrase (no room for a random block)", "decrypt", 0x06040100, 1, PW1, [], {},
         hdr_only, "crypt_file(): no random block"),
        ("Header with re-key bits 3", None, "decrypt", 0x06040100, 1, PW1, [], {},
         bytes([0x07, 0x04, 0x01, 0x00]) + bytes(256), "validate_admin_bytes()"),
        ("Simple-mode decryption, header on, file of 3 bytes", None, "decrypt", 0, 1, PW1, [], {},
         b"\x00\x00\x00", "read_admin_bytes()"),
        ("Passphrase of 7 characters", None, "encrypt", 0x02000000, 1, b"Short-7", [], {},
         pattern(10, 3), "validate_wide_password(): password length"),
        ("Passphrase without an upper-case letter", None, "encrypt", 0x02000000, 1,
         b"correct-horse-07", [], {}, pattern(10, 3), "validate_wide_password():"),
        ("Keyfile entry that names nothing", None, "encrypt", 0x02000000, 1, PW1,
         [b"no_such_file.dat"], {}, pattern(10, 3), "crypt_file(): Keyfile entries were"),
        ("Keyfile file of 127 bytes only", None, "encrypt", 0x02000000, 1, PW1,
         [b"tiny.dat"], {"tiny.dat": pattern(127, 5)}, pattern(10, 3),
         "crypt_file(): Keyfile entries were"),
        ("Only special entries", "an entry list without plain entries yields no candidate "
         "and fails", "encrypt", 0x02000000, 1, PW1, [b"X::text only"], {}, pattern(10, 3),
         "crypt_file(): Keyfile entries were"),
        ("Base-directory entry naming a missing directory", None, "encrypt", 0x02000000, 1, PW1,
         [b"B::missing_dir", b"kf_a.dat"], TWO_KEYFILES, pattern(10, 3),
         "set_keyfiles_base_dir(): Invalid"),
    ]


def find_tie(nbytes):
    """The first (VN, VK), VK from 128 * 128 up, whose read count over nbytes
    positions is an exact tie k + 1/2 that 64-bit double rounds differently
    from 80-bit extended.  Such ties lie just below a power of two (k + 1 =
    2^j), where the product's rounding error can reach a whole unit."""
    for vk in range(128 * 128, 128 * 4000):
        for j in range(5, 12):
            k = (1 << j) - 1
            num = vk * (2 * k + 1)
            if num % (2 * nbytes):
                continue
            vn = num // (2 * nbytes)
            if vn >= 128 and read_count(vn, vk, nbytes) != read_count_double(vn, vk, nbytes):
                return vn, vk
    raise AssertionError("no tie found")


def read_count_table():
    """(VN, VK, nbytes) rows for the read-count vectors."""
    import random
    rows = [(1, 2, 1), (1, 3, 3), (128, 128 * 127, 4096), (200, 25600, 4080),
            (2 ** 53 + 1, 2 ** 53 + 3, 4096), (2 ** 60 + 12345, 3 * 2 ** 58 + 1, 4095),
            (5 * 2 ** 40, 2 ** 40 + 1, 4096), (10 ** 12, 7, 4096)]
    rows += [(vn, vk, nb) for vn, vk, nb, _, _ in READ_COUNT_CHECKS]
    rng = random.Random(20240601)
    want = {"ext>dbl": 4, "ext<dbl": 4, "ext=dbl!=exact": 2}
    while any(want.values()):
        nb = rng.randint(1, 4096)
        vn = rng.randint(128, 1 << rng.randint(8, 40))
        k = rng.randint(0, 60)
        if (2 * vn * nb) % (2 * k + 1):
            continue
        vk = 2 * vn * nb // (2 * k + 1)
        if vk < 128:
            continue
        e, d, x = read_count(vn, vk, nb), read_count_double(vn, vk, nb), read_count_exact(vn, vk, nb)
        kind = "ext>dbl" if e > d else "ext<dbl" if e < d else "ext=dbl!=exact" if e != x else None
        if kind and want[kind]:
            want[kind] -= 1
            rows.append((vn, vk, nb))
    return rows


def write_vectors(path):
    import shutil
    import tempfile
    root = tempfile.mkdtemp(prefix="cfm_")
    lines = ["# Made by crypt_file_model.py; do not edit.",
             "# One run of crypt_file per block.  Fields:",
             "#   Word, SaveParams: the parameter word and the parameter-saving flag",
             "#   Passphrase: the passphrase line as typed (UTF-8 bytes, hex)",
             "#   ReallyRandomSeed: slot 3 is seeded from these bytes as from a text",
             "#     (init_rnd_gen_from_string, 4096-byte stream); '-' when no",
             "#     really-random number is drawn (Simple mode, decryption)",
             "#   Entries: the keyfile entry lines in order, each in hex ('-' for none)",
             "#   KeyfilesBaseDir: the KeyfilesBaseDirectory setting, relative to the",
             "#     working directory",
             "#   TestLimits = 1: the crypt subcontext's test/debug limits flag is set",
             "#     (16 KiB big chunks, 8 KiB medium chunks)",
             "#   File / FilePattern: a file the run's working directory holds (relative",
             "#     path, then its bytes in hex, or its size and pattern tag); the run's",
             "#     current directory is that working directory",
             "#   InputPattern = size tag: the source bytes are the pattern of that size",
             "#     and tag: x = tag; per byte x = x * 1103515245 + 12345 mod 2^32,",
             "#     byte = (x >> 16) & 255",
             "#   InputFrom: the source is the Output of the named vector",
             "#   OutputSize, OutputSHA256, Output: the destination file (Output in hex",
             "#     up to 1024 bytes)",
             "#   DecryptedSize, DecryptedSHA256: decrypting that output again with the",
             "#     same key material (the plaintext; with PlainAES128 in Simple mode",
             "#     followed by zero bytes up to a multiple of 16)",
             "#   Fail: the run fails; the message starts like this (the model's own",
             "#     wording where the description leaves it open)",
             "#   Reading: the vector pins one reading of an open point",
             "#   The other fields trace the key chain: the key bytes of the passphrase,",
             "#     the SHA-256 of array A and array B after mixing, per keyfile pass the",
             "#     positions the keyfiles must supply (Nbytes), the non-keyfile read",
             "#     count and its inputs VN VK nbytes, the keyfiles as name:ID:positions",
             "#     and the non-keyfiles as name:reads; per KeySpace build the bytes",
             "#     loaded from the sources and the SHA-256 of the KeySpace; the random",
             "#     block's XOR and pad indices, pad length and address; the flags XOR",
             "#     byte; NextMain, the number the main generator gives after the run.",
             "#",
             "# Constants of the program's own that the outputs depend on:",
             "FillA = 0x%02x" % FILL_A,
             "FillB = 0x%02x" % FILL_B,
             "SimpleFiller = 0x%02x" % SIMPLE_FILLER,
             "HeaderMask = 0x%02x" % HEADER_MASK,
             "StreamStart = 0x%08x" % STREAM_START]
    outputs = {}
    try:
        for comment, f in cases():
            data, out, back, trace = run_case(root, f)
            outputs[f["name"]] = (out, f)
            lines += vec_fields(comment, f, data, out, back, trace)

        # The tie: pick the sizes once the selection is known.
        word, files = tie_case()
        probe = dict(name="tie_probe", word=word, save=1, pw=PW_TIE, rr=RR1, entries=[b"tie"],
                     files=files, size=100, tag=600, base_dir=None)
        _, _, _, trace = run_case(root, probe)
        odd = dict(trace)["Pass1NonKeyfiles"].split(":")[0]
        nbytes = KEYSIZE - len(PW_TIE)
        vn, vk = find_tie(nbytes)
        names = sorted(files)
        others = [n for n in names if os.path.basename(n) != odd]
        for i, n in enumerate(others):
            files[n] = ("gen", vk // 128 + (1 if i < vk % 128 else 0), files[n][2])
        files["tie/" + odd] = ("gen", vn, files["tie/" + odd][2])
        f = dict(probe, name="kf_tie_80bit", size=3000)
        data, out, back, trace = run_case(root, f)
        assert dict(trace)["Pass1ReadCountInputs"] == "%d %d %d" % (vn, vk, nbytes)
        lines += vec_fields(
            "129 keyfiles sized so that the first pass's non-keyfile read count is an exact "
            "tie, (VN / VK) * nbytes = k + 1/2 with VN %d, VK %d, nbytes %d: 80-bit extended "
            "gives %d, 64-bit double would give %d" % (
                vn, vk, nbytes, read_count(vn, vk, nbytes), read_count_double(vn, vk, nbytes)),
            f, data, out, back, trace)

        # Decryption only.
        src, g = outputs["default_4097"]
        out, trace = crypt_file(DECRYPT, src, PW_WRONG, g["word"], 1)
        lines += ["", "# Decrypting default_4097 with another passphrase: no integrity check, "
                  "the output has the length the wrongly decrypted block gives",
                  "Name = decrypt_wrong_passphrase", "Direction = decrypt",
                  "Word = 0x%08x" % g["word"], "SaveParams = 1", "Passphrase = " + PW_WRONG.hex(),
                  "ReallyRandomSeed = -", "Entries = -", "InputFrom = default_4097",
                  "OutputSize = %d" % len(out),
                  "OutputSHA256 = " + hashlib.sha256(out).hexdigest()]
        lines += ["%s = %s" % kv for kv in trace]
        src, g = outputs["simple_none_null_257_noheader"]
        for word in (g["word"], word_of(SIMPLE, "inner", "direct", "null")):
            out, trace = crypt_file(DECRYPT, src, PW1, word, 0)
            lines += ["", "# Decrypting simple_none_null_257_noheader without header, word "
                      "0x%08x" % word, "Name = decrypt_noheader_%08x" % word,
                      "Direction = decrypt", "Word = 0x%08x" % word, "SaveParams = 0",
                      "Passphrase = " + PW1.hex(), "ReallyRandomSeed = -", "Entries = -",
                      "InputFrom = simple_none_null_257_noheader",
                      "OutputSize = %d" % len(out),
                      "OutputSHA256 = " + hashlib.sha256(out).hexdigest(),
                      "Output = " + out.hex()]
        lines += ["", "# Decrypting an empty file with parameter saving on: empty output, no "
                  "prompt", "Name = decrypt_empty", "Direction = decrypt", "Word = 0x06040100",
                  "SaveParams = 1", "Passphrase = " + PW1.hex(), "ReallyRandomSeed = -",
                  "Entries = -", "InputPattern = 0 0", "OutputSize = 0",
                  "OutputSHA256 = " + hashlib.sha256(b"").hexdigest(), "Output = -"]

        # Failures.
        for k, (comment, reading, direction, word, save, pw, entries, files, data, msg) in \
                enumerate(fail_cases()):
            work = os.path.join(root, "fail%d" % k)
            os.makedirs(work)
            write_files(work, files)
            here = os.getcwd()
            os.chdir(work)
            try:
                crypt_file(ENCRYPT if direction == "encrypt" else DECRYPT, data, pw, word, save,
                           entries, RR1)
                raise AssertionError("expected a failure: " + comment)
            except CryptFail as e:
                assert str(e).startswith(msg), (comment, str(e))
            finally:
                os.chdir(here)
            lines += ["", "# " + comment]
            if reading:
                lines.append("Reading = " + reading)
            lines += ["Name = fail_%d" % k, "Direction = " + direction, "Word = 0x%08x" % word,
                      "SaveParams = %d" % save, "Passphrase = " + pw.hex(),
                      "ReallyRandomSeed = " + (RR1.hex() if direction == "encrypt"
                                               and word & MODE_MASK else "-"),
                      "Entries = " + (",".join(e.hex() for e in entries) or "-")]
            for rel, content in sorted(files.items()):
                lines.append("File = %s %s" % (rel, content.hex()))
            lines += ["Input = " + (data.hex() if len(data) <= 1024 else "?"),
                      "Fail = " + msg]
    finally:
        shutil.rmtree(root)

    lines += ["", "# The non-keyfile read count D = floor((VN / VK) * nbytes + 1/2) in 80-bit",
              "# extended precision (VN, VK to double; quotient, product and sum each rounded",
              "# to a 64-bit significand, ties to even; truncated).",
              "# ReadCount = VN VK nbytes D; the comment gives the 64-bit double and the",
              "# exact values where they differ from D."]
    for vn, vk, nb in read_count_table():
        e, d, x = read_count(vn, vk, nb), read_count_double(vn, vk, nb), read_count_exact(vn, vk, nb)
        note = []
        if d != e:
            note.append("double %d" % d)
        if x != e:
            note.append("exact %d" % x)
        if note:
            lines.append("# " + ", ".join(note))
        lines.append("ReadCount = %d %d %d %d" % (vn, vk, nb, e))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------- command line

def parse_byte(s):
    v = int(s, 0)
    if not 0 <= v <= 255:
        raise SystemExit("a byte value is 0 to 255: " + s)
    return v


def main(argv):
    if not argv:
        self_check()
        write_vectors(os.path.join(HERE, "crypt_file_model.vec"))
        return 0
    if argv[0] == "readcount":
        vn, vk, nb = (int(x, 0) for x in argv[1:4])
        print("extended=%d double=%d exact=%d" % (read_count(vn, vk, nb),
                                                  read_count_double(vn, vk, nb),
                                                  read_count_exact(vn, vk, nb)))
        return 0
    import argparse
    ap = argparse.ArgumentParser(prog="crypt_file_model.py")
    ap.add_argument("action", choices=("encrypt", "decrypt"))
    ap.add_argument("--passphrase", required=True)
    ap.add_argument("--admin-word", required=True)
    ap.add_argument("--save-params", required=True, choices=("0", "1"))
    ap.add_argument("--keyfile-entry", action="append", default=[])
    ap.add_argument("--really-random-seed")
    ap.add_argument("--keyfiles-base-dir")
    ap.add_argument("--fill-a", type=parse_byte)
    ap.add_argument("--fill-b", type=parse_byte)
    ap.add_argument("--simple-filler", type=parse_byte)
    ap.add_argument("--test-limits", action="store_true",
                    help="16 KiB big and 8 KiB medium chunks (the test/debug limits flag)")
    ap.add_argument("--trace", action="store_true")
    ap.add_argument("input")
    ap.add_argument("output")
    a = ap.parse_args(argv)
    self_check()
    flags = ENCRYPT if a.action == "encrypt" else DECRYPT
    try:
        with open(a.input, "rb") as f:
            data = f.read()
        if os.path.exists(a.output) and os.path.samefile(a.input, a.output):
            raise CryptFail("crypt_file(): Source and Destination files must not be the same")
        out, trace = crypt_file(
            flags, data, os.fsencode(a.passphrase), int(a.admin_word, 0), int(a.save_params),
            [os.fsencode(e) for e in a.keyfile_entry],
            os.fsencode(a.really_random_seed) if a.really_random_seed is not None else None,
            os.fsencode(a.keyfiles_base_dir) if a.keyfiles_base_dir else None,
            a.fill_a, a.fill_b, a.simple_filler, a.test_limits)
    except (CryptFail, OSError) as e:
        sys.stderr.write("%s\n" % e)
        return 1
    with open(a.output, "wb") as f:
        f.write(out)
    if a.trace:
        for name, value in trace:
            print("%s = %s" % (name, value))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
