#!/usr/bin/env python3
"""A third model of the Table Hash, written separately from both the C++ code
and tbh_model.py. It takes the whole input at once: the chunks are cut up
front, and pre-initialization, re-seeding, padding and the uniqueness bytes are
applied to that list, instead of following the streaming state machine.

Usage: tbh_whole_input.py <case file>
Each case line is
  <TBH|TBHX> <output bytes> <rekey 0|1> <init data in hex, or -> <message in hex, or ->
and the script prints the hash of each case in hex, one line per case. Unlike
the one-shot entry point, initialization data is used with re-seeding too (the
first chunk's seed is then mixed into the pre-initialised generator).
"""
import hashlib
import itertools
import sys

M = 0xFFFFFFFF


def _mix(s):
    a, b, c, d, e, f, g, h = s
    a ^= b << 11 & M; d = d + a & M; b = b + c & M
    b ^= c >> 2; e = e + b & M; c = c + d & M
    c ^= d << 8 & M; f = f + c & M; d = d + e & M
    d ^= e >> 16; g = g + d & M; e = e + f & M
    e ^= f << 10 & M; h = h + e & M; f = f + g & M
    f ^= g >> 4; a = a + f & M; g = g + h & M
    g ^= h << 8 & M; b = b + g & M; h = h + a & M
    h ^= a >> 9; c = c + h & M; a = a + b & M
    return [a, b, c, d, e, f, g, h]


class Isaac:
    """ISAAC with 256-word rounds; words are handed out from the top down."""

    def __init__(self):
        self.rsl = [0] * 256
        self.mm = [0] * 256
        self.a = self.b = self.c = 0
        self.cnt = 0

    def round(self):
        self.c = self.c + 1 & M
        self.b = self.b + self.c & M
        for i in range(256):
            x = self.mm[i]
            shift = (13, -6, 2, -16)[i % 4]
            self.a ^= (self.a << shift & M) if shift > 0 else (self.a >> -shift)
            self.a = self.a + self.mm[(i + 128) % 256] & M
            y = self.mm[(x >> 2) % 256] + self.a + self.b & M
            self.mm[i] = y
            self.b = self.mm[(y >> 10) % 256] + x & M
            self.rsl[i] = self.b

    def seed_from_results(self):
        self.a = self.b = self.c = 0
        v = [0x9E3779B9] * 8
        for _ in range(4):
            v = _mix(v)
        for src in (self.rsl, self.mm):
            for i in range(0, 256, 8):
                v = _mix([v[k] + src[i + k] & M for k in range(8)])
                self.mm[i:i + 8] = v
        self.round()
        self.cnt = 256

    def draw(self):
        if self.cnt == 0:
            self.round()
            self.cnt = 256
        self.cnt -= 1
        return self.rsl[self.cnt]


MIX_TABLE = [int(hashlib.sha256(b"TBH seed mix %d" % j).hexdigest()[:8], 16) for j in range(256)]
EMPTY_SEED = 0xA5
_ALL = list(itertools.permutations(range(8)))
BIT_PERMS = [_ALL[s * 1103 % 40320] for s in range(37)]


def bit_permute(byte, selector):
    p = BIT_PERMS[selector % 37]
    return sum(((byte >> p[k]) & 1) << k for k in range(8))


def seed_bytes(chunk):
    if len(chunk) < 1024:
        return bytes(chunk[i % len(chunk)] for i in range(1024))
    out = bytearray(chunk[:1024])
    for i in range(1024, len(chunk)):
        out[i % 1024] ^= chunk[i]
    return bytes(out)


