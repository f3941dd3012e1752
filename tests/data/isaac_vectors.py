#!/usr/bin/env python3
"""Writes the generator vector files from a second, independent implementation
of ISAAC (32-bit, 256 result words per round) and of the routines built on it.

Run from this directory: python3 isaac_vectors.py
The C++ tests read the .vec files; this script checks itself against the
published all-zero-seed reference words before writing anything.
"""

M32 = 0xFFFFFFFF


class Isaac:
    def __init__(self):
        self.rsl = [0] * 256
        self.mem = [0] * 256
        self.a = self.b = self.c = 0
        self.cnt = 0

    def refill(self):
        mm, r = self.mem, self.rsl
        self.c = (self.c + 1) & M32
        b = (self.b + self.c) & M32
        a = self.a
        for i in range(256):
            x = mm[i]
            s = i & 3
            if s == 0:
                a ^= (a << 13) & M32
            elif s == 1:
                a ^= a >> 6
            elif s == 2:
                a ^= (a << 2) & M32
            else:
                a ^= a >> 16
            a = (a + mm[(i + 128) & 255]) & M32
            y = (mm[(x >> 2) & 255] + a + b) & M32
            mm[i] = y
            b = (mm[(y >> 10) & 255] + x) & M32
            r[i] = b
        self.a, self.b = a, b

    @staticmethod
    def _mix(v):
        a, b, c, d, e, f, g, h = v
        a ^= (b << 11) & M32; d = (d + a) & M32; b = (b + c) & M32
        b ^= c >> 2; e = (e + b) & M32; c = (c + d) & M32
        c ^= (d << 8) & M32; f = (f + c) & M32; d = (d + e) & M32
        d ^= e >> 16; g = (g + d) & M32; e = (e + f) & M32
        e ^= (f << 10) & M32; h = (h + e) & M32; f = (f + g) & M32
        f ^= g >> 4; a = (a + f) & M32; g = (g + h) & M32
        g ^= (h << 8) & M32; b = (b + g) & M32; h = (h + a) & M32
        h ^= a >> 9; c = (c + h) & M32; a = (a + b) & M32
        return [a, b, c, d, e, f, g, h]

    def init(self, seed):
        self.rsl = list(seed) + self.rsl[len(seed):]
        self.a = self.b = self.c = 0
        v = [0x9E3779B9] * 8
        for _ in range(4):
            v = self._mix(v)
        for src in (self.rsl, self.mem):  # the seed, then the memory made from it
            for i in range(0, 256, 8):
                v = self._mix([(v[k] + src[i + k]) & M32 for k in range(8)])
                self.mem[i:i + 8] = v
        self.refill()
        self.cnt = 256

    def next(self):
        if self.cnt == 0:
            self.refill()
            self.cnt = 256
        self.cnt -= 1
        return self.rsl[self.cnt]


def bls(data, rnd, start, fill_used):
    n = 8 * len(data)
    bits = []
    for byte in data:
        bits.extend((byte >> (7 - k)) & 1 for k in range(8))
    for i in range(n - 1):
        r = rnd[i] if fill_used else rnd[((start + i) & M32) % n]
        d = r % (n - i)
        bits[i], bits[i + d] = bits[i + d], bits[i]
    out = bytearray(len(data))
    for i, bit in enumerate(bits):
        out[i // 8] |= bit << (7 - i % 8)
    return bytes(out)


def mixed_bytes(w):
    v = [(w >> 8) & 255, (w >> 24) & 255, w & 255, (w >> 16) & 255]
    s = [None] * 4
    for k in range(4):
        x = (v[(k + 1) % 4] << 16) | (v[(k + 2) % 4] << 8) | v[(k + 3) % 4]
        fields = [(x >> (21 - 3 * f)) & 7 for f in range(8)]
        hi, lo = sum(fields[:4]), sum(fields[4:])
        shift = (hi + lo) % 8
        slot = abs(hi - lo) % 4
        if s[slot] is not None:
            slot = s.index(None)
        s[slot] = ((v[k] << shift) | (v[k] >> (8 - shift))) & 255
    return bytes(s)


def seed_words(tag):
    """A reproducible seed of 256 words: a 32-bit LCG started from `tag`."""
    x, out = tag, []
    for _ in range(256):
        x = (x * 1664525 + 1013904223) & M32
        out.append(x)
    return out


def pattern(n, tag):
    x, out = tag, bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & M32
        out.append((x >> 16) & 255)
    return bytes(out)


def hexwords(ws):
    return "".join("%08x" % w for w in ws)


def self_check():
    g = Isaac()
    g.init([0] * 256)
    g.refill()
    assert g.rsl[:4] == [0xF650E4C8, 0xE448E96D, 0x98DB2FB4, 0xF5FAD54F], "ISAAC mismatch"
    assert mixed_bytes(0x01020304) == bytes([0x10, 0x80, 0xC0, 0x20])
    assert mixed_bytes(0) == bytes(4) and mixed_bytes(M32) == bytes([255] * 4)


def write_stream(path):
    with open(path, "w") as f:
        f.write("# Seed = 256 seed words; Out = the numbers drawn in order after seeding\n")
        for seed in ([0] * 256, seed_words(1), seed_words(0xDEADBEEF)):
            g = Isaac()
            g.init(seed)
            out = [g.next() for _ in range(768)]
            f.write("\nSeed = %s\nOut = %s\n" % (hexwords(seed), hexwords(out)))


def write_bls(path):
    with open(path, "w") as f:
        f.write("# Bit-level scramble with fresh numbers: Seed = 256 seed words, Data = input,\n"
                "# Out = the scrambled data after one call with the numbers drawn from the seed\n")
        for tag, length in ((2, 1), (3, 2), (4, 7), (5, 16), (6, 255), (7, 4096)):
            seed = seed_words(tag)
            data = pattern(length, tag)
            g = Isaac()
            g.init(seed)
            rnd = [g.next() for _ in range(8 * length - 1)]
            out = bls(data, rnd, 0, True)
            f.write("\nSeed = %s\nData = %s\nOut = %s\n" % (hexwords(seed), data.hex(), out.hex()))


def write_bytes(path):
    with open(path, "w") as f:
        f.write("# Mixed generator bytes: Seed = 256 seed words, Out = the bytes of one call\n")
        for tag, length in ((8, 1), (9, 5), (10, 1031)):
            seed = seed_words(tag)
            g = Isaac()
            g.init(seed)
            out = bytearray()
            while len(out) < length:
                out += mixed_bytes(g.next())
            f.write("\nSeed = %s\nOut = %s\n" % (hexwords(seed), bytes(out[:length]).hex()))


if __name__ == "__main__":
    self_check()
    write_stream("isaac_stream.vec")
    write_bls("isaac_bls.vec")
    write_bytes("isaac_bytes.vec")
