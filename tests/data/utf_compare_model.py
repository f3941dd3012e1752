#!/usr/bin/env python3
"""Independent model of the baseline comparison of two logs.

Usage: utf_compare_model.py <dir>

Every subdirectory of <dir> holds one case: "actual.log", "control.log" and
"roots.txt" (two lines: the testing root and the control-generation root).
The model writes "expected.txt" beside them: "EQUAL", "FAIL", or "DIFF"
followed by the difference file it expects, with each pointer written as
"null" or "ptr".

The model works on whole files: it splits each log into lines first and cuts
the lines into pieces afterwards, where the code under test reads a stream.
"""
import os
import sys

PIECE = 2580
BEGIN = b"#Begin_Ignore_Lines#"
END = b"#End_Ignore_Lines#"
EOF_TEXT = b"**Found End of File**"


def pieces(data):
    """Lines end at LF or CRLF; a line is cut into pieces of PIECE bytes."""
    out = []
    i = 0
    while i < len(data):
        j = data.find(b"\n", i)
        if j < 0:
            line, i = data[i:], len(data)
        else:
            line, i = data[i:j], j + 1
            if line.endswith(b"\r"):
                line = line[:-1]
        if not line:
            out.append(b"")
        for k in range(0, len(line), PIECE):
            out.append(line[k:k + PIECE])
    return out


def mask(line):
    s = bytearray(line)
    pos = 0
    while True:
        b = s.find(b"#I#", pos)
        e = s.find(b"#i#", pos)
        if b < 0 or e < 0:
            return bytes(s)
        if e < b:
            pos = b
            continue
        s[b:e + 3] = b"X" * (e + 3 - b)
        pos = e + 3


class Side:
    def __init__(self, data):
        self.pieces = pieces(data)
        self.next_index = 0
        self.line = b""
        self.number = 0
        self.depth = 0
        self.has = True

    def read(self):
        self.number += 1
        if self.next_index < len(self.pieces):
            self.line = self.pieces[self.next_index]
            self.next_index += 1
            self.has = True
        else:
            self.has = False

    def advance(self):
        self.read()
        if self.depth == 0 or not self.has:
            return
        while True:
            if self.line == BEGIN:
                self.depth += 1
            elif self.line == END:
                self.depth -= 1
            self.read()
            if not (self.has and self.depth > 0):
                return


def substitute(masked, troot, croot):
    """None: no substitution applies; "FAIL"; else the substituted line."""
    if not croot or croot == troot or troot not in masked:
        return None
    rep = croot
    tsep = troot.endswith(b"/")
    csep = rep.endswith(b"/")
    if tsep and not csep:
        rep = rep + b"/"
    elif csep and not tsep:
        rep = rep[:-1]
    if not troot or not rep:
        return "FAIL"
    out = masked.replace(troot, rep)
    if len(out) > PIECE:
        return "FAIL"
    return out


def compare(actual, control, troot, croot):
    a = Side(actual)
    c = Side(control)
    difference = None
    while True:
        am = mask(a.line)
        cm = mask(c.line)
        changed = am
        if am != cm:
            sub = substitute(am, troot, croot)
            if sub == "FAIL":
                return "FAIL\n"
            if sub is not None:
                changed = sub
            if changed != cm:
                difference = (changed, cm)
                break
        if a.line == BEGIN:
            a.depth += 1
        if c.line == BEGIN:
            c.depth += 1
        a.advance()
        c.advance()
        if not a.has or not c.has:
            break
    if difference is None:
        if not a.has and not c.has:
            return "EQUAL\n"
        at_end = 1
        a_orig = a.line if a.has else EOF_TEXT
        c_orig = c.line if c.has else EOF_TEXT
        a_changed = c_changed = b""
    else:
        at_end = 0
        a_orig, c_orig = a.line, c.line
        a_changed, c_changed = difference
    text = (
        "DIFF\n"
        "Difference found at F1 line %d (F2 line %d)  [f1p=%s, f2p=%s, EOF=%d]\n\n"
        % (a.number, c.number, "ptr" if a.has else "null", "ptr" if c.has else "null", at_end)
    ).encode()
    text += b"Line %d from file\n  ACTUAL\nis:\n\n" % a.number
    text += b'Original: "' + a_orig + b'"\n'
    text += b'Changed : "' + a_changed + b'"\n'
    text += b"\n\nLine %d from file\n  CONTROL\nis:\n\n" % c.number
    text += b'Original: "' + c_orig + b'"\n'
    text += b'Changed : "' + c_changed + b'"\n\n'
    return text


def main():
    top = sys.argv[1]
    for name in sorted(os.listdir(top)):
        case = os.path.join(top, name)
        with open(os.path.join(case, "actual.log"), "rb") as f:
            actual = f.read()
        with open(os.path.join(case, "control.log"), "rb") as f:
            control = f.read()
        with open(os.path.join(case, "roots.txt"), "rb") as f:
            roots = f.read().split(b"\n")
        result = compare(actual, control, roots[0], roots[1])
        if isinstance(result, str):
            result = result.encode()
        with open(os.path.join(case, "expected.txt"), "wb") as f:
            f.write(result)


if __name__ == "__main__":
    main()
