#!/usr/bin/env python3
"""Writes csumfile_golden.properties: the checksums properties file of
5000 pattern bytes (byte i = (i * 131 + 17) mod 256) named "golden_input.bin",
with all fourteen digests and 20-byte TBH, TBHX and SHAKEs. The digests come
from hashlib and from the independent Table Hash model tbh_model.py; the
layout is written out here line by line. The time stamp of the header is the
placeholder <TIMESTAMP>, which the test puts in place of the real one.
"""
import hashlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
LENGTH = 20
DATA = bytes((i * 131 + 17) % 256 for i in range(5000))


def tbh(variant):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(DATA)
        name = f.name
    try:
        out = subprocess.run(
            [sys.executable, os.path.join(HERE, "tbh_model.py"), variant, str(LENGTH), "1", name],
            check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(name)
    return out.strip()


def main():
    digests = [
        ("MD5", hashlib.md5(DATA).hexdigest()),
        ("SHA1", hashlib.sha1(DATA).hexdigest()),
        ("SHA2_224", hashlib.sha224(DATA).hexdigest()),
        ("SHA2_256", hashlib.sha256(DATA).hexdigest()),
        ("SHA2_384", hashlib.sha384(DATA).hexdigest()),
        ("SHA2_512", hashlib.sha512(DATA).hexdigest()),
        ("SHA3_224", hashlib.sha3_224(DATA).hexdigest()),
        ("SHA3_256", hashlib.sha3_256(DATA).hexdigest()),
        ("SHA3_384", hashlib.sha3_384(DATA).hexdigest()),
        ("SHA3_512", hashlib.sha3_512(DATA).hexdigest()),
        ("TBH", tbh("TBH")),
        ("TBHX", tbh("TBHX")),
        ("SHAKE128", hashlib.shake_128(DATA).hexdigest(LENGTH)),
        ("SHAKE256", hashlib.shake_256(DATA).hexdigest(LENGTH)),
    ]
    text = "#\n# Properties file generated on: <TIMESTAMP>\n#\n\n"
    text += "#\n# This properties file lists checksums for an input file\n#\n"
    text += "# The checksums here correspond to the input file: golden_input.bin\n#\n"
    for key, hexdigest in digests:
        text += "\n%s=%s\n" % (key, hexdigest.upper())
    text += "\n#\n# End of properties file\n#\n"
    with open(os.path.join(HERE, "csumfile_golden.properties"), "w", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
