#!/usr/bin/env python3
"""A second, independent model of the cipher layer, written from the algorithm
descriptions and not from the C++ code: the parameter word and its 4-byte
header, the PVS and AES-128 plain-text transforms, the four array ciphers with
their pads, and the random block.  The AES-128 block cipher itself is taken
from the openssl command-line tool (CBC, no padding).

Every generator used here is seeded with seed_words(tag) of isaac_vectors.py.
The C++ test crypt_cipher_model_test.cpp runs this script and compares.

Commands, given as arguments or, after the argument "batch", one per line of
standard input (each result then follows a line "#<k>", k counting from 0)
(byte strings in hex, "-" for an empty one; numbers in decimal or 0x):
  header <word> <flags xor byte>
      -> valid=0|1, bad=<fields>, header=<4 bytes>, word_back=<word>
  pvs <tag> <flags> <start> <input>
      -> out=, next=<the number the generator gives next>
  aes_key <tag>
      -> key=, iv=
  aes <tag> <flags> <first> <input>
      -> out= (one re-keying call with reset on the first <first> bytes, then
         one call with reset clear on the rest), out_len=, next=
  cipher <pad> <method> <flags> <tag> <keyspace tag> <input> <calls>
      pad: none, direct, scrambled, uniform, keyspace
      calls: comma-separated rekey:keymodifier pairs, each applied in turn to
      the same input with the transform key carried from call to call
      -> out<k>=, pad<k>= (the pad bytes used), next=
  randblock <pseudo tag> <really tag> <keyspace tag> <plaintext length> <header flag>
      -> xor_index=, pad_index=, clear=, block=, flags_xor=, pad_len=,
         random=, address=, file_len= (of the encrypted file), dec_address=,
         next=
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from isaac_vectors import Isaac, mixed_bytes, seed_words, pattern  # noqa: E402

M32 = 0xFFFFFFFF
ENCRYPT, DECRYPT = 1, 2
HEADER_MASK = 0xA7  # the program's own mask for the fourth header byte


class Gen:
    """A seeded generator slot: numbers in ISAAC's published draw order."""

    def __init__(self, tag):
        self.g = Isaac()
        self.g.init(seed_words(tag))

    def draw(self):
        return self.g.next()

    def draws(self, n):
        return [self.draw() for _ in range(n)]


# ---------------------------------------------------------------- parameter word

FIELDS = (
    ("format", 0xF0000000, (0,)),
    ("mode", 0x0C000000, (0, 0x04000000)),
    ("rekey", 0x03000000, (0, 0x01000000, 0x02000000)),
    ("pad", 0x00FF0000, (0, 0x10000, 0x20000, 0x30000, 0x40000)),
    ("plain", 0x0000FF00, (0, 0x100, 0x200, 0x400)),
)


def bad_fields(word):
    return [name for name, mask, ok in FIELDS if word & mask not in ok]


def header(word, flags_xor):
    return bytes([(word >> 24) & 255, (word >> 16) & 255, (word >> 8) & 255,
                  (flags_xor ^ HEADER_MASK) & 255])


def word_from_header(h):
    return (h[0] << 24) | (h[1] << 16) | (h[2] << 8)


# ---------------------------------------------------------------- shuffles

def scramble_bytes(gen, a):
    n = len(a)
    rnd = gen.draws(n - 1)
    for i in range(n - 1):
        d = rnd[i] % (n - i)
        if d:
            a[i], a[i + d] = a[i + d], a[i]
    return a


def to_bits(data):
    return [(b >> (7 - k)) & 1 for b in data for k in range(8)]


