#!/usr/bin/env python3
"""Independent model of the checksum stream: prints the stream as hex and the offset.

usage: checksum_stream.py <input hex> <outlen> <offset start as hex>
"""
import hashlib
import sys


def stream(data: bytes, outlen: int, start: int):
    key = hashlib.sha3_256(data).digest()[::-1] + hashlib.sha256(data).digest()[::-1]
    rounds = (outlen + 127) // 128
    acc = start
    collected = b""
    for k in range(rounds):
        rk = key[2 * k % 64:] + key[:2 * k % 64]
        masked = bytes(b ^ rk[i % 64] for i, b in enumerate(data))
        collected += hashlib.sha3_512(masked).digest() + hashlib.sha512(masked).digest()
        acc ^= int.from_bytes(hashlib.sha3_224(masked).digest()[12:16], "big")
    collected = collected[:outlen]
    fold = bytearray(outlen)
    if 0 < len(data) < outlen:
        for i in range(outlen):
            fold[i] = data[i % len(data)]
    elif len(data) >= outlen:
        for i, b in enumerate(data):
            fold[i % outlen] ^= b
    out = bytes(c ^ f for c, f in zip(collected, fold))
    return out, acc


if __name__ == "__main__":
    data = bytes.fromhex(sys.argv[1])
    out, acc = stream(data, int(sys.argv[2]), int(sys.argv[3], 16))
    print(out.hex().upper())
    print("%08X" % acc)
