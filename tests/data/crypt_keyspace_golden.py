#!/usr/bin/env python3
"""Golden vectors of the KeySpace build, made with the independent model of the
encrypted-file road (crypt_file_model.py): byte sources with given contents are
loaded round-robin, padded from the checksum stream of what was loaded and
bit-scrambled under a generator seeded from a text (init_rnd_gen_from_string,
4096-byte stream).

Usage: crypt_keyspace_golden.py   (rewrites crypt_keyspace.vec next to this file)
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import crypt_file_model as m  # noqa: E402
from isaac_vectors import pattern  # noqa: E402


def cases():
    """(name, comment, seed text, [(source index, size, pattern tag) or
    (source index, bytes)])"""
    out = [
        ("round_robin", "#1 = abc and #3 = xy load as a x b y c; 4091 bytes of padding",
         b"keyspace golden 1", [(1, b"abc"), (3, b"xy")]),
        ("empty", "All sources empty: the whole KeySpace comes from the stream of no bytes",
         b"keyspace golden 2", []),
        ("exact_4096", "One source of 4096 bytes: no padding and no padding draw",
         b"keyspace golden 3", [(5, 4096, 7)]),
        ("full_mid_pass", "133 sources of 40 bytes: the load stops at 4096 in the middle of "
         "its 31st pass", b"keyspace golden 4", [(k, 40, 100 + k) for k in range(133)]),
        ("mixed_sizes", "Sources of mixed sizes below 4096 in all",
         b"keyspace golden 5", [(k, (k * 37) % 61, 300 + k) for k in range(133) if (k * 37) % 61]),
    ]
    # A 255-byte passphrase source and the random block's 255 bytes dealt out.
    rnd = m.Sources()
    m.prepare_random_sources(rnd, pattern(255, 9))
    srcs = [(1, 255, 8)] + [(i, bytes(rnd.src[i])) for i in m.RANDOM_SOURCES]
    out.append(("passphrase_and_random", "Source #1 of 255 bytes and 255 random bytes dealt "
                "onto #0, #2, #67, #132", b"keyspace golden 6", srcs))
    return out


def main():
    lines = ["# Made by crypt_keyspace_golden.py from crypt_file_model.py; do not edit.",
             "# Seed: the main generator is seeded from these bytes as from a text",
             "#   (init_rnd_gen_from_string, 4096-byte stream).",
             "# Source = index size tag: the source holds the vectors' pattern of that",
             "#   size and tag; SourceBytes = index hex: the source holds those bytes.",
             "# Loaded: bytes the sources gave; KeySpace: after create_keyspace_array;",
             "# Next: the number the generator gives after it."]
    for name, comment, seed, spec in cases():
        s = m.Sources()
        fields = []
        for item in spec:
            if len(item) == 3:
                idx, size, tag = item
                s.src[idx] = bytearray(pattern(size, tag))
                fields.append("Source = %d %d %d" % (idx, size, tag))
            else:
                idx, data = item
                s.src[idx] = bytearray(data)
                fields.append("SourceBytes = %d %s" % (idx, bytes(data).hex()))
        gen = m.Gen()
        m.seed_from_text(gen, seed)
        _, count = m.load_keyspace_array(s)
        ks = m.create_keyspace_array(s, gen)
        lines += ["", "# " + comment, "Name = " + name, "Seed = " + seed.hex()] + fields + [
            "Loaded = %d" % count, "KeySpace = " + bytes(ks).hex(), "Next = %08x" % gen.draw()]
    with open(os.path.join(HERE, "crypt_keyspace.vec"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