def from_bits(bits):
    out = bytearray(len(bits) // 8)
    for i, bit in enumerate(bits):
        out[i // 8] |= bit << (7 - i % 8)
    return out


def bls_numbers(gen, key, n, fill, start):
    """The numbers a scramble of n bits uses; fill draws n-1 into the key array."""
    if fill:
        key[0:n - 1] = gen.draws(n - 1)
        return key[0:n - 1]
    return [key[((start + i) & M32) % n] for i in range(n - 1)]


def bls(gen, data, key, fill, start, inverse):
    n = 8 * len(data)
    rnd = bls_numbers(gen, key, n, fill, start)
    bits = to_bits(data)
    steps = range(n - 2, -1, -1) if inverse else range(n - 1)
    for i in steps:
        d = rnd[i] % (n - i)
        if d:
            bits[i], bits[i + d] = bits[i + d], bits[i]
    return from_bits(bits)


# ---------------------------------------------------------------- PVS

class PvsKey:
    def __init__(self):
        self.lookups = self.scrambles = self.offsets = None

    def setup(self, gen, flags):
        rows = [scramble_bytes(gen, list(range(256))) for _ in range(768)]
        lookups = rows[0:256]
        if flags & DECRYPT:
            inv = []
            for p in lookups:
                row = [0] * 256
                for i, v in enumerate(p):
                    row[v] = i
                inv.append(row)
            lookups = inv
        self.lookups, self.scrambles, self.offsets = lookups, rows[256:512], rows[512:768]

    def crypt(self, gen, flags, data, rekey, start):
        if rekey:
            self.setup(gen, flags)
        out = bytearray(len(data))
        for k, byte in enumerate(data):
            i = (start + k) & M32
            r = (i >> 8) & 0xFF
            o = self.offsets[r][(i >> 16) & 0xFF]
            s = self.scrambles[r][(i + o) & 0xFF]
            out[k] = self.lookups[s][byte]
        return out


# ---------------------------------------------------------------- AES-128

def le32(w):
    return bytes([w & 255, (w >> 8) & 255, (w >> 16) & 255, (w >> 24) & 255])


def aes_key_iv(gen):
    return aes_key_iv_from(gen.draws(8))


def aes_key_iv_from(r):
    key = le32(r[1]) + le32(r[0]) + le32(r[3]) + le32(r[2])
    iv = le32(r[5]) + le32(r[4]) + le32(r[7]) + le32(r[6])
    return key, iv


def openssl_cbc(key, iv, data, decrypt):
    if not data:
        return b""
    cmd = ["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()]
    if decrypt:
        cmd.append("-d")
    res = subprocess.run(cmd, input=bytes(data), stdout=subprocess.PIPE, check=True)
    return res.stdout


class Aes:
    """The key structure plus the one chain shared by every call."""
    chain_key = bytes(16)
    chain = bytes(16)

    def __init__(self):
        self.key, self.iv = bytes(16), bytes(16)

    def crypt(self, gen, flags, data, rekey, reset):
        n = (len(data) + 15) // 16 * 16
        data = bytes(data) + bytes(n - len(data))
        if rekey:
            self.key, self.iv = aes_key_iv(gen)
        if reset:
            Aes.chain_key, Aes.chain = self.key, self.iv
        decrypt = bool(flags & DECRYPT)
        out = openssl_cbc(Aes.chain_key, Aes.chain, data, decrypt)
        if n:
            Aes.chain = (data if decrypt else out)[n - 16:n]
        return out, n


# ---------------------------------------------------------------- pads

def random_bytes(gen, n, plain):
    out = bytearray()
    while len(out) < n:
        w = gen.draw()
        out += w.to_bytes(4, "big") if plain else mixed_bytes(w)
    return out[:n]


def uniform_pad(gen, length):
    n = (length + 255) // 256 * 256
    work = [i % 256 for i in range(n)]
    return bytes(scramble_bytes(gen, work)[:length])


def rotl8(c, s):
    return ((c << s) | (c >> (8 - s))) & 0xFF if s else c


def keyspace_pad_byte(r, keyspace):
    c = rotl8((r ^ (r >> 24)) & 0xFF, (r >> 20) & 7)
    o = (r >> 8) & 0xFFF
    if r & 0x00800000:
        o = ((o & 0x7FF) << 1) | (o >> 11)
    return c ^ keyspace[o]


def keyspace_pad(gen, length, keyspace):
    n = (length + 127) // 128 * 128 or 128
    return bytes(keyspace_pad_byte(gen.draw(), keyspace) for _ in range(n))[:length]


def make_pad(gen, pad, length, keyspace):
    if pad == "none":
        return None
    if pad in ("direct", "scrambled"):
        return random_bytes(gen, length, pad == "direct")
    if pad == "uniform":
        return uniform_pad(gen, length)
    if length == 0:
        return b""
    return keyspace_pad(gen, length, keyspace)


# ---------------------------------------------------------------- array ciphers

class TransformKey:
    def __init__(self):
        self.bls = [0] * 32768
        self.pvs = PvsKey()
        self.aes = Aes()


def transform(gen, method, flags, data, key, rekey, km):
    """T (encrypt) or T^-1 (decrypt) of the whole array."""
    if method == 1:
        return bytearray(data)
    if method == 2:
        return bls(gen, data, key.bls, rekey, km, bool(flags & DECRYPT))
    if method == 3:
        return key.pvs.crypt(gen, flags, data, rekey, km)
    if method == 4:
        out, n = key.aes.crypt(gen, flags, data, rekey, km == 0)
        if n != len(data):
            raise ValueError("AES padding")
        return bytearray(out)
    raise ValueError("method")


def crypt_array(gen, pad, method, flags, data, key, rekey, km, keyspace):
    padbytes = make_pad(gen, pad, len(data), keyspace)
    if padbytes is None:
        return transform(gen, method, flags, data, key, rekey, km), b""
    if flags & ENCRYPT:
        t = transform(gen, method, flags, data, key, rekey, km)
        return bytes(a ^ b for a, b in zip(t, padbytes)), padbytes
    x = bytes(a ^ b for a, b in zip(data, padbytes))
    return transform(gen, method, flags, x, key, rekey, km), padbytes


# ---------------------------------------------------------------- random block

def blocks_with_random_block(length):
    pad_len = (-(length & M32)) & 0xFF
    return pad_len, ((length + pad_len) >> 8) + 1


def random_block(pseudo, really, keyspace, length, header_flag):
    r1, r2, r3, r4 = pseudo.draws(4)
    xi = r1 & 0xFF
    pi = r2 & 0xFF
    if pi == xi:
        pi = (xi + 1) & 0xFF
    big_r = (r3 << 32) | r4
    clear = bytearray(random_bytes(really, 256, False))
    pad_len = (-(length & M32)) & 0xFF
    flags_xor = clear[pi]
    clear[pi] = pad_len ^ clear[xi]
    rand = bytes(clear[j] for j in range(256) if j != pi)
    block, _ = crypt_array(pseudo, "keyspace", 2, ENCRYPT, clear, TransformKey(), 1, 0, keyspace)
    _, n = blocks_with_random_block(length)
    address = (big_r % n) * 256
    file_len = (4 if header_flag else 0) + (length + pad_len) + 256
    n_dec = ((file_len - 4) >> 8) if header_flag else (file_len >> 8)
    dec_address = (big_r % n_dec) * 256
    return dict(xor_index=xi, pad_index=pi, clear=bytes(clear), block=block,
                flags_xor=flags_xor, pad_len=pad_len, random=rand, address=address,
                file_len=file_len, dec_address=dec_address)


# ---------------------------------------------------------------- worked examples

def self_check():
    """The model against hand-worked examples."""
    ks = bytearray(4096)
    ks[0x456], ks[0x8AC] = 0x0F, 0xF0
    assert keyspace_pad_byte(0x12345678, ks) == 0x53 ^ 0x0F
    assert keyspace_pad_byte(0x12B45678, ks) == 0x53 ^ 0xF0
    key, iv = aes_key_iv_from([1, 2, 3, 4, 5, 6, 7, 8])
    assert key.hex() == "02000000010000000400000003000000"
    assert iv.hex() == "06000000050000000800000007000000"
    assert bad_fields(0x07000000) == ["rekey"]
    assert bad_fields(0x00050300) == ["pad", "plain"]
    assert bad_fields(0x060401FF) == []
    assert header(0x060401FF, 0x00)[:3] == bytes([6, 4, 1])
    assert word_from_header(bytes([6, 4, 1, 0x5C])) == 0x06040100
    for length, pad_len, n in ((0, 0, 1), (1, 255, 2), (256, 0, 2), (257, 255, 3)):
        assert blocks_with_random_block(length) == (pad_len, n)
    assert len(uniform_pad(Gen(1), 256)) == 256 and sorted(uniform_pad(Gen(1), 256)) == list(range(256))


# ---------------------------------------------------------------- command line

def num(s):
    return int(s, 0)


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def emit(name, value):
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).hex() or "-"
    print("%s=%s" % (name, value))


def main(argv):
    if argv[0] == "batch":
        # One command per line of standard input; each result follows a line "#<k>".
        for k, line in enumerate(sys.stdin.read().splitlines()):
            print("#%d" % k)
            main(line.split())
        return
    cmd, args = argv[0], argv[1:]
    if cmd == "header":
        word, fx = num(args[0]), num(args[1])
        h = header(word, fx)
        emit("valid", 0 if bad_fields(word) else 1)
        emit("bad", ",".join(bad_fields(word)) or "-")
        emit("header", h)
        emit("word_back", "0x%08x" % word_from_header(h))
    elif cmd == "pvs":
        gen = Gen(num(args[0]))
        key = PvsKey()
        emit("out", key.crypt(gen, num(args[1]), unhex(args[3]), 1, num(args[2])))
        emit("next", gen.draw())
    elif cmd == "aes_key":
        key, iv = aes_key_iv(Gen(num(args[0])))
        emit("key", key)
        emit("iv", iv)
    elif cmd == "aes":
        gen = Gen(num(args[0]))
        flags, first, data = num(args[1]), num(args[2]), unhex(args[3])
        a = Aes()
        o1, n1 = a.crypt(gen, flags, data[:first], 1, True)
        o2, n2 = a.crypt(gen, flags, data[first:], 0, False)
        emit("out", o1 + o2)
        emit("out_len", n1 + n2)
        emit("next", gen.draw())
    elif cmd == "cipher":
        pad, method, flags, tag, kstag = args[0], num(args[1]), num(args[2]), num(args[3]), num(args[4])
        data = unhex(args[5])
        gen = Gen(tag)
        keyspace = pattern(4096, kstag)
        key = TransformKey()
        for k, call in enumerate(args[6].split(",")):
            rekey, km = (num(x) for x in call.split(":"))
            out, padbytes = crypt_array(gen, pad, method, flags, data, key, rekey, km, keyspace)
            emit("out%d" % k, out)
            emit("pad%d" % k, padbytes)
        emit("next", gen.draw())
    elif cmd == "randblock":
        pseudo, really = Gen(num(args[0])), Gen(num(args[1]))
        res = random_block(pseudo, really, pattern(4096, num(args[2])), num(args[3]), num(args[4]))
        for name, value in res.items():
            emit(name, value)
        emit("next", pseudo.draw())
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    self_check()
    main(sys.argv[1:])