def table_hash(variant, out_size, rekey, data, init):
    uniq = 0 if variant == "TBHX" else (1 if out_size <= 256 else 2)
    n = out_size - uniq
    raw_size = max(n, 1024)
    rng = Isaac()
    seeded = [False]
    tab = {}

    def shuffle(arr):
        words = [rng.draw() for _ in range(len(arr) - 1)]
        for i, w in enumerate(words):
            j = w % (len(arr) - i)
            if j:
                arr[i], arr[i + j] = arr[i + j], arr[i]

    def reseed(seed, chunk_no, fresh_tables):
        words = [int.from_bytes(seed[4 * k:4 * k + 4], "big") for k in range(256)]
        weak = sum(bin(w).count("1") for w in words) <= 1023
        for j, w in enumerate(words):
            if weak:
                w ^= chunk_no ^ MIX_TABLE[(chunk_no + j) % 256]
            rng.rsl[j] = rng.rsl[j] ^ w if seeded[0] else w
        rng.seed_from_results()
        seeded[0] = True
        if fresh_tables or not tab:
            tab["sub"] = [list(range(256)) for _ in range(n)]
            for name in ("imap", "pad_rot", "bmap", "brot"):
                tab[name] = list(range(n))
            tab["wrk"] = [j % 256 for j in range((n + 255) // 256 * 256)]
            tab["hob"] = list(range(256))
            tab["lob"] = list(range(256))
            tab["omap"] = list(range(out_size))
        for t in tab["sub"]:
            shuffle(t)
        shuffle(tab["imap"])
        shuffle(tab["wrk"])
        tab["pad"] = tab["wrk"][:n]
        shuffle(tab["pad_rot"])
        if uniq == 2:
            shuffle(tab["hob"])
        if uniq:
            shuffle(tab["lob"])
        shuffle(tab["omap"])
        shuffle(tab["bmap"])
        shuffle(tab["brot"])

    if init:
        reseed(seed_bytes(init[:raw_size]), 0, True)
    chunks = [data[i:i + raw_size] for i in range(0, len(data), raw_size)]
    acc = None
    pad_count = 0
    pending = b""
    for number, chunk in enumerate(chunks):
        if rekey or not seeded[0]:
            reseed(seed_bytes(chunk), number, False)
        last = number == len(chunks) - 1 and len(chunk) < raw_size
        stream = pending + chunk
        cut = len(stream) if last else len(stream) - len(stream) % n
        blocks = [stream[i:i + n] for i in range(0, cut, n)]
        pending = stream[cut:]
        for count, block in enumerate(blocks):
            if len(block) < n:
                pad_count = n - len(block)
            t = fold(tab, n, block, count)
            acc = t if acc is None else [x ^ y for x, y in zip(acc, t)]
    if not data:
        if rekey or not seeded[0]:
            reseed(bytes([EMPTY_SEED]) * 1024, 0, False)
        pad_count = n
        acc = fold(tab, n, b"", 0)
    elif pending:
        # a block left over from the last whole chunk: the last chunk's tables
        pad_count = n - len(pending)
        t = fold(tab, n, pending, 0)
        acc = [x ^ y for x, y in zip(acc, t)]
    out = bytearray(out_size)
    for i in range(n):
        out[tab["omap"][i]] = acc[i]
    if uniq == 1:
        out[tab["omap"][n]] = tab["lob"][pad_count]
    elif uniq == 2:
        out[tab["omap"][n]] = tab["hob"][pad_count >> 8]
        out[tab["omap"][n + 1]] = tab["lob"][pad_count & 255]
    return bytes(out)


def fold(tab, n, block, count):
    """Substitutes, permutes and bit-transforms the count-th block of a chunk."""
    length = len(block)
    rot = 0 if length == n else tab["pad_rot"][n - length if length else 0]
    sub = []
    for i in range(n):
        byte = block[i] if i < length else tab["pad"][i]
        sub.append(tab["sub"][tab["imap"][(i + rot) % n]][byte])
    start = tab["brot"][count % n]
    return [bit_permute(sub[tab["bmap"][(i + start) % n]], (i + n * count) & M) for i in range(n)]


def main():
    for line in open(sys.argv[1]):
        if not line.strip() or line.startswith("#"):
            continue
        variant, size, rekey, init, msg = line.split()
        init = b"" if init == "-" else bytes.fromhex(init)
        msg = b"" if msg == "-" else bytes.fromhex(msg)
        print(table_hash(variant, int(size), int(rekey), msg, init).hex())


if __name__ == "__main__":
    main()
