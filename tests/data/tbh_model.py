#!/usr/bin/env python3
"""A second, independent model of the Table Hash, written from the algorithm's
description and not from the C++ code, used to make tbh_golden.vec.

Run with no arguments to rewrite tbh_golden.vec and tbh_constants.vec next to
this file, or as
  tbh_model.py <TBH|TBHX> <output length> <rekey 0|1> <message file> [init file]
to print one hash in hex.
"""
import hashlib
import itertools
import os
import sys

M = 0xFFFFFFFF


class Isaac:
    def __init__(self):
        self.cnt = 0
        self.rsl = [0] * 256
        self.mem = [0] * 256
        self.a = self.b = self.c = 0

    def refill(self):
        self.c = (self.c + 1) & M
        self.b = (self.b + self.c) & M
        a, b, mm = self.a, self.b, self.mem
        for i in range(256):
            x = mm[i]
            s = i & 3
            if s == 0:
                a ^= (a << 13) & M
            elif s == 1:
                a ^= a >> 6
            elif s == 2:
                a ^= (a << 2) & M
            else:
                a ^= a >> 16
            a = (mm[(i + 128) & 255] + a) & M
            y = (mm[(x >> 2) & 255] + a + b) & M
            mm[i] = y
            b = (mm[(y >> 10) & 255] + x) & M
            self.rsl[i] = b
        self.a, self.b = a, b

    @staticmethod
    def _mix(v):
        a, b, c, d, e, f, g, h = v
        a ^= (b << 11) & M; d = (d + a) & M; b = (b + c) & M
        b ^= c >> 2; e = (e + b) & M; c = (c + d) & M
        c ^= (d << 8) & M; f = (f + c) & M; d = (d + e) & M
        d ^= e >> 16; g = (g + d) & M; e = (e + f) & M
        e ^= (f << 10) & M; h = (h + e) & M; f = (f + g) & M
        f ^= g >> 4; a = (a + f) & M; g = (g + h) & M
        g ^= (h << 8) & M; b = (b + g) & M; h = (h + a) & M
        h ^= a >> 9; c = (c + h) & M; a = (a + b) & M
        return [a, b, c, d, e, f, g, h]

    def init(self, use_seed):
        self.a = self.b = self.c = 0
        v = [0x9E3779B9] * 8
        for _ in range(4):
            v = self._mix(v)
        for i in range(0, 256, 8):
            if use_seed:
                v = [(v[j] + self.rsl[i + j]) & M for j in range(8)]
            v = self._mix(v)
            self.mem[i:i + 8] = v
        if use_seed:
            for i in range(0, 256, 8):
                v = [(v[j] + self.mem[i + j]) & M for j in range(8)]
                v = self._mix(v)
                self.mem[i:i + 8] = v
        self.refill()
        self.cnt = 256

    def next(self):
        if self.cnt == 0:
            self.refill()
            self.cnt = 256
        self.cnt -= 1
        return self.rsl[self.cnt]


# The fixed tables (see docs/FORMAT.md, "Table Hash").
MIX = [int.from_bytes(hashlib.sha256(b"TBH seed mix %d" % j).digest()[:4], "big")
       for j in range(256)]
EMPTY_SEED = 0xA5
_perms = list(itertools.permutations(range(8)))
PERMS = [_perms[(s * 1103) % 40320] for s in range(37)]


def transform(byte, sel):
    p = PERMS[sel % 37]
    return sum(((byte >> p[k]) & 1) << k for k in range(8))


class TableHash:
    def __init__(self, out_size, rekey, uniq):
        if uniq:
            self.n = out_size - 1 if out_size <= 256 else out_size - 2
        else:
            self.n = out_size
        self.out_size = out_size
        self.u = out_size - self.n
        self.raw_size = max(self.n, 1024)
        self.rekey = rekey
        self.rng = Isaac()
        self.seeded = False
        self.ready = False
        self.raw = b""
        self.block = []
        self.chunks = 0
        self.started = False
        self.acc = [0] * self.n
        self.null_count = 0
        self.blk_count = 0
        self.rotation = 0

    # -- generator and shuffles
    def shuffle(self, arr):
        n = len(arr)
        words = [self.rng.next() for _ in range(n - 1)]
        for i in range(n - 1):
            j = words[i] % (n - i)
            if j:
                arr[i], arr[i + j] = arr[i + j], arr[i]

    def seed(self, data):
        init = bytearray(1024)
        if len(data) < 1024:
            for i in range(1024):
                init[i] = data[i % len(data)]
        else:
            init[:] = data[:1024]
            for i in range(1024, len(data)):
                init[i % 1024] ^= data[i]
        self.seed_from_init(bytes(init))

    def seed_from_init(self, init):
        words = [int.from_bytes(init[4 * k:4 * k + 4], "big") for k in range(256)]
        ones = sum(bin(w).count("1") for w in words)
        mix = self.seeded
        for j, w in enumerate(words):
            v = w
            if ones <= 1023:
                v = w ^ self.chunks ^ MIX[(self.chunks + j) % 256]
            self.rng.rsl[j] = (self.rng.rsl[j] ^ v) if mix else v
        self.rng.init(True)
        self.seeded = True

    def tables(self):
        n = self.n
        if not self.ready:
            self.lookups = [list(range(256)) for _ in range(n)]
            self.input_map = list(range(n))
            self.null_offsets = list(range(n))
            self.out_blk_map = list(range(n))
            self.out_blk_offsets = list(range(n))
            self.wrk_null = [j % 256 for j in range((n + 255) // 256 * 256)]
            self.hob = list(range(256))
            self.lob = list(range(256))
            self.output_map = list(range(self.out_size))
        for t in self.lookups:
            self.shuffle(t)
        self.shuffle(self.input_map)
        self.shuffle(self.wrk_null)
        self.null_vals = self.wrk_null[:n]
        self.shuffle(self.null_offsets)
        if self.u == 2:
            self.shuffle(self.hob)
        if self.u >= 1:
            self.shuffle(self.lob)
        self.shuffle(self.output_map)
        self.shuffle(self.out_blk_map)
        self.shuffle(self.out_blk_offsets)
        self.ready = True

    def reseed(self, data):
        if self.rekey or not self.seeded:
            self.seed(data)
            self.tables()

    def pre_init(self, init):
        data = init[:self.raw_size]
        self.seeded = False
        self.ready = False
        self.seed(data)
        self.tables()

    # -- blocks
    def hash_block(self, final):
        n, L = self.n, len(self.block)
        if not final and L < n:
            return
        out = [0] * n
        if L == n:
            if final:
                self.null_count = 0
            for i in range(n):
                out[i] = self.lookups[self.input_map[i]][self.block[i]]
        else:
            self.null_count = n - L
            r = self.null_offsets[self.null_count if L else 0]
            for i in range(n):
                v = self.block[i] if i < L else self.null_vals[i]
                out[i] = self.lookups[self.input_map[(i + r) % n]][v]
        self.block = []
        o = self.out_blk_offsets[self.rotation]
        for i in range(n):
            k = (i + o) % n
            t = transform(out[self.out_blk_map[k]], (i + n * self.blk_count) & M)
            self.acc[i] = t if not self.started else self.acc[i] ^ t
        self.started = True
        self.blk_count += 1
        self.rotation = (self.rotation + 1) % n

    def process(self, final):
        n = self.n
        if final and not self.raw:
            if not self.started or self.block:
                self.hash_block(True)
        else:
            pos = 0
            while pos < len(self.raw):
                take = min(n - len(self.block), len(self.raw) - pos)
                self.block += list(self.raw[pos:pos + take])
                pos += take
                if len(self.block) == n or (final and pos == len(self.raw)):
                    self.hash_block(final)
        self.chunks += 1
        self.raw = b""
        self.blk_count = 0
        self.rotation = 0

    def collect(self, data):
        while data:
            take = min(self.raw_size - len(self.raw), len(data))
            self.raw += data[:take]
            data = data[take:]
            if len(self.raw) == self.raw_size:
                self.reseed(self.raw)
                self.process(False)

    def finalize(self):
        if self.raw:
            self.reseed(self.raw)
            self.process(True)
        elif not self.started:
            if self.rekey or not self.seeded:
                self.seed_from_init(bytes([EMPTY_SEED]) * 1024)
                self.tables()
            self.process(True)
        elif self.block:
            self.process(True)
        out = [None] * self.out_size
        for i in range(self.n):
            out[self.output_map[i]] = self.acc[i]
        if self.u == 1:
            out[self.output_map[self.n]] = self.lob[self.null_count]
        elif self.u == 2:
            out[self.output_map[self.n]] = self.hob[self.null_count // 256]
            out[self.output_map[self.n + 1]] = self.lob[self.null_count % 256]
        return bytes(out)


def table_hash(variant, out_size, rekey, data, init=None):
    h = TableHash(out_size, rekey, variant == "TBH")
    if init and not rekey:
        h.pre_init(init)
    h.collect(data)
    return h.finalize()


def message(desc):
    kind, _, arg = desc.partition(":")
    if kind == "pat":
        return bytes((i * 131 + 17) % 256 for i in range(int(arg)))
    if kind == "zero":
        return bytes(int(arg))
    if kind == "hex":
        return bytes.fromhex(arg)
    raise ValueError(desc)


CASES = [
    # variant, output bytes, rekey, message, init data
    ("TBH", 2, 1, "hex:", "-"),
    ("TBH", 2, 1, "hex:00", "-"),
    ("TBH", 2, 1, "pat:5", "-"),
    ("TBHX", 1, 1, "hex:", "-"),
    ("TBHX", 1, 1, "pat:3", "-"),
    ("TBHX", 1, 1, "pat:1025", "-"),
    ("TBH", 16, 1, "hex:", "-"),
    ("TBH", 16, 1, "hex:616263", "-"),
    ("TBH", 16, 1, "pat:1023", "-"),
    ("TBH", 16, 1, "pat:1024", "-"),
    ("TBH", 16, 1, "pat:1025", "-"),
    ("TBH", 16, 1, "pat:4103", "-"),
    ("TBHX", 32, 1, "hex:", "-"),
    ("TBHX", 32, 1, "pat:100", "-"),
    ("TBHX", 32, 1, "pat:2053", "-"),
    ("TBH", 64, 1, "zero:3000", "-"),
    ("TBHX", 64, 1, "zero:1", "-"),
    ("TBH", 256, 1, "pat:255", "-"),
    ("TBH", 256, 1, "pat:1024", "-"),
    ("TBH", 256, 1, "pat:2000", "-"),
    ("TBH", 257, 1, "hex:", "-"),
    ("TBH", 257, 1, "pat:300", "-"),
    ("TBHX", 1024, 1, "pat:1024", "-"),
    ("TBHX", 1024, 1, "pat:3000", "-"),
    ("TBH", 2000, 1, "pat:5000", "-"),
    ("TBH", 20, 0, "pat:3000", "-"),
    ("TBHX", 48, 0, "hex:", "-"),
    ("TBH", 20, 0, "pat:3000", "hex:0102030405"),
    ("TBH", 20, 0, "hex:", "pat:1500"),
    ("TBH", 20, 1, "pat:3000", "hex:0102030405"),
]


def main():
    if len(sys.argv) >= 5:
        init = open(sys.argv[5], "rb").read() if len(sys.argv) > 5 else None
        data = open(sys.argv[4], "rb").read()
        print(table_hash(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), data, init).hex())
        return
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "tbh_constants.vec"), "w") as f:
        f.write("# Made by tbh_model.py; do not edit.\n")
        f.write("# mix <j> <seed mix word j>; perm <s> <source bit of output bits 0..7>\n")
        f.write("# empty <seed byte of the empty input>\n")
        for j, w in enumerate(MIX):
            f.write("mix %d %08x\n" % (j, w))
        for s_, p in enumerate(PERMS):
            f.write("perm %d %s\n" % (s_, "".join(map(str, p))))
        f.write("empty %02x\n" % EMPTY_SEED)
    path = os.path.join(here, "tbh_golden.vec")
    with open(path, "w") as f:
        f.write("# Made by tbh_model.py; do not edit.\n")
        f.write("# <variant> <output bytes> <rekey> <message> <init data or -> <hash in hex>\n")
        f.write("# pat:N = N bytes (i * 131 + 17) mod 256; zero:N = N zero bytes; hex:... as written\n")
        for variant, size, rekey, msg, init in CASES:
            out = table_hash(variant, size, rekey, message(msg),
                             None if init == "-" else message(init))
            f.write("%s %d %d %s %s %s\n" % (variant, size, rekey, msg, init, out.hex()))


if __name__ == "__main__":
    main()
