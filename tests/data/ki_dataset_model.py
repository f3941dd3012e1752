#!/usr/bin/env python3
"""Independent model of the key-indirection data sets and of the
key-indirection runtime, written from the description of the routines alone
and not from the C++ code.

Modelled routines:
  * the data-set catalogue: file-name syntax, listing, attributes (complete,
    consistent, homogenious), next sequence number and free data-set name
    (get_ki_ds_list, get_ki_ds_list_w_attributes, get_ki_ds_attributes,
    check_ki_ds_complete, get_ki_ds_nxt_seq_no, get_ki_ds_name); a listing
    with attributes skips a set with a damaged file (not a regular file, or
    not the header and blocks its readers take, and nothing after them) and
    fails when the password still opens it;
  * the data-set builders and the self-destruct file routines
    (create_ki_data_files, create_ki_master_data_set,
    create_ki_derived_data_set, write_sd_data_file, restore_sd_data_file):
    every file, its name and its exact bytes; a derived set that the data
    password opens is used again only once its records, opened with its
    self-destruct data (from its recovery file, SD.txt or the recovery
    password asked for), hold the master set's pairs;
  * the runtime of one encryption or decryption run (ki_runtime_init,
    ki_modify_password_bytes, ki_modify_keyfile_entries): which data set is
    taken, which self-destruct file is written and removed, the passphrase
    bytes and the keyfile entries that come out.

The layers below come from the other models in this directory: ISAAC
(isaac_vectors.py), the checksum stream (checksum_stream.py), the simple
array cipher and the generator's byte mixing (cipher_model.py), the auth
block, the password transform, seeding from a text and the text formats
(authfile_model.py), and the padded records, generated passwords and the
remapping onto an alphabet (ki_records_model.py, with the character-list
orders recorded in docs/FORMAT.md).

Seams, so that the C++ side can repeat a run exactly:
  * every generator slot that a run draws from is seeded beforehand from a
    given text, as init_rnd_gen_from_string seeds a slot (4096-byte checksum
    stream, seed words read cyclically from the offset).  The really-random
    slot then counts as seeded, so initialize_really_random_generator leaves
    it alone and never runs the system-information utility;
  * the time stamp of every data-file header is a parameter (--timestamp);
  * the order of the 36 characters of the data-set name alphabet is a
    parameter (--alphabet).
Passwords, names and values are given as typed (UTF-8).  Console key entry
turns a password into UTF-16 code units and those into bytes by the column
rule; a name or a value is kept as the bytes typed, as keyfile entries are
read.

Usage:
  ki_dataset_model.py
      check the model against its worked examples and rewrite
      ki_dataset_model.vec next to this file
  ki_dataset_model.py create --master-dir DIR --base-dir DIR
      --master-password TEXT [--pair NAME VALUE ...]
      [--data-password TEXT --recovery-password TEXT | --no-derived]
      --seed-really TEXT [--seed-primary TEXT] [--seed-secondary TEXT]
      [--timestamp TS] [--alphabet CHARS]
      create_ki_data_files with slots 1, 2 and 3: creates (or finds) the
      master data set and, unless --no-derived, a derived data set
  ki_dataset_model.py sdgen --base-dir DIR --data-password TEXT
      --recovery-password TEXT [--seed-primary TEXT] [--timestamp TS]
      restore_sd_data_file with slot 1: writes SD.txt
  ki_dataset_model.py run --base-dir DIR --passphrase TEXT
      [--mode Enabled|Required|Disabled] [--entry LINE ...] [--timestamp TS]
      ki_runtime_init, then (key indirection on) ki_modify_password_bytes and
      ki_modify_keyfile_entries with slot 1; prints the passphrase bytes and
      the entries in hex.  Like the real run it removes SD.txt.
Each command prints what it did and exits 0, or prints the failure and exits
1.

Readings chosen where the description leaves a choice (the C++ code must
agree with these; the vectors that depend on one carry a Reading field):
  * Printable padding of zero bytes still shuffles the 94-character list
    (ki_records_model.py's reading): a value of 4091 bytes pins it through
    NextReally and the bytes of every later record of that file.
    Alternative: no shuffle, so 93 really-random numbers fewer.
  * A data-set name is parsed from a file name as: prefix, "_", ten
    characters from 0x20 to 0x7E, then ".txt" or "_", four ASCII digits and
    ".txt".  Directory listings are sorted bytewise first.
  * Names and values of a local properties file enter the name-to-value table
    as C strings (cut at their first zero byte).  Alternative: by their
    record length.  No vector holds a name or value with a zero byte.
  * A record length is taken only when it is at most the read maximum and at
    most the bytes read minus 4 (as docs/FORMAT.md records); a longer one is
    a wrong length.  Only a wrong key reaches the difference, with odds of
    4 in 2^32 per record.
  * In the runtime, the local properties file of every complete set is
    checked with the primary generator (no generator is named for it); the
    slot is seeded again before anything depends on it, so no output shows
    it.  Should that file's auth block have the wrong size, its records are
    read under the secondary slot seeded from the self-destruct data alone
    (base block taken as zeros).  Alternative: whatever the buffer held.  No
    vector has such a file.
  * The derived-set copy loop reads a name record, then its value record,
    then writes both; reads and writes use different slots, so the order of
    the four steps does not show.
  * NextPrimary of a run is the number slot 1 gives after the keyfile entries
    have been rewritten and before ki_runtime_cleanup clears it;
    NextSecondary is the number slot 2 gives right after ki_runtime_init.
  * create_ki_data_files without a derived set hands back "Not a DS name"
    as the derived name.  Alternative: the empty name that tamro_indir's
    closing line is said to show then.
Consequences worth knowing, not readings: a name or value typed with
characters beyond ASCII is stored as the bytes typed, like a keyfile entry,
so an entry typed the same way matches the name and a value names the path
as typed (a name typed in UTF-8 is not matched by its Latin-1 bytes); a
passphrase of more than 255 bytes (for instance 128 characters with one
beyond Latin-1) turns key indirection on and then cannot be replaced, so the
run fails; with several sets under one passphrase the runtime takes the first
homogenious one when it must write SD.txt, but SD.txt is written for the
first consistent one, and an SD.txt found in place is used with the first
consistent set whatever set it was written for.
"""
import argparse
import binascii
import hashlib
import os
import shutil
import stat
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from authfile_model import (Slot, data_file_header, decrypt_block, encrypt_block,  # noqa: E402
                            init_rnd_gen_from_string, text_data_block, transform_password_02)
from cipher_model import DECRYPT, ENCRYPT, TransformKey, crypt_array, random_bytes  # noqa: E402
from crypt_file_model import (CryptFail, units_to_bytes, utf8_to_units,  # noqa: E402
                              validate_password)
from ki_records_model import (LISTS, TextStream, compute_new_pw_len,  # noqa: E402
                              generate_ascii_password, remap_bytes_confusingly,
                              write_padded_data)

M32 = 0xFFFFFFFF

# ---------------------------------------------------------------- parameters

# The data-set name alphabet: the 26 upper-case letters and the 10 digits in
# an order of the system's own.  docs/FORMAT.md records the order the code
# fixes; this default is that order once it is recorded.
DEFAULT_ALPHABET = b"7QK2ZM9XJ4WBRT5HVN8CYF3LDG6SP0E1UAIO"
ALPHABET_RECORDED = True
# Stands for the 24-character digits-form time stamp of a data-file header.
DEFAULT_TIMESTAMP = b"YYYYMMDD-HH:MM:SS.uuuuuu"

# ---------------------------------------------------------------- constants

PRIMARY, SECONDARY, REALLY = 1, 2, 3
MASTER, DERIVED = 1, 2
COMPLETE, CONSISTENT, HOMOGENIOUS, ACTIVATED = 0x10, 0x20, 0x40, 0x80
MAX_DATA_SETS = 256
MAX_SEQUENCE = 256
BLOCK_LEN = 1024          # auth blocks, key blocks, self-destruct data
PADDED = 4091             # padded length of every name and value record
READ_MAX = 4095           # read maximum of every record
NAME_LEN = 10
NAME_RANDOM_BYTES = 256
MIN_PW, MAX_PW_BYTES = 8, 510
MAX_PW_CHARS = 255
MAX_TEXT_BYTES = 4091     # names and values, kept as typed
B_ENTRY_MAX = 4088        # room after "B::" in a keyfile entry
ENTRY_MAX = 4091
SD_FILE = b"SD.txt"
NOT_A_DS_NAME = b"Not a DS name"

BP_COMMENT = b"Key Indirection base properties data file"
SR_COMMENT = b"Key Indirection Self-Destruct Recovery data file"
TD_COMMENT = b"Key Indirection Transformations data file"
LP_COMMENT = b"Key Indirection Local Properties file"
SD_COMMENT = b"Key Indirection Self-Destruct data file"

PREFIXES = {MASTER: (b"BP",), DERIVED: (b"TD", b"LP", b"SR")}
FILES = {MASTER: (b"BP",), DERIVED: (b"LP", b"TD", b"SR")}

SMALL_FILE = 6000         # the .vec file gives the bytes of files up to this size


class KiFail(Exception):
    """A failure: the chain of messages, innermost first."""

    def __init__(self, *messages):
        super().__init__("\n".join(messages))
        self.messages = list(messages)

    def add(self, message):
        self.messages.append(message)
        return self


def chain(message):
    """A block whose failure gets the caller's message added to its chain."""
    class _Ctx:
        def __enter__(self):
            return self

        def __exit__(self, et, ev, tb):
            if et is KiFail:
                ev.add(message)
            elif et is CryptFail:
                raise KiFail(str(ev), message)
            return False
    return _Ctx()


# ---------------------------------------------------------------- context

class Ctx:
    """The four generator slots and the model's parameters."""

    def __init__(self, alphabet=DEFAULT_ALPHABET, timestamp=DEFAULT_TIMESTAMP, lists=LISTS):
        assert len(alphabet) == 36 and sorted(alphabet) == sorted(DEFAULT_ALPHABET)
        assert len(timestamp) == 24
        self.alphabet = bytes(alphabet)
        self.timestamp = bytes(timestamp)
        self.lists = lists
        self.slots = [Slot() for _ in range(4)]
        self.root = None

    def seed(self, gen, text):
        """The seam: slot `gen` seeded from a text (4096-byte checksum stream)."""
        if text is not None:
            init_rnd_gen_from_string(self.slots[gen], bytes(text), 4096)

    def slot(self, gen):
        return self.slots[gen]

    def shown_path(self, path):
        """A path as the C++ run, working in the case's directory, names it."""
        if self.root is None:
            return os.fsdecode(path)
        return os.path.relpath(os.fsdecode(path), self.root)


def seed_from_array(slot, data):
    """init_rnd_gen_from_array: seed word k = data[(4k + j) mod len], big-endian."""
    n = len(data)
    slot.seed_words([int.from_bytes(bytes(data[(4 * k + j) % n] for j in range(4)), "big")
                     for k in range(256)])


def initialize_really_random_generator(ctx, gen):
    if ctx.slot(gen).state != 1:
        raise KiFail("model: the really-random slot %d has no seed text (the model does not "
                     "query the system)" % gen)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def cstr(b):
    b = bytes(b)
    z = b.find(b"\x00")
    return b if z < 0 else b[:z]


def join(directory, name):
    return os.path.join(os.fsencode(directory), name)


# ---------------------------------------------------------------- key entry

def typed_units(typed):
    return utf8_to_units(bytes(typed))


class Answers:
    """What the user types, prompt by prompt, in a non-interactive run.

    Each password, name and value is read as two equal lines; an empty first
    line aborts.  A password given as None is not typed at all: the input
    ends before its line.
    `lines` collects what the input stream must hold for the prompts that were
    actually asked.
    """

    def __init__(self, master=None, pairs=(), data=None, recovery=None):
        self.typed = {"master": master, "data": data, "recovery": recovery}
        self.pairs = [(bytes(n), bytes(v)) for n, v in pairs]
        self.pair_index = 0
        self.lines = []
        self.bytes = {}

    def stream(self):
        return b"".join(line + b"\n" for line in self.lines)

    def password(self, which):
        """The password's bytes; ENDED when the input ends before its line,
        GIVEN_UP for an empty line (which is not checked against the rules)."""
        typed = self.typed[which]
        if typed is None:
            return ENDED
        typed = bytes(typed)
        units = typed_units(typed)
        if not typed:
            self.lines.append(b"")
            return GIVEN_UP
        if len(units) > MAX_PW_CHARS:
            raise KiFail("model: a password line of more than 255 characters is not modelled")
        try:
            validate_password(units)
        except CryptFail as e:
            self.lines.append(typed)  # the first entry is read, then refused
            raise KiFail(str(e), "get_key_input(): Failed validating password",
                         "get_verified_input(): Failed getting user input [first time]")
        self.lines += [typed, typed]
        pw = units_to_bytes(units)
        self.bytes[which] = pw
        return pw

    def _text(self, typed):
        typed = bytes(typed)
        if len(typed) > MAX_TEXT_BYTES:
            raise KiFail("model: a name or value line of more than 4091 bytes is not modelled")
        self.lines += [typed, typed]
        return typed

    def pair_name(self):
        if self.pair_index >= len(self.pairs) or not self.pairs[self.pair_index][0]:
            self.lines.append(b"")  # an empty entry aborts
            return None
        return self._text(self.pairs[self.pair_index][0])

    def pair_value(self):
        value = self.pairs[self.pair_index][1]
        self.pair_index += 1
        if not value:
            self.lines.append(b"")
            return None
        return self._text(value)


# What Answers.password hands back for an entry that was given up.
ENDED = "ended"
GIVEN_UP = "given up"


def ask_password(answers, which, failed, ended, given_up):
    """A password entry with its caller's messages: `failed` chained to a
    refused entry, `ended` when the input ends before it, `given_up` for an
    empty entry."""
    with chain(failed):
        pw = answers.password(which)
    if pw is ENDED:
        raise KiFail(ended)
    if pw is GIVEN_UP:
        raise KiFail(given_up)
    return pw


# ---------------------------------------------------------------- auth blocks

def auth_block_text(ctx, file_name, base, password, comment, prng, rrng):
    """write_auth_block with L 1024, header on, transform_password_02.
    base None: the writer draws it from the really-random slot."""
    if base is None:
        initialize_really_random_generator(ctx, rrng)
        base = bytes(random_bytes(ctx.slot(rrng), BLOCK_LEN, False))
    altered = transform_password_02(password)
    text = data_file_header(file_name, comment, ctx.timestamp)
    text += text_data_block(encrypt_block(ctx.slot(prng), password, base))
    text += text_data_block(encrypt_block(ctx.slot(prng), altered, base))
    return text, bytes(base)


def validate_auth_file(ctx, path, password, gen):
    """Opens a file and checks its auth block: (ok, base block A, stream after it)."""
    with open(path, "rb") as f:
        stream = TextStream(f.read())
    stream.header()
    ok_a, block_a = stream.block(BLOCK_LEN)
    ok_b, block_b = (stream.block(BLOCK_LEN) if ok_a else (False, None))
    if not (ok_a and ok_b) or len(block_a) != len(block_b) or len(block_a) != BLOCK_LEN:
        return 0, None, stream
    altered = transform_password_02(password)
    base_a = decrypt_block(ctx.slot(gen), password, block_a)
    base_b = decrypt_block(ctx.slot(gen), altered, block_b)
    return (1 if base_a == base_b else 0), base_a, stream


# ---------------------------------------------------------------- catalogue

def parse_ds_entry(entry, ds_type):
    """(data-set name, sequence number) of a directory entry, or None."""
    if entry[:2] not in PREFIXES[ds_type] or entry[2:3] != b"_" or len(entry) < 13:
        return None
    base = entry[3:13]
    if any(not 0x20 <= c <= 0x7E for c in base):
        return None
    rest = entry[13:]
    if rest == b".txt":
        return base, 0
    digits = rest[1:5]
    if (len(rest) == 9 and rest[:1] == b"_" and all(0x30 <= c <= 0x39 for c in digits)
            and rest[5:] == b".txt"):
        return base + rest[:5], int(digits)
    return None


def ds_file(prefix, name):
    return prefix + b"_" + name + b".txt"


class Element:
    def __init__(self, ds_type, name, seq):
        self.flags = ds_type
        self.name = name
        self.seq = seq


def get_ki_ds_list(directory, ds_type):
    names = {}
    for entry in sorted(os.listdir(os.fsencode(directory))):
        parsed = parse_ds_entry(entry, ds_type)
        if parsed is not None and parsed[0] not in names:
            names[parsed[0]] = parsed[1]
    if len(names) > MAX_DATA_SETS:
        raise KiFail("get_ki_ds_list(): Too many data sets in current directory")
    return [Element(ds_type, n, names[n]) for n in sorted(names)]


def check_ki_ds_complete(directory, ds_type, name):
    for prefix in FILES[ds_type]:
        path = join(directory, ds_file(prefix, name))
        if not (os.path.isfile(path) and os.access(path, os.R_OK)):
            return 0
    return 1


def get_ki_ds_attributes(ctx, directory, ds_type, name, password, gen):
    if not MIN_PW <= len(password) <= MAX_PW_BYTES:
        raise KiFail("get_ki_ds_attributes(): Invalid candidate password length %d.\n"
                     "  Valid password length range is [8, 510]" % len(password))
    if not check_ki_ds_complete(directory, ds_type, name):
        return 0, 0, 0
    if ds_type == MASTER:
        ok = validate_auth_file(ctx, join(directory, ds_file(b"BP", name)), password, gen)[0]
        return 1, ok, ok
    sr = validate_auth_file(ctx, join(directory, ds_file(b"SR", name)), password, gen)[0]
    td = validate_auth_file(ctx, join(directory, ds_file(b"TD", name)), password, gen)[0]
    lp = validate_auth_file(ctx, join(directory, ds_file(b"LP", name)), password, gen)[0]
    consistent = 1 if td and lp else 0
    return 1, consistent, 1 if consistent and sr else 0


# The blocks a data-set file holds after its header, as its readers take them:
# the two halves of the auth block, then (fixed blocks and their length,
# records two by two).
LAYOUTS = {b"SR": (1, BLOCK_LEN, False), b"TD": (0, 0, False), b"LP": (0, 0, True),
           b"BP": (0, 0, True)}


def ds_file_damage(path, prefix):
    """"missing", None for a sound file, or why the file cannot be used."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return "missing"
    if stat.S_ISDIR(st.st_mode):
        return "a directory is in its place"
    if not stat.S_ISREG(st.st_mode):
        return "it is no regular file (a link, a FIFO or a device is in its place)"
    with open(path, "rb") as f:
        stream = TextStream(f.read())
    stream.header()
    extra, extra_length, records = LAYOUTS[prefix]
    index = 0
    while True:
        auth_half = index < 2
        fixed = not auth_half and index < 2 + extra
        record = not auth_half and not fixed and records
        expected = auth_half or fixed or record
        try:
            ok, block = stream.block(READ_MAX + 4)
        except (binascii.Error, ValueError):
            ok = False
        if not ok:
            return ("its data are not in the data set file format" if expected
                    else "it holds more than a data set file holds")
        if not block:
            complete = index >= 2 + extra and (not records or (index - 2 - extra) % 2 == 0)
            if complete:
                return None
            return "it holds no data" if index == 0 else "it ends before its data does"
        if not expected:
            return "it holds more than a data set file holds"
        if not record:
            wanted = BLOCK_LEN if auth_half else extra_length
            if len(block) != wanted:
                return ("it ends before its data does" if len(block) < wanted
                        else "its data are not in the data set file format")
        index += 1


# The order in which a set's files are looked at for damage.
PREFIXES_CHECKED = {MASTER: (b"BP",), DERIVED: (b"SR", b"TD", b"LP")}


def ds_damage(directory, ds_type, name):
    """(path, reason) of the first damaged file of a set that has all its
    files, or None; a set with a file missing is not complete, no damage."""
    found = None
    for prefix in PREFIXES_CHECKED[ds_type]:
        path = join(directory, ds_file(prefix, name))
        why = ds_file_damage(path, prefix)
        if why == "missing":
            return None
        if why is not None and found is None:
            found = (path, why)
    return found



def get_ki_ds_list_w_attributes(ctx, directory, ds_type, password, gen):
    """A set that is damaged, whatever the password, gets no attributes (it
    is skipped, with a message naming the file); when the damage leaves its
    auth blocks showing that the password opens it, the listing fails."""
    if not MIN_PW <= len(password) <= MAX_PW_BYTES:
        raise KiFail("get_ki_ds_list_w_attributes(): Invalid candidate password length %d.\n"
                     "  Valid password length range is [8, 510]" % len(password))
    with chain("get_ki_ds_list_w_attributes(): Failed reading key indirection data set info"):
        elements = get_ki_ds_list(directory, ds_type)
    for el in elements:
        damage = ds_damage(directory, ds_type, el.name)
        c, k, h = get_ki_ds_attributes(ctx, directory, ds_type, el.name, password, gen)
        if damage is not None:
            path, why = damage
            if c and k:
                raise KiFail("get_ki_ds_list_w_attributes(): Data set file \"%s\" cannot be "
                             "read (%s), and its data set is the one the password opens"
                             % (ctx.shown_path(path), why))
            continue
        el.flags |= (COMPLETE if c else 0) | (CONSISTENT if k else 0) | (HOMOGENIOUS if h else 0)
    return elements


def get_ki_ds_nxt_seq_no(directory, ds_type, base_name):
    elements = get_ki_ds_list(directory, ds_type)
    key = base_name[:NAME_LEN]
    m = None
    for i, el in enumerate(elements):
        if el.name[:NAME_LEN] == key:
            m = i
            break
        if el.name > base_name:
            break
    if m is None or elements[m].seq != 0:
        return 0
    i = m
    while True:
        last = i == len(elements) - 1
        if (last or elements[i + 1].name[:NAME_LEN] != key
                or elements[i + 1].seq > elements[i].seq + 1):
            return elements[i].seq + 1
        i += 1


def get_ki_ds_name(directory, ds_type, base_name):
    seq = get_ki_ds_nxt_seq_no(directory, ds_type, base_name)
    if seq == 0:
        return bytes(base_name)
    if seq > MAX_SEQUENCE:
        raise KiFail("get_ki_ds_name(): Sequence number too high. Got %04d. Max is %04d"
                     % (seq, MAX_SEQUENCE))
    return b"%s_%04d" % (bytes(base_name), seq)


# ---------------------------------------------------------------- records

def read_padded_data(stream, max_len, read_header, substitute_hex, keyed):
    """One record read (no header in the data-set files): a length is taken only
    when it is at most max_len and at most the bytes read minus 4; otherwise the
    record has a wrong length and, with substitute_hex, its data is the upper-case
    hex text of the 128 bytes after the length word."""
    assert not read_header and max_len >= 256
    out = {"wrong_length": 0}
    ok, enc = stream.block(max_len + 4)
    if not ok:
        out["result"] = 0
        return out
    if not enc:
        out.update(result=1, no_data=1, data_length=0, data=b"")
        return out
    out["no_data"] = 0
    r = keyed.draw()
    dec, _pad = crypt_array(keyed, "scrambled", 2, DECRYPT, enc, TransformKey(), 1, 0, None)
    dec = bytes(dec)
    length = int.from_bytes(dec[0:4].ljust(4, b"\0"), "big") ^ r
    if length <= max_len and 4 + length <= len(dec):
        out.update(result=1, data_length=length, data=dec[4:4 + length])
        return out
    out["wrong_length"] = 1
    if not substitute_hex:
        out["result"] = 0
        return out
    body = dec[4:4 + 128].ljust(128, b"\0")
    out.update(result=1, data_length=256, data=body.hex().upper().encode())
    return out


def record_text(ctx, data, keyed, really):
    res = write_padded_data(data, PADDED, 1, ctx.slot(keyed), ctx.slot(really), ctx.lists)
    if not res["result"]:
        raise KiFail("write_padded_data(): Padded data length must be >= original data length\n"
                     "  Original: %d, Padded: %d" % (len(data), PADDED))
    return res["text"]


# ---------------------------------------------------------------- builders

class Written:
    """Files a builder has written, removed again when it fails."""

    def __init__(self):
        self.paths = []

    def formed(self, path):
        self.paths.append(path)

    def cleanup(self):
        for p in self.paths:
            if os.path.exists(p):
                os.remove(p)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def create_ki_master_data_set(ctx, master_dir, answers, primary, really):
    """Returns (master password bytes, master name, reused flag)."""
    pw = ask_password(
        answers, "master",
        "create_ki_master_data_set(): Failed getting Key Indirection master password from user",
        "create_ki_master_data_set(): No Key Indirection master password was given (the input "
        "ended before a master password line)",
        "create_ki_master_data_set(): User aborted entry of Key Indirection master password")
    name = remap_bytes_confusingly(pw, ctx.alphabet, NAME_LEN)[0]
    with chain("create_ki_master_data_set(): Failed getting attributes for initial master data "
               "set name"):
        c, k, h = get_ki_ds_attributes(ctx, master_dir, MASTER, name, pw, primary)
    if c and k and h:
        return pw, name, 1
    with chain("create_ki_master_data_set(): Failed getting data set list with attributes "
               "[master]"):
        for el in get_ki_ds_list_w_attributes(ctx, master_dir, MASTER, pw, primary):
            if el.flags & 0x70 == 0x70:
                return pw, el.name, 1
    fname = ds_file(b"BP", name)
    path = join(master_dir, fname)
    written = Written()
    written.formed(path)
    try:
        with chain("create_ki_master_data_set(): Failed writing Auth block to master data file"):
            text, key = auth_block_text(ctx, fname, None, pw, BP_COMMENT, primary, really)
        seed_from_array(ctx.slot(primary), key)
        pairs = 0
        names = set()
        while True:
            n = answers.pair_name()
            if n is None:
                break
            # The run keeps one value per name; a run without a user at the
            # console cannot ask for another name, so it fails.
            if n in names:
                raise KiFail("create_ki_master_data_set(): This <name> was given already in "
                             "this data set; each <name> may be given once")
            names.add(n)
            v = answers.pair_value()
            if v is None:
                break
            with chain("create_ki_master_data_set(): Failed writing <name> to output file"):
                text += record_text(ctx, n, primary, really)
            with chain("create_ki_master_data_set(): Failed writing <value> to output file"):
                text += record_text(ctx, v, primary, really)
            pairs += 1
        write_file(path, text)
        if pairs == 0:
            raise KiFail("create_ki_master_data_set(): At least one <name>=<value> pair must be "
                         "entered")
    except KiFail:
        written.cleanup()
        raise
    return pw, name, 0


def read_sr_payload(ctx, base_dir, name, password, gen, routine):
    """The self-destruct data of derived set `name` from its recovery file
    under `password`, or None when the password does not open the file."""
    ok, sr_key, stream = validate_auth_file(ctx, join(base_dir, ds_file(b"SR", name)), password,
                                            gen)
    if not ok:
        return None
    ok, enc = stream.block(BLOCK_LEN)
    if not ok:
        raise KiFail("%s(): error reading encrypted self-destruct data block from SDR file"
                     % routine)
    if len(enc) != BLOCK_LEN:
        raise KiFail("%s(): \nEncrypted SD Data size is %d.  Expected %d"
                     % (routine, len(enc), BLOCK_LEN))
    seed_from_array(ctx.slot(gen), sr_key)
    sd_data, _pad = crypt_array(ctx.slot(gen), "scrambled", 2, DECRYPT, enc, TransformKey(), 1,
                                0, None)
    return bytes(sd_data)


def sd_data_for(ctx, base_dir, data_pw, gen):
    """The self-destruct data SD.txt holds, when it is a regular file that the
    data password opens; None else."""
    path = join(base_dir, SD_FILE)
    if not os.path.isfile(path) or os.path.islink(path):
        return None
    ok, base, _stream = validate_auth_file(ctx, path, data_pw, gen)
    return base if ok else None


def holds_master_pairs(ctx, master_dir, master_name, master_pw, base_dir, name, data_pw,
                       sd_data, primary, secondary):
    """Whether the local properties file of derived set `name`, its records
    keyed with sd_data, holds the master set's records, the same and in the
    same order: "same" or "different"."""
    failed = ("create_ki_derived_data_set(): Failed opening the master data file to compare it "
              "with the derived data set")
    ok, bp_key, bp = validate_auth_file(ctx, join(master_dir, ds_file(b"BP", master_name)),
                                        master_pw, primary)
    if not ok:
        raise KiFail(failed)
    seed_from_array(ctx.slot(primary), bp_key)
    # Validated on the slot its records use, which leaves the master's records keyed.
    ok, lp_key, lp = validate_auth_file(ctx, join(base_dir, ds_file(b"LP", name)), data_pw,
                                        secondary)
    if not ok:
        raise KiFail("create_ki_derived_data_set(): Failed trying to validate auth block in "
                     "local properties file")
    seed_from_array(ctx.slot(secondary), xor(lp_key, sd_data))
    while True:
        m = read_padded_data(bp, READ_MAX, 0, 0, ctx.slot(primary))
        if not m["result"]:
            raise KiFail("read_padded_data(): actual data length too long!",
                         "create_ki_derived_data_set(): Failed reading a block from base "
                         "properties file")
        local = read_padded_data(lp, READ_MAX, 0, 1, ctx.slot(secondary))
        if not local["result"]:
            raise KiFail("create_ki_derived_data_set(): Failed reading a block from local "
                         "properties file")
        if m["no_data"] or local["no_data"] or local["wrong_length"]:
            return "same" if m["no_data"] and local["no_data"] else "different"
        if m["data"] != local["data"]:
            return "different"


def check_reuse(ctx, master_dir, master_name, master_pw, base_dir, reuse, data_pw, answers,
                primary, secondary):
    """A derived set the data password opens is used again only when it holds
    this master set's pairs.  Its records open only with its self-destruct
    data: from its recovery file under the data password (a homogenious set),
    from SD.txt, or from the recovery password, asked for when neither is
    there.  A set that was not checked is never used."""
    me = "create_ki_derived_data_set"
    name = reuse.name
    sd = None
    verdict = "different"
    if reuse.flags & HOMOGENIOUS:
        sd = read_sr_payload(ctx, base_dir, name, data_pw, primary, me)
    if sd is not None:
        verdict = holds_master_pairs(ctx, master_dir, master_name, master_pw, base_dir, name,
                                     data_pw, sd, primary, secondary)
    else:
        sd = sd_data_for(ctx, base_dir, data_pw, primary)
        if sd is not None:
            # SD.txt may belong to another set the data password opens: only a
            # match tells.
            verdict = holds_master_pairs(ctx, master_dir, master_name, master_pw, base_dir,
                                         name, data_pw, sd, primary, secondary)
            if verdict == "different":
                sd = None
    if sd is None:
        used_only = ("derived data set \"%s\", which the Data Encryption Password opens, is "
                     "used only once its recovery password shows that it holds this master data "
                     "set's pairs" % name.decode())
        rec_pw = ask_password(
            answers, "recovery",
            "create_ki_derived_data_set(): Failed getting KI Self-Destruct Recovery password "
            "from user",
            "create_ki_derived_data_set(): No Self-Destruct Recovery Password was given (the "
            "input ended before a recovery password line): " + used_only,
            "create_ki_derived_data_set(): No Self-Destruct Recovery Password was given: "
            + used_only)
        sd = read_sr_payload(ctx, base_dir, name, rec_pw, primary, me)
        if sd is None:
            raise KiFail("create_ki_derived_data_set(): The Data Encryption Password already "
                         "opens derived data set \"%s\", and the Self-Destruct Recovery "
                         "Password given does not open its recovery file: choose another Data "
                         "Encryption Password" % name.decode())
        verdict = holds_master_pairs(ctx, master_dir, master_name, master_pw, base_dir, name,
                                     data_pw, sd, primary, secondary)
    if verdict == "different":
        raise KiFail("create_ki_derived_data_set(): The Data Encryption Password already opens "
                     "derived data set \"%s\", made from another master data set: choose "
                     "another Data Encryption Password" % name.decode())


def create_ki_derived_data_set(ctx, master_dir, master_name, master_pw, base_dir, answers,
                               primary, secondary, really):
    """Returns (derived name, reused flag)."""
    if not MIN_PW <= len(master_pw) <= MAX_PW_BYTES:
        raise KiFail("create_ki_derived_data_set():\n  Invalid master password length %d.\n"
                     "  Valid password length range is [8, 510]" % len(master_pw))
    with chain("create_ki_derived_data_set(): Failed getting attributes for master data set"):
        c, k, h = get_ki_ds_attributes(ctx, master_dir, MASTER, master_name, master_pw, primary)
    if not (c and k and h):
        raise KiFail("create_ki_derived_data_set(): KI Master Data Set does not exist or does "
                     "not match")
    data_pw = ask_password(
        answers, "data",
        "create_ki_derived_data_set(): Failed getting Data Encryption password from user",
        "create_ki_derived_data_set(): No Data Encryption password was given (the input ended "
        "before a Data Encryption password line)",
        "create_ki_derived_data_set(): User aborted entry of Data Encryption password")
    reuse = None
    with chain("create_ki_derived_data_set(): Failed getting data set list with attributes "
               "[derived]"):
        for el in get_ki_ds_list_w_attributes(ctx, base_dir, DERIVED, data_pw, primary):
            if el.flags & 0x30 == 0x30:
                reuse = el
                break
    with chain("create_ki_derived_data_set(): failed trying to initialize really-random number "
               "generator"):
        initialize_really_random_generator(ctx, really)
    if reuse is not None:
        check_reuse(ctx, master_dir, master_name, master_pw, base_dir, reuse, data_pw, answers,
                    primary, secondary)
        return reuse.name, 1
    rr = ctx.slot(really)
    rnd = bytes(random_bytes(rr, NAME_RANDOM_BYTES, False))
    base_name = remap_bytes_confusingly(rnd, ctx.alphabet, NAME_LEN)[0]
    with chain("create_ki_derived_data_set(): Failed computing Key Indirection derived data "
               "set base name"):
        name = get_ki_ds_name(base_dir, DERIVED, base_name)
    written = Written()
    try:
        rec_pw = ask_password(
            answers, "recovery",
            "create_ki_derived_data_set(): Failed getting KI Self-Destruct Recovery password "
            "from user",
            "create_ki_derived_data_set(): No KI Self-Destruct Recovery password was given (the "
            "input ended before a recovery password line)",
            "create_ki_derived_data_set(): User aborted entry of KI Self-Destruct Recovery "
            "password")
        sd_data = bytes(random_bytes(rr, BLOCK_LEN, False))
        sr_key = bytes(random_bytes(rr, BLOCK_LEN, False))
        # Self-destruct recovery file.
        sr_name = ds_file(b"SR", name)
        sr_path = join(base_dir, sr_name)
        written.formed(sr_path)
        with chain("create_ki_derived_data_set(): Failed writing Auth block to self-destruct "
                   "recovery data file"):
            text, _ = auth_block_text(ctx, sr_name, sr_key, rec_pw, SR_COMMENT, primary, really)
        seed_from_array(ctx.slot(primary), sr_key)
        enc, _pad = crypt_array(ctx.slot(primary), "scrambled", 2, ENCRYPT, sd_data,
                                TransformKey(), 1, 0, None)
        write_file(sr_path, text + text_data_block(bytes(enc)))
        # Transformations data file.
        td_key = bytes(random_bytes(rr, BLOCK_LEN, False))
        td_name = ds_file(b"TD", name)
        td_path = join(base_dir, td_name)
        written.formed(td_path)
        with chain("create_ki_derived_data_set(): Failed writing Auth block to transformations "
                   "data file"):
            text, _ = auth_block_text(ctx, td_name, td_key, data_pw, TD_COMMENT, primary, really)
        write_file(td_path, text)
        # The master's records, read under the primary slot seeded from the BP key block.
        bp_path = join(master_dir, ds_file(b"BP", master_name))
        ok, bp_key, bp_stream = validate_auth_file(ctx, bp_path, master_pw, primary)
        if not ok:
            raise KiFail("create_ki_derived_data_set(): Input master password and master data "
                         "file don't match")
        seed_from_array(ctx.slot(primary), bp_key)
        # Local properties file.
        lp_key = bytes(random_bytes(rr, BLOCK_LEN, False))
        lp_name = ds_file(b"LP", name)
        lp_path = join(base_dir, lp_name)
        written.formed(lp_path)
        with chain("create_ki_derived_data_set(): Failed writing Auth block to local properties "
                   "file"):
            text, _ = auth_block_text(ctx, lp_name, lp_key, data_pw, LP_COMMENT, secondary,
                                      really)
        seed_from_array(ctx.slot(secondary), xor(lp_key, sd_data))
        while True:
            rn = read_padded_data(bp_stream, READ_MAX, 0, 0, ctx.slot(primary))
            if not rn["result"]:
                raise KiFail("read_padded_data(): actual data length too long!",
                             "create_ki_derived_data_set(): Failed reading <name> block from "
                             "base properties file")
            if rn["no_data"]:
                break
            rv = read_padded_data(bp_stream, READ_MAX, 0, 0, ctx.slot(primary))
            if not rv["result"]:
                raise KiFail("read_padded_data(): actual data length too long!",
                             "create_ki_derived_data_set(): Failed reading <value> block from "
                             "base properties file")
            if rv["no_data"]:
                raise KiFail("create_ki_derived_data_set(): Base properties file contains <name> "
                             "without <value>")
            with chain("create_ki_derived_data_set(): Failed writing <name> to local properties "
                       "file"):
                text += record_text(ctx, rn["data"], secondary, really)
            with chain("create_ki_derived_data_set(): Failed writing <value> to local "
                       "properties file"):
                text += record_text(ctx, rv["data"], secondary, really)
        write_file(lp_path, text)
    except KiFail as e:
        written.cleanup()
        e.derived_name = name
        raise
    return name, 0


def create_ki_data_files(ctx, master_dir, base_dir, make_derived, answers,
                         primary=PRIMARY, secondary=SECONDARY, really=REALLY):
    """Returns a dict: master_name, master_reused, derived_name, derived_reused."""
    out = {"derived_name": NOT_A_DS_NAME}
    with chain("create_ki_data_files(): Failed creating master data set"):
        pw, out["master_name"], out["master_reused"] = create_ki_master_data_set(
            ctx, master_dir, answers, primary, really)
    if make_derived:
        with chain("create_ki_data_files(): Failed creating derived data set"):
            out["derived_name"], out["derived_reused"] = create_ki_derived_data_set(
                ctx, master_dir, out["master_name"], pw, base_dir, answers, primary, secondary,
                really)
    return out


def write_sd_data_file(ctx, base_dir, data_pw, rec_pw, gen):
    """Returns (data-set name, self-destruct data, SD.txt bytes)."""
    if not MIN_PW <= len(data_pw) <= MAX_PW_BYTES:
        raise KiFail("write_sd_data_file():\n  Invalid data encryption password length %d.\n"
                     "  Valid password length range is [8, 510]" % len(data_pw))
    if not MIN_PW <= len(rec_pw) <= MAX_PW_BYTES:
        raise KiFail("write_sd_data_file():\n  Invalid self-destruct recovery password length "
                     "%d.\n  Valid password length range is [8, 510]" % len(rec_pw))
    chosen = None
    with chain("write_sd_data_file(): Failed getting data set list with attributes [derived]"):
        for el in get_ki_ds_list_w_attributes(ctx, base_dir, DERIVED, data_pw, gen):
            if el.flags & 0x30 == 0x30:
                chosen = el
                break
    if chosen is None:
        raise KiFail("write_sd_data_file(): No derived DS found for the specified data "
                     "encryption password")
    ok, sr_key, stream = validate_auth_file(ctx, join(base_dir, ds_file(b"SR", chosen.name)),
                                            rec_pw, gen)
    if not ok:
        raise KiFail("write_sd_data_file(): The specified self-destruct recovery password is "
                     "incorrect")
    ok, enc = stream.block(BLOCK_LEN)
    if not ok:
        raise KiFail("write_sd_data_file(): error reading encrypted self-destruct data block "
                     "from SDR file")
    if len(enc) != BLOCK_LEN:
        raise KiFail("write_sd_data_file(): \nEncrypted SD Data size is %d.  Expected %d"
                     % (len(enc), BLOCK_LEN))
    seed_from_array(ctx.slot(gen), sr_key)
    sd_data, _pad = crypt_array(ctx.slot(gen), "scrambled", 2, DECRYPT, enc, TransformKey(), 1,
                                0, None)
    sd_data = bytes(sd_data)
    text, _ = auth_block_text(ctx, SD_FILE, sd_data, data_pw, SD_COMMENT, gen, gen)
    write_file(join(base_dir, SD_FILE), text)
    return chosen.name, sd_data, text


def restore_sd_data_file(ctx, base_dir, answers, gen=PRIMARY):
    data_pw = ask_password(
        answers, "data",
        "restore_sd_data_file(): Failed getting Data Encryption password from user",
        "restore_sd_data_file(): No Data Encryption password was given (the input ended before "
        "a Data Encryption password line)",
        "restore_sd_data_file(): User aborted entry of Data Encryption password")
    rec_pw = ask_password(
        answers, "recovery",
        "restore_sd_data_file(): Failed getting KI Self-Destruct Recovery password from user",
        "restore_sd_data_file(): No KI Self-Destruct Recovery password was given (the input "
        "ended before a recovery password line)",
        "restore_sd_data_file(): User aborted entry of KI Self-Destruct Recovery password")
    with chain("restore_sd_data_file(): Failed creating self-destruct file from SDR file"):
        return write_sd_data_file(ctx, base_dir, data_pw, rec_pw, gen)


# ---------------------------------------------------------------- runtime

class Run:
    """What one ki_runtime_init reports."""

    def __init__(self):
        self.on = 0
        self.printed = b""
        self.sd_state = None
        self.activated = None
        self.sd_written = None
        self.sd_written_for = None
        self.nv = {}
        self.next_secondary = None


def on_off_line(on, mode):
    return (b"\n\nKey Indirection feature set to \"%s\"\n\n(Requested setting was \"%s\")\n\n"
            % (b"ON" if on else b"OFF", mode.encode()))


def ki_runtime_init(ctx, base_dir, passphrase, mode, primary=PRIMARY, secondary=SECONDARY):
    run = Run()
    if not MIN_PW <= len(passphrase) <= MAX_PW_BYTES:
        raise KiFail("ki_runtime_init():\n  Invalid data encryption password length %d.\n"
                     "  Valid password length range is [8, 510]" % len(passphrase))
    if mode == "Disabled":
        run.printed = on_off_line(0, mode)
        return run
    if not base_dir:
        raise KiFail("ki_runtime_init():\nKey indirection base directory may not be a null "
                     "string")
    if not os.path.isdir(base_dir):
        raise KiFail("ki_runtime_init(): Invalid key indirection base directory")
    sd_path = join(base_dir, SD_FILE)
    names_good = trans_good = False
    merged = None
    try:
        state = "not ready"
        run.sd_state = state
        if os.path.exists(sd_path):
            if validate_auth_file(ctx, sd_path, passphrase, primary)[0]:
                state = "ready"
        with chain("ki_runtime_init(): Failed getting data set list with attributes"):
            elements = get_ki_ds_list_w_attributes(ctx, base_dir, DERIVED, passphrase, primary)
        act = None
        want = 0x30 if state == "ready" else 0x70
        for el in elements:
            if el.flags & want == want:
                act = el
                break
        if act is not None:
            act.flags |= ACTIVATED
            run.activated = act.name
            if state == "not ready":
                state = "regenerate"
        run.sd_state = state
        if state == "regenerate":
            with chain("ki_runtime_init(): Failed generating self-destruct data file"):
                run.sd_written_for, _sd, run.sd_written = write_sd_data_file(
                    ctx, base_dir, passphrase, passphrase, primary)
            state = "ready"
        if act is not None and state == "ready":
            if not os.path.exists(sd_path):
                raise KiFail("ki_runtime_init(): Self-Destruct data file does not exist, but was "
                             "there earlier")
            ok, sd_data, _ = validate_auth_file(ctx, sd_path, passphrase, primary)
            if not ok:
                raise KiFail("ki_runtime_init(): Self-Destruct data file password does not "
                             "match, but it matched earlier")
            for el in elements:
                if not el.flags & COMPLETE:
                    continue
                active = el is act
                _ok, lp_base, stream = validate_auth_file(
                    ctx, join(base_dir, ds_file(b"LP", el.name)), passphrase, primary)
                if lp_base is None:
                    lp_base = bytes(BLOCK_LEN)  # a block of the wrong size: base left as it was
                seed_from_array(ctx.slot(secondary), xor(lp_base, sd_data))
                tampered = False
                while True:
                    rn = read_padded_data(stream, READ_MAX, 0, 1, ctx.slot(secondary))
                    if not rn["result"]:
                        raise KiFail("read_padded_data(): Failed trying to get data block from "
                                     "input file", "ki_runtime_init(): Failed reading <name> "
                                     "block from local properties file")
                    if rn["no_data"]:
                        break
                    rv = read_padded_data(stream, READ_MAX, 0, 1, ctx.slot(secondary))
                    if not rv["result"]:
                        raise KiFail("read_padded_data(): Failed trying to get data block from "
                                     "input file", "ki_runtime_init(): Failed reading <value> "
                                     "block from local properties file")
                    if rv["no_data"]:
                        raise KiFail("ki_runtime_init(): Local properties file contains <name> "
                                     "without <value>")
                    if rn["wrong_length"] or rv["wrong_length"]:
                        tampered = True
                    if active:
                        run.nv[cstr(rn["data"])] = cstr(rv["data"])
                if active and not tampered:
                    names_good = True
                ok, td_base, _ = validate_auth_file(
                    ctx, join(base_dir, ds_file(b"TD", el.name)), passphrase, primary)
                if active and ok:
                    merged = xor(td_base, sd_data)
                    trans_good = True
            run.next_secondary = ctx.slot(secondary).draw()
    except KiFail as e:
        e.run = run
        raise
    finally:
        if os.path.exists(sd_path):
            os.remove(sd_path)
    if names_good and trans_good:
        seed_from_array(ctx.slot(primary), merged)
        run.on = 1
        run.printed = on_off_line(1, mode)
        return run
    run.nv = {}
    run.printed = on_off_line(0, mode)
    if mode == "Required":
        e = KiFail("ki_runtime_init():\nKI setup was not successful, but Key Indirection is "
                   "required")
        e.run = run
        raise e
    return run


def ki_modify_password_bytes(ctx, data, gen=PRIMARY):
    slot = ctx.slot(gen)
    target = compute_new_pw_len(len(data), slot)
    ok, out, _fixed, printed = generate_ascii_password(bytes(data), target, slot, ctx.lists)
    if not ok:
        raise KiFail("generate_ascii_password(): Unable to generate a valid password",
                     "ki_modify_password_bytes():\nFailed trying to generate new password")
    return out


def replace_whole_string(nv, text, max_len):
    if len(text) > max_len:
        raise KiFail("replace_whole_string(): input string length %d may not be > max string "
                     "length %d" % (len(text), max_len))
    if not text or text not in nv:
        return text
    value = nv[text]
    if len(value) > max_len:
        raise KiFail("replace_whole_string(): replacement string length %d may not be > max "
                     "string length %d" % (len(value), max_len))
    return value


def is_special_entry(entry):
    return (len(entry) >= 3 and (0x41 <= entry[0] <= 0x5A or 0x61 <= entry[0] <= 0x7A)
            and entry[1:3] == b"::")


def ki_modify_keyfile_entries(ctx, entries, nv, gen=PRIMARY):
    out = []
    for entry in entries:
        entry = bytes(entry)
        if is_special_entry(entry) and entry[0] in b"Bb":
            with chain("ki_modify_keyfile_entries(): Failed substituting input and redirected "
                       "path [kf base dir]"):
                out.append(entry[:3] + replace_whole_string(nv, entry[3:], B_ENTRY_MAX))
        elif is_special_entry(entry):
            with chain("ki_modify_keyfile_entries(): Failed generating modified special keyfile "
                       "entry"):
                out.append(entry[:3] + ki_modify_password_bytes(ctx, entry[3:], gen))
        else:
            with chain("ki_modify_keyfile_entries(): Failed substituting input and redirected "
                       "path [normal]"):
                out.append(replace_whole_string(nv, entry, ENTRY_MAX))
    return out


def passphrase_from_typed(typed):
    """The passphrase stage's key entry: wide in, bytes out, password rules."""
    units = utf8_to_units(bytes(typed))
    if len(units) > MAX_PW_CHARS:
        raise KiFail("model: a passphrase line of more than 255 characters is not modelled")
    try:
        validate_password(units)
    except CryptFail as e:
        raise KiFail(str(e), "get_key_input(): Failed validating password")
    return units_to_bytes(units)


def key_indirection_run(ctx, base_dir, passphrase, mode, entries):
    """The key-indirection steps of one crypt_file run: returns a dict."""
    out = {"result": 1}
    try:
        run = ki_runtime_init(ctx, base_dir, passphrase, mode)
    except KiFail as e:
        out.update(result=0, error=e.messages, run=getattr(e, "run", None))
        return out
    out["run"] = run
    out["passphrase"] = passphrase
    out["entries"] = list(entries)
    if not run.on:
        return out
    try:
        out["passphrase"] = ki_modify_password_bytes(ctx, passphrase)
    except KiFail as e:
        e.add("process_wide_password(): Failed to generate new password using Key Indirection")
        out.update(result=0, error=e.messages, stage="password", passphrase=None, entries=None)
        return out
    try:
        out["entries"] = ki_modify_keyfile_entries(ctx, entries, run.nv)
    except KiFail as e:
        e.add("crypt_file(): Failed modifying keyfile entries using Key Indirection")
        out.update(result=0, error=e.messages, stage="entries", entries=None)
        return out
    out["next_primary"] = ctx.slot(PRIMARY).draw()
    return out


# ---------------------------------------------------------------- self-checks

def self_check():
    # File-name syntax of the catalogue.
    assert parse_ds_entry(b"BP_ABCDEFGHIJ.txt", MASTER) == (b"ABCDEFGHIJ", 0)
    assert parse_ds_entry(b"BP_ABCDEFGHIJ_0002.txt", MASTER) == (b"ABCDEFGHIJ_0002", 2)
    assert parse_ds_entry(b"BP_ABCDEFGHIJ_0010.txt", MASTER) == (b"ABCDEFGHIJ_0010", 10)
    for bad in (b"bp_ABCDEFGHIJ.txt", b"BP_ABCDEFGHI.txt", b"BP_ABCDEFGHIJ.TXT",
                b"BP_ABCDEFGHIJ_12.txt", b"BP-ABCDEFGHIJ.txt", b"BP_ABCDEFGH\tJ.txt",
                b"BP_ABCDEFGHIJ_0002.txt.bak", b"LP_ABCDEFGHIJ.txt"):
        assert parse_ds_entry(bad, MASTER) is None, bad
    assert parse_ds_entry(b"SR_A CDEFGHI~.txt", DERIVED) == (b"A CDEFGHI~", 0)
    assert parse_ds_entry(b"BP_ABCDEFGHIJ.txt", DERIVED) is None
    # Sequence numbers.
    with tempfile.TemporaryDirectory() as d:
        def touch(name):
            write_file(join(d, name), b"x")
        assert get_ki_ds_nxt_seq_no(d, MASTER, b"ABCDEFGHIJ") == 0
        touch(b"BP_ABCDEFGHIJ_0001.txt")
        assert get_ki_ds_nxt_seq_no(d, MASTER, b"ABCDEFGHIJ") == 0
        touch(b"BP_ABCDEFGHIJ.txt")
        assert get_ki_ds_nxt_seq_no(d, MASTER, b"ABCDEFGHIJ") == 2
        touch(b"BP_ABCDEFGHIJ_0003.txt")
        assert get_ki_ds_nxt_seq_no(d, MASTER, b"ABCDEFGHIJ") == 2
        touch(b"BP_ABCDEFGHIJ_0002.txt")
        assert get_ki_ds_nxt_seq_no(d, MASTER, b"ABCDEFGHIJ") == 4
        assert get_ki_ds_name(d, MASTER, b"ABCDEFGHIJ") == b"ABCDEFGHIJ_0004"
        assert get_ki_ds_nxt_seq_no(d, MASTER, b"ABCDEFGHIA") == 0
        assert get_ki_ds_nxt_seq_no(d, DERIVED, b"ABCDEFGHIJ") == 0
        for k in range(4, 256):
            touch(b"BP_ABCDEFGHIJ_%04d.txt" % k)
        # 256 names: the bare one and 0001 to 0255.  The next number is 256; 257 would need
        # 257 names of one base, which the listing refuses first.
        els = get_ki_ds_list(d, MASTER)
        assert [e.seq for e in els] == list(range(256)) and els[0].name == b"ABCDEFGHIJ"
        assert get_ki_ds_name(d, MASTER, b"ABCDEFGHIJ") == b"ABCDEFGHIJ_0256"
        touch(b"BP_ABCDEFGHIJ_0256.txt")
        try:
            get_ki_ds_name(d, MASTER, b"ABCDEFGHIJ")
            raise AssertionError("257 data sets accepted")
        except KiFail as e:
            assert e.messages[0] == "get_ki_ds_list(): Too many data sets in current directory"
    # One derived element from LP, TD and SR; with two of them it is not complete.
    with tempfile.TemporaryDirectory() as d:
        for p in (b"LP", b"TD"):
            write_file(join(d, ds_file(p, b"QWERTYUIOP")), b"x")
        els = get_ki_ds_list(d, DERIVED)
        assert len(els) == 1 and not check_ki_ds_complete(d, DERIVED, b"QWERTYUIOP")
        write_file(join(d, ds_file(b"SR", b"QWERTYUIOP")), b"x")
        assert check_ki_ds_complete(d, DERIVED, b"QWERTYUIOP")
    # init_rnd_gen_from_array reads the array cyclically.
    s = Slot()
    seed_from_array(s, bytes([1, 2, 3, 4, 5]))
    assert s.g.rsl[0] != 0 and s.state == 1


# ---------------------------------------------------------------- vectors

def hexs(b):
    return bytes(b).hex() if b else "-"


class Scenario:
    """A tree of directories under a temporary root, changed step by step."""

    def __init__(self, f, title, alphabet, timestamp):
        self.f = f
        self.root = tempfile.mkdtemp(prefix="ki_model_")
        self.alphabet = alphabet
        self.timestamp = timestamp
        self.snapshot = {}
        self.steps = 0
        self.dirs = []
        f.write("\n# ================================================================\n")
        f.write("Case = %s\n" % title)

    def field(self, name, value):
        if isinstance(value, (bytes, bytearray)):
            value = hexs(value)
        self.f.write("%s = %s\n" % (name, value))

    def text(self, name, value):
        """A message as text: backslash and line feed written as \\\\ and \\n."""
        self.field(name, value.replace("\\", "\\\\").replace("\n", "\\n"))

    def path(self, rel):
        return os.path.join(self.root, rel)

    def mkdir(self, rel):
        os.makedirs(self.path(rel), exist_ok=True)
        self.dirs.append(rel)
        self.f.write("\nStep = mkdir\n")
        self.field("Dir", rel)

    def files(self):
        out = {}
        for d in sorted(self.dirs):
            for name in sorted(os.listdir(os.fsencode(self.path(d)))):
                with open(os.path.join(os.fsencode(self.path(d)), name), "rb") as fh:
                    out[os.fsencode(d) + b"/" + name] = fh.read()
        return out

    def write_files(self):
        now = self.files()
        self.field("Files", len(now))
        for rel in sorted(now):
            data = now[rel]
            self.field("File", "%s %d %s" % (rel.decode(), len(data),
                                            hashlib.sha256(data).hexdigest()))
        for rel in sorted(now):
            if self.snapshot.get(rel) != now[rel] and len(now[rel]) <= SMALL_FILE:
                self.field("Bytes", "%s %s" % (rel.decode(), now[rel].hex()))
        for rel in sorted(self.snapshot):
            if rel not in now:
                self.field("Removed", rel.decode())
        self.snapshot = now

    def ctx(self):
        ctx = Ctx(self.alphabet, self.timestamp)
        ctx.root = self.root
        return ctx

    def put(self, rel, data, comment=None):
        self.f.write("\n")
        if comment:
            self.f.write("# %s\n" % comment)
        self.f.write("Step = put\n")
        write_file(self.path(rel), data)
        self.field("Path", rel)
        self.field("Data", data)
        self.snapshot[os.fsencode(rel)] = data

    def swap(self, rel, first, second, length, comment):
        """Exchanges two byte ranges of a file."""
        self.f.write("\n# %s\n" % comment)
        self.f.write("Step = swap\n")
        with open(self.path(rel), "rb") as fh:
            data = bytearray(fh.read())
        assert first + length <= second and second + length <= len(data)
        a, b = data[first:first + length], data[second:second + length]
        data[first:first + length], data[second:second + length] = b, a
        write_file(self.path(rel), bytes(data))
        self.field("Path", rel)
        self.field("First", first)
        self.field("Second", second)
        self.field("Length", length)
        self.write_files()

    def append(self, rel, data, comment):
        """Adds bytes at the end of a file."""
        self.f.write("\n# %s\n" % comment)
        self.f.write("Step = append\n")
        with open(self.path(rel), "ab") as fh:
            fh.write(data)
        self.field("Path", rel)
        self.field("Data", data)
        self.write_files()

    def cut(self, rel, length, comment):
        """Keeps the first `length` bytes of a file."""
        self.f.write("\n# %s\n" % comment)
        self.f.write("Step = cut\n")
        os.truncate(self.path(rel), length)
        self.field("Path", rel)
        self.field("Length", length)
        self.write_files()

    def copy(self, src_dir, dst_dir, name, comment=None):
        self.f.write("\n")
        if comment:
            self.f.write("# %s\n" % comment)
        self.f.write("Step = copy\n")
        self.field("From", src_dir)
        self.field("To", dst_dir)
        self.field("DataSet", name.decode())
        for p in FILES[DERIVED]:
            shutil.copyfile(join(self.path(src_dir), ds_file(p, name)),
                            join(self.path(dst_dir), ds_file(p, name)))
        self.write_files()

    def create(self, comment, master_dir, base_dir, make_derived, seeds, master, pairs=(),
               data=None, recovery=None, reading=None):
        ctx = self.ctx()
        for gen, seed in zip((PRIMARY, SECONDARY, REALLY), seeds):
            ctx.seed(gen, seed)
        answers = Answers(master, pairs, data, recovery)
        self.f.write("\n# %s\n" % comment)
        if reading:
            self.field("Reading", reading)
        self.field("Step", "create")
        self.field("MasterDir", master_dir)
        self.field("BaseDir", base_dir)
        self.field("MakeDerived", make_derived)
        for label, seed in zip(("SeedPrimary", "SeedSecondary", "SeedReally"), seeds):
            self.field(label, seed)
        res = None
        try:
            res = create_ki_data_files(ctx, self.path(master_dir), self.path(base_dir),
                                       make_derived, answers)
            err = None
        except KiFail as e:
            err = e
        self.field("Input", answers.stream())
        for which, label in (("master", "MasterPassword"), ("data", "DataPassword"),
                             ("recovery", "RecoveryPassword")):
            if which in answers.bytes:
                self.field(label, answers.bytes[which])
        self.field("Result", 0 if err else 1)
        if err:
            self.text("Error", err.messages[0])
            if getattr(err, "derived_name", None):
                self.field("DerivedName", err.derived_name.decode())
        else:
            self.field("MasterName", res["master_name"].decode())
            self.field("MasterReused", res["master_reused"])
            self.field("DerivedName", res["derived_name"].decode())
            if make_derived:
                self.field("DerivedReused", res["derived_reused"])
        self.field("NextPrimary", "%08x" % ctx.slot(PRIMARY).draw())
        self.field("NextSecondary", "%08x" % ctx.slot(SECONDARY).draw())
        self.field("NextReally", "%08x" % ctx.slot(REALLY).draw())
        self.write_files()
        return res

    def sdgen(self, comment, base_dir, seed, data, recovery):
        ctx = self.ctx()
        ctx.seed(PRIMARY, seed)
        answers = Answers(data=data, recovery=recovery)
        self.f.write("\n# %s\n" % comment)
        self.field("Step", "sdgen")
        self.field("BaseDir", base_dir)
        self.field("SeedPrimary", seed)
        try:
            name, _sd, _text = restore_sd_data_file(ctx, self.path(base_dir), answers)
            err = None
        except KiFail as e:
            err = e
        self.field("Input", answers.stream())
        if "data" in answers.bytes:
            self.field("DataPassword", answers.bytes["data"])
        if "recovery" in answers.bytes:
            self.field("RecoveryPassword", answers.bytes["recovery"])
        self.field("Result", 0 if err else 1)
        if err:
            self.text("Error", err.messages[0])
        else:
            self.field("DataSet", name.decode())
        self.field("NextPrimary", "%08x" % ctx.slot(PRIMARY).draw())
        self.write_files()

    def run(self, comment, base_dir, typed, mode, entries, reading=None):
        ctx = self.ctx()
        self.f.write("\n# %s\n" % comment)
        if reading:
            self.field("Reading", reading)
        self.field("Step", "run")
        self.field("BaseDir", base_dir)
        self.field("Mode", mode)
        self.field("Typed", typed)
        passphrase = passphrase_from_typed(typed)
        self.field("Passphrase", passphrase)
        self.field("Entries", len(entries))
        for k, e in enumerate(entries):
            self.field("Entry%d" % k, e)
        self.field("SdBefore", 1 if base_dir and os.path.exists(join(self.path(base_dir), SD_FILE))
                   else 0)
        out = key_indirection_run(ctx, self.path(base_dir) if base_dir else "", passphrase,
                                  mode, entries)
        run = out.get("run")
        self.field("Result", out["result"])
        if not out["result"]:
            self.text("Error", out["error"][0])
            if "stage" in out:
                self.field("FailedAt", out["stage"])
        if run is not None:
            self.field("Ki", "ON" if run.on else "OFF")
            self.field("Printed", run.printed)
            self.field("SdState", run.sd_state or "-")
            self.field("Activated", run.activated.decode() if run.activated else "-")
            if run.sd_written is not None:
                self.field("SdWrittenFor", run.sd_written_for.decode())
                self.field("SdWritten", "%d %s" % (len(run.sd_written),
                                                   hashlib.sha256(run.sd_written).hexdigest()))
            if run.next_secondary is not None:
                self.field("NextSecondary", "%08x" % run.next_secondary)
            if run.on:
                self.field("Pairs", len(run.nv))
        if out.get("passphrase") is not None:
            self.field("OutPassphrase", out["passphrase"])
            self.field("OutPassphraseLength", len(out["passphrase"]))
        if out.get("entries") is not None:
            for k, e in enumerate(out["entries"]):
                self.field("OutEntry%d" % k, e)
        if "next_primary" in out:
            self.field("NextPrimary", "%08x" % out["next_primary"])
        self.write_files()
        return out

    def close(self):
        shutil.rmtree(self.root)


def derived_base_name(seed, alphabet):
    """The base name a derived set gets when the really-random slot, seeded from
    `seed`, gives nothing before the name (the master set is found, not made)."""
    slot = Slot()
    init_rnd_gen_from_string(slot, seed, 4096)
    return remap_bytes_confusingly(bytes(random_bytes(slot, NAME_RANDOM_BYTES, False)),
                                   alphabet, NAME_LEN)[0]


def ordered_seeds(prefix, count, alphabet):
    """`count` seed texts whose derived base names sort in the order given."""
    seeds, names, tag = [], [], 0
    while len(seeds) < count:
        seed = b"%s %d" % (prefix, tag)
        name = derived_base_name(seed, alphabet)
        if not names or name > names[-1]:
            seeds.append(seed)
            names.append(name)
        tag += 1
    return seeds


def seeds3(tag):
    return (b"%s primary" % tag, b"%s secondary" % tag, b"%s really" % tag)


ENTRIES_B = [b"kf_a.dat", b"kf_b.dat", b"KFDIR", b"B::KFDIR", b"b::KFDIR", b"B::kf_a.dat",
             b"X::abc", b"z::", b"B::", b"B::unknown", b"unknown.dat", b"kf_a.dat ", b"long",
             "\u00dcn\u00efc\u00f6d\u00e9".encode(), b"\xdcn\xefc\xf6d\xe9", b"1::x", b"::kf_a.dat",
             b"X:kf_a.dat", b"tab\tname"]

LONG_VALUE = b"L" * PADDED


def case_master_only(f, alphabet, timestamp):
    s = Scenario(f, "master only", alphabet, timestamp)
    s.mkdir("master")
    s.mkdir("base")
    res = s.create("a master data set alone: one base properties file", "master", "base", 0,
                   seeds3(b"A1"), b"Master-Pass-A1", [(b"kf_a.dat", b"/keys/real_a.dat")])
    s.create("the same master password again: the set is found, nothing is asked, drawn or "
             "written", "master", "base", 0, seeds3(b"A2"), b"Master-Pass-A1")
    s.create("no pair entered: the call fails and leaves no file", "master", "base", 0,
             seeds3(b"A3"), b"Master-Pass-A3", [])
    s.create("an empty value ends the pairs: that name is dropped, the pair before it stays",
             "master", "base", 0, seeds3(b"A4"), b"Master-Pass-A4",
             [(b"n1", b"v1"), (b"n2", b"")])
    s.run("no derived set: key indirection stays off", "base", b"Master-Pass-A1", "Enabled",
          [b"kf_a.dat"])
    s.create("a derived set whose recovery password breaks the password rules: the call fails "
             "after the name was drawn and hands the name back; no file is written",
             "master", "base", 1, seeds3(b"A5"), b"Master-Pass-A1", [], b"Data-Pass-A5",
             b"short")
    s.run("the same, required: the run fails", "base", b"Master-Pass-A1", "Required",
          [b"kf_a.dat"])
    s.run("disabled", "base", b"Master-Pass-A1", "Disabled", [b"kf_a.dat"])
    s.run("no base directory", "", b"Master-Pass-A1", "Enabled", [b"kf_a.dat"])
    s.run("a base directory that is not a directory",
          "master/BP_%s.txt" % res["master_name"].decode(), b"Master-Pass-A1", "Enabled",
          [b"kf_a.dat"])
    s.run("no base directory, disabled: nothing is looked at", "", b"Master-Pass-A1",
          "Disabled", [b"kf_a.dat"])
    s.close()


def case_master_and_derived(f, alphabet, timestamp):
    s = Scenario(f, "master and a homogenious derived set", alphabet, timestamp)
    s.mkdir("master")
    s.mkdir("base")
    pairs = [(b"KFDIR", b"/keys/dir"), (b"kf_b.dat", b"kf_a.dat"),
             (b"kf_a.dat", b"/keys/real_a2.dat"),
             (b"long", LONG_VALUE), ("\u00dcn\u00efc\u00f6d\u00e9".encode(), "v\u00e4rde".encode()),
             (b"tab\tname", b"v w")]
    s.create("master and derived set in one call; the recovery password is the data password",
             "master", "base", 1, seeds3(b"B1"), b"Master-Pass-B1", pairs, b"Data-Pass-B1",
             b"Data-Pass-B1",
             reading="a 4091-byte value gets printable padding of 0 bytes, which still "
                     "shuffles the list (93 really-random numbers)")
    s.run("no SD.txt: the homogenious set writes it from its recovery file, uses it and removes "
          "it.  A name typed with characters beyond ASCII is stored as the bytes typed, as keyfile "
          "entries are read: the entry in UTF-8 is replaced, the entry in Latin-1 stays",
          "base", b"Data-Pass-B1", "Enabled", ENTRIES_B)
    s.run("the next run does the same and gives the same", "base", b"Data-Pass-B1", "Required",
          ENTRIES_B)
    s.run("a B:: entry whose value is longer than 4088 characters", "base", b"Data-Pass-B1",
          "Enabled", [b"kf_a.dat", b"B::long"])
    s.run("a special entry with 255 characters after its prefix keeps that length",
          "base", b"Data-Pass-B1", "Enabled", [b"Q::" + b"q" * 255, b"kf_a.dat"])
    s.run("a special entry with 256 characters after its prefix cannot be generated",
          "base", b"Data-Pass-B1", "Enabled", [b"Q::" + b"q" * 256])
    s.run("no entries", "base", b"Data-Pass-B1", "Enabled", [])
    s.run("wrong passphrase: off", "base", b"Data-Pass-B2", "Enabled", ENTRIES_B[:3])
    s.run("wrong passphrase, required: the run fails", "base", b"Data-Pass-B2", "Required",
          ENTRIES_B[:3])
    s.run("the master password opens no derived set", "base", b"Master-Pass-B1", "Enabled",
          ENTRIES_B[:3])
    s.run("disabled", "base", b"Data-Pass-B1", "Disabled", ENTRIES_B[:3])
    s.close()


def case_self_destruct(f, alphabet, timestamp):
    s = Scenario(f, "self-destruct file present and absent", alphabet, timestamp)
    s.mkdir("master")
    s.mkdir("base")
    pairs = [(b"kf_c.dat", b"/keys/real_c.dat"), (b"CDIR", b"/keys/c")]
    entries = [b"kf_c.dat", b"B::CDIR", b"K::kf_c.dat", b"kf_x.dat"]
    s.create("a derived set whose recovery password differs: consistent, not homogenious",
             "master", "base", 1, seeds3(b"C1"), b"Master-Pass-C1", pairs, b"Data-Pass-C1",
             b"Recover-Pass-C1")
    s.run("no SD.txt and no homogenious set: off", "base", b"Data-Pass-C1", "Enabled", entries)
    s.sdgen("wrong recovery password: nothing written", "base", b"C sd 1", b"Data-Pass-C1",
            b"Recover-Pass-CX")
    s.sdgen("a data password that opens no set: nothing written", "base", b"C sd 2",
            b"Data-Pass-CX", b"Recover-Pass-C1")
    s.sdgen("SD.txt from the recovery file", "base", b"C sd 3", b"Data-Pass-C1",
            b"Recover-Pass-C1")
    s.run("disabled: SD.txt stays", "base", b"Data-Pass-C1", "Disabled", entries)
    s.run("SD.txt present: on, and SD.txt is removed", "base", b"Data-Pass-C1", "Enabled",
          entries)
    s.run("SD.txt consumed: off", "base", b"Data-Pass-C1", "Enabled", entries)
    s.sdgen("SD.txt again", "base", b"C sd 4", b"Data-Pass-C1", b"Recover-Pass-C1")
    s.run("a wrong passphrase destroys SD.txt too", "base", b"Data-Pass-CX", "Enabled", entries)
    s.run("so the right one finds none: off", "base", b"Data-Pass-C1", "Enabled", entries)
    s.sdgen("SD.txt again", "base", b"C sd 5", b"Data-Pass-C1", b"Recover-Pass-C1")
    s.run("required, SD.txt present: on", "base", b"Data-Pass-C1", "Required", entries)
    s.create("the same master and data passwords again: both sets are found; the recovery "
             "password shows the derived set holds this master's pairs; nothing written",
             "master", "base", 1, seeds3(b"C2"), b"Master-Pass-C1", [], b"Data-Pass-C1",
             b"Recover-Pass-C1")
    res = s.create("a second derived set from the same master, another data password, "
                   "homogenious",
                   "master", "base", 1, seeds3(b"C3"), b"Master-Pass-C1", [], b"Data-Pass-C2",
                   b"Data-Pass-C2")
    s.sdgen("SD.txt for the first set", "base", b"C sd 6", b"Data-Pass-C1", b"Recover-Pass-C1")
    s.run("the second set's passphrase: SD.txt does not open, the second set rewrites it and "
          "removes it", "base", b"Data-Pass-C2", "Enabled", entries)
    s.run("the first set's SD.txt is gone: off", "base", b"Data-Pass-C1", "Enabled", entries)
    lp = "base/LP_%s.txt" % res["derived_name"].decode()
    start = len(data_file_header(lp[5:].encode(), LP_COMMENT)) + 2 * len(text_data_block(
        bytes(BLOCK_LEN)))
    rec = len(text_data_block(bytes(READ_MAX)))
    s.swap(lp, start, start + rec, rec, "the first name and value records of the second set's "
           "local properties file exchanged")
    s.run("its files still open, but two records read with impossible lengths: off", "base",
          b"Data-Pass-C2", "Enabled", entries)
    s.run("the same, required", "base", b"Data-Pass-C2", "Required", entries)
    s.close()


def case_two_sets(f, alphabet, timestamp):
    s = Scenario(f, "several derived sets that one passphrase opens", alphabet, timestamp)
    for d in ("master", "base", "base2", "other1", "other2", "other3"):
        s.mkdir(d)
    v_seed, w_seed, x_seed = ordered_seeds(b"D order", 3, alphabet)
    s.create("master set one", "master", "base", 0, seeds3(b"D1"), b"Master-Pass-D1",
             [(b"kf.dat", b"/from/master/one"), (b"DIR", b"/dir/one")])
    s.create("master set two", "master", "base", 0, seeds3(b"D2"), b"Master-Pass-D2",
             [(b"kf.dat", b"/from/master/two"), (b"DIR", b"/dir/two")])
    entries = [b"kf.dat", b"B::DIR", b"S::secret"]
    s.create("set W from master one (its name sorts before X's)", "master", "other1", 1,
             (b"D W primary", b"D W secondary", w_seed), b"Master-Pass-D1", [],
             b"Data-Pass-D0", b"Data-Pass-D0")
    w = sorted(n for n in s.snapshot if n.startswith(b"other1/LP_"))[0][10:-4]
    s.create("set X from master two, the same data password", "master", "other2", 1,
             (b"D X primary", b"D X secondary", x_seed), b"Master-Pass-D2", [],
             b"Data-Pass-D0", b"Data-Pass-D0")
    x = sorted(n for n in s.snapshot if n.startswith(b"other2/LP_"))[0][10:-4]
    s.create("set V from master two, the same data password, another recovery password (its "
             "name sorts first)", "master", "other3", 1,
             (b"D V primary", b"D V secondary", v_seed), b"Master-Pass-D2", [],
             b"Data-Pass-D0", b"Recover-Pass-D0")
    v = sorted(n for n in s.snapshot if n.startswith(b"other3/LP_"))[0][10:-4]
    assert v < w < x
    s.copy("other2", "base", x)
    s.copy("other1", "base", w)
    s.run("W and X, both homogenious: the first in name order (W) is taken", "base",
          b"Data-Pass-D0", "Enabled", entries)
    s.copy("other3", "base", v)
    s.run("V, W and X without SD.txt: W would be activated, but SD.txt is written for V, whose "
          "recovery password is another: the run fails", "base", b"Data-Pass-D0", "Enabled",
          entries)
    s.sdgen("SD.txt for V", "base", b"D sd 1", b"Data-Pass-D0", b"Recover-Pass-D0")
    s.run("SD.txt present: the first complete and consistent set (V) is taken", "base",
          b"Data-Pass-D0", "Enabled", entries)
    s.copy("other2", "base2", x)
    s.sdgen("SD.txt for X alone", "base2", b"D sd 2", b"Data-Pass-D0", b"Data-Pass-D0")
    s.copy("other1", "base2", w, "W joins X after X's SD.txt was written")
    s.run("SD.txt opens, W is taken, but SD.txt holds X's data: W's records read with wrong "
          "lengths, so key indirection stays off", "base2", b"Data-Pass-D0", "Enabled", entries)
    s.run("the next run writes SD.txt for W and takes W", "base2", b"Data-Pass-D0", "Enabled",
          entries)
    s.close()


def case_names(f, alphabet, timestamp):
    s = Scenario(f, "data-set names already taken", alphabet, timestamp)
    s.mkdir("master")
    s.mkdir("base")
    seed = b"E name seed"
    base = derived_base_name(seed, alphabet)
    s.create("master set", "master", "base", 0, seeds3(b"E1"), b"Master-Pass-E1",
             [(b"kf_e.dat", b"/keys/e")])
    s.put("base/LP_%s.txt" % base.decode(), b"not a data set\n",
          "a stray file carries the base name the next derived set draws")
    s.create("the derived set takes the base name with _0001", "master", "base", 1,
             (b"E2 primary", b"E2 secondary", seed), b"Master-Pass-E1", [], b"Data-Pass-E1",
             b"Data-Pass-E1")
    s.put("base/TD_%s_0002.txt" % base.decode(), b"not a data set either\n",
          "another stray file, numbered 0002")
    s.create("the same base name again: _0003, the first number after the run 0, 1, 2",
             "master", "base", 1, (b"E3 primary", b"E3 secondary", seed), b"Master-Pass-E1",
             [], b"Data-Pass-E2", b"Data-Pass-E2")
    s.run("the incomplete sets are listed but never read", "base", b"Data-Pass-E2", "Enabled",
          [b"kf_e.dat"])
    s.run("the other set", "base", b"Data-Pass-E1", "Enabled", [b"kf_e.dat"])
    s.close()


def case_name_twice(f, alphabet, timestamp):
    s = Scenario(f, "a name given twice", alphabet, timestamp)
    s.mkdir("master")
    s.mkdir("base")
    s.create("a name given again after other pairs: the call fails when the name is read, "
             "before its value, and leaves no file", "master", "base", 1, seeds3(b"G1"),
             b"Master-Pass-G1",
             [(b"kf_g.dat", b"/keys/g1"), (b"GDIR", b"/keys/g"), (b"kf_g.dat", b"/keys/g2")],
             b"Data-Pass-G1", b"Data-Pass-G1")
    s.run("nothing to take: key indirection stays off", "base", b"Data-Pass-G1", "Enabled",
          [b"kf_g.dat"])
    s.close()


def case_another_masters_set(f, alphabet, timestamp):
    s = Scenario(f, "a data password that opens another master's derived set", alphabet,
                 timestamp)
    for d in ("master", "base", "base2"):
        s.mkdir(d)
    s.create("master set one", "master", "base", 0, seeds3(b"H1"), b"Master-Pass-H1",
             [(b"kf_h.dat", b"/keys/one"), (b"HDIR", b"/dir/one")])
    s.create("master set two", "master", "base", 0, seeds3(b"H2"), b"Master-Pass-H2",
             [(b"kf_h.dat", b"/keys/two"), (b"HDIR", b"/dir/two")])
    s.create("set X from master one, a recovery password of its own", "master", "base", 1,
             seeds3(b"H3"), b"Master-Pass-H1", [], b"Data-Pass-H1", b"Recover-Pass-H1")
    s.create("master two with X's data password, the input ending before the recovery "
             "password: refused, nothing written", "master", "base", 1, seeds3(b"H4"),
             b"Master-Pass-H2", [], b"Data-Pass-H1")
    s.create("the same with an empty recovery entry: refused, nothing written", "master", "base",
             1, seeds3(b"H5"), b"Master-Pass-H2", [], b"Data-Pass-H1", b"")
    s.create("the same with a recovery password that does not open X: refused", "master",
             "base", 1, seeds3(b"H6"), b"Master-Pass-H2", [], b"Data-Pass-H1",
             b"Recover-Pass-HX")
    s.create("the same with X's recovery password: X holds master one's pairs, refused",
             "master", "base", 1, seeds3(b"H7"), b"Master-Pass-H2", [], b"Data-Pass-H1",
             b"Recover-Pass-H1")
    s.create("master one with X's passwords: X is used again, nothing written", "master", "base",
             1, seeds3(b"H8"), b"Master-Pass-H1", [], b"Data-Pass-H1", b"Recover-Pass-H1")
    s.sdgen("SD.txt for X", "base", b"H sd 1", b"Data-Pass-H1", b"Recover-Pass-H1")
    s.create("master one, SD.txt in place: X is used again without the recovery password",
             "master", "base", 1, seeds3(b"H9"), b"Master-Pass-H1", [], b"Data-Pass-H1")
    s.create("master two, SD.txt in place: its data do not match, the recovery password is "
             "asked for, the input ends: refused", "master", "base", 1, seeds3(b"HA"),
             b"Master-Pass-H2", [], b"Data-Pass-H1")
    s.create("set Y from master one in its own directory, homogenious", "master", "base2", 1,
             seeds3(b"HB"), b"Master-Pass-H1", [], b"Data-Pass-H2", b"Data-Pass-H2")
    s.create("master two with Y's data password: refused without asking for the recovery "
             "password", "master", "base2", 1, seeds3(b"HC"), b"Master-Pass-H2", [],
             b"Data-Pass-H2")
    s.create("master one with Y's data password: Y is used again", "master", "base2", 1,
             seeds3(b"HD"), b"Master-Pass-H1", [], b"Data-Pass-H2")
    s.close()


def case_damaged_set(f, alphabet, timestamp):
    s = Scenario(f, "a damaged set beside the one a passphrase opens", alphabet, timestamp)
    for d in ("master", "base", "other"):
        s.mkdir(d)
    s.create("set A, a recovery password of its own", "master", "base", 1, seeds3(b"J1"),
             b"Master-Pass-J1", [(b"kf_j.dat", b"/keys/a")], b"Data-Pass-J1", b"Recover-Pass-J1")
    s.create("set B from another master, made elsewhere", "master", "other", 1, seeds3(b"J2"),
             b"Master-Pass-J2", [(b"kf_j.dat", b"/keys/b")], b"Data-Pass-J2", b"Data-Pass-J2")
    b = sorted(n for n in s.snapshot if n.startswith(b"other/LP_"))[0][9:-4]
    s.copy("other", "base", b, "B copied beside A")
    td = "base/TD_%s.txt" % b.decode()
    with open(s.path(td), "rb") as fh:
        whole = fh.read()
    s.append(td, b"extra\n", "a line appended to B's transformations data file")
    s.sdgen("SD.txt for A: B is skipped", "base", b"J sd 1", b"Data-Pass-J1", b"Recover-Pass-J1")
    s.run("A's passphrase: on, B skipped", "base", b"Data-Pass-J1", "Enabled", [b"kf_j.dat"])
    s.sdgen("B's passwords: its auth blocks show the password opens it, so the damage fails the "
            "call", "base", b"J sd 2", b"Data-Pass-J2", b"Data-Pass-J2")
    s.run("B's passphrase: the same", "base", b"Data-Pass-J2", "Enabled", [b"kf_j.dat"])
    s.cut(td, whole.index(b"\n", 1000) + 1,
          "B's transformations data file cut short (at a line end) within its auth block")
    s.sdgen("B's passwords: no set opens", "base", b"J sd 3", b"Data-Pass-J2", b"Data-Pass-J2")
    s.create("A's master and passwords: A is found again, B skipped", "master", "base", 1,
             seeds3(b"J3"), b"Master-Pass-J1", [], b"Data-Pass-J1", b"Recover-Pass-J1")
    s.close()


def case_passphrase_bytes(f, alphabet, timestamp):
    s = Scenario(f, "passphrase bytes", alphabet, timestamp)
    s.mkdir("master")
    s.mkdir("base")
    euro = "\u20ac".encode()
    s.create("Latin-1 master password (one byte a character), data password with a euro sign "
             "(two bytes a character, zero bytes among them)", "master", "base", 1,
             seeds3(b"F1"), "M\u00e4ster-Pass-F1".encode(), [(b"kf_f.dat", b"/keys/f")],
             "D\u00e4t\u00e4-" .encode() + euro + b"-Pass-F1",
             "D\u00e4t\u00e4-".encode() + euro + b"-Pass-F1")
    s.run("passphrase with zero bytes", "base", "D\u00e4t\u00e4-".encode() + euro + b"-Pass-F1",
          "Enabled", [b"kf_f.dat", b"A::"])
    pw254 = b"Aa1" + euro + b"x" * 123
    pw256 = b"Aa1" + euro + b"x" * 124
    pw255 = b"Aa1" + b"y" * 252
    for tag, pw in ((b"F2", pw254), (b"F3", pw256), (b"F4", pw255)):
        s.create("another derived set, data password of %d bytes" % len(passphrase_from_typed(pw)),
                 "master", "base", 1, seeds3(tag), "M\u00e4ster-Pass-F1".encode(), [], pw, pw)
    s.run("254 bytes: the generated passphrase is 254 to 255 characters long", "base", pw254,
          "Enabled", [b"kf_f.dat"])
    s.run("256 bytes: key indirection turns on, but no passphrase can be generated", "base",
          pw256, "Enabled", [b"kf_f.dat"])
    s.run("255 bytes: the length stays, no number is drawn for it", "base", pw255, "Enabled",
          [b"kf_f.dat"])
    s.close()


CASES = [case_master_only, case_master_and_derived, case_self_destruct, case_two_sets,
         case_names, case_passphrase_bytes, case_name_twice, case_another_masters_set,
         case_damaged_set]

VEC_HEADER = """\
# Made by ki_dataset_model.py; do not edit.
# Each Case runs its Steps in order in one fresh, empty working directory; every
# path is relative to it.  Byte strings are in hex ("-" for none).
# Alphabet: the data-set name alphabet the vectors use; Timestamp: the text of
# every data-file header's time stamp.
# Steps:
#   mkdir: Dir is created.
#   put: the file Path is written with Data.
#   copy: the LP, TD and SR files of DataSet are copied from From to To.
#   swap: the Length bytes at offset First and those at offset Second of the
#     file Path are exchanged.
#   append: Data is added at the end of the file Path.
#   cut: the file Path is cut to its first Length bytes.
#   create: create_ki_data_files (MasterDir, BaseDir, MakeDerived) with the
#     primary slot 1, the secondary slot 2 and the really-random slot 3, each
#     seeded first with init_rnd_gen_from_string over SeedPrimary,
#     SeedSecondary and SeedReally (4096-byte checksum stream), so the
#     really-random seeding leaves slot 3 alone.  Input = the non-interactive
#     input stream the prompts read (each entry given twice, an empty line
#     ends the pairs).  MasterPassword, DataPassword, RecoveryPassword = the
#     password bytes the prompts hand back.
#   sdgen: restore_sd_data_file (BaseDir) with slot 1 seeded over SeedPrimary.
#   run: the key-indirection steps of one crypt_file run, KeyIndirectionMode
#     Mode and KeyIndirectionBaseDirectory BaseDir: the passphrase line Typed
#     (UTF-8) gives the bytes Passphrase; ki_runtime_init (slots 1, 2, 3);
#     when Ki is ON, ki_modify_password_bytes (slot 1) gives OutPassphrase and
#     ki_modify_keyfile_entries (slot 1) rewrites Entry<k> into OutEntry<k>.
#     The slots hold nothing before the run.  SdBefore: SD.txt existed.
#     SdState: ready, not ready or regenerate (ki_runtime_init's self-destruct
#     state); Activated: the data set taken; SdWrittenFor / SdWritten: the set
#     whose recovery file gave the SD.txt the runtime wrote (and removed
#     again), and that file's size and SHA-256;
#     Pairs: distinct names in the name-to-value table; Printed: the ON / OFF
#     text.  With Ki OFF the passphrase and the entries stay as they are.
#     FailedAt: the step that failed after ki_runtime_init succeeded
#     (password, entries).
#   Result 1 / 0: the step's routine succeeded / failed; Error: the failure's
#     first message in the model's chain (the routine that decided), as text
#     with a line feed written as \\n.
#   NextPrimary, NextSecondary, NextReally: the number the slot gives next
#     after the step (a run: slot 2 right after ki_runtime_init, slot 1 after
#     the entries were rewritten, before ki_runtime_cleanup).
#   Files / File: after the step, every file of the case: path, size, SHA-256;
#     Bytes: path and bytes of each file up to %d bytes that the step created
#     or changed; Removed: a file the step removed.
#   Reading: the vector pins one reading of an open point.
""" % SMALL_FILE


def write_vectors(path, alphabet, timestamp):
    with open(path, "w") as f:
        f.write(VEC_HEADER)
        if not ALPHABET_RECORDED:
            f.write("# The name alphabet's order is not recorded yet: every data-set name, and so\n"
                    "# every file name and header of these vectors, changes with it.\n")
        f.write("\nAlphabet = %s\n" % alphabet.decode())
        f.write("Timestamp = %s\n" % timestamp.decode())
        for case in CASES:
            case(f, alphabet, timestamp)


# ---------------------------------------------------------------- command line

def arg_bytes(text):
    return os.fsencode(text) if text is not None else None


def print_fail(e):
    for m in e.messages:
        print(m, file=sys.stderr)
    return 1


def cmd_create(a):
    ctx = Ctx(arg_bytes(a.alphabet), arg_bytes(a.timestamp))
    ctx.seed(PRIMARY, arg_bytes(a.seed_primary))
    ctx.seed(SECONDARY, arg_bytes(a.seed_secondary))
    ctx.seed(REALLY, arg_bytes(a.seed_really))
    pairs = [(arg_bytes(n), arg_bytes(v)) for n, v in (a.pair or [])]
    answers = Answers(arg_bytes(a.master_password), pairs, arg_bytes(a.data_password),
                      arg_bytes(a.recovery_password))
    try:
        res = create_ki_data_files(ctx, a.master_dir, a.base_dir, 0 if a.no_derived else 1,
                                   answers)
    except KiFail as e:
        return print_fail(e)
    print("master=%s%s" % (res["master_name"].decode(), " (found)" if res["master_reused"] else ""))
    print("derived=%s%s" % (res["derived_name"].decode(),
                            " (found)" if res.get("derived_reused") else ""))
    print("input=%s" % hexs(answers.stream()))
    return 0


def cmd_sdgen(a):
    ctx = Ctx(timestamp=arg_bytes(a.timestamp))
    ctx.seed(PRIMARY, arg_bytes(a.seed_primary))
    answers = Answers(data=arg_bytes(a.data_password), recovery=arg_bytes(a.recovery_password))
    try:
        name, _sd, text = restore_sd_data_file(ctx, a.base_dir, answers)
    except KiFail as e:
        return print_fail(e)
    print("dataset=%s" % name.decode())
    print("sd_sha256=%s" % hashlib.sha256(text).hexdigest())
    return 0


def cmd_run(a):
    ctx = Ctx(timestamp=arg_bytes(a.timestamp))
    try:
        passphrase = passphrase_from_typed(arg_bytes(a.passphrase))
    except KiFail as e:
        return print_fail(e)
    entries = [arg_bytes(e) for e in (a.entry or [])]
    out = key_indirection_run(ctx, a.base_dir, passphrase, a.mode, entries)
    run = out.get("run")
    if run is not None:
        print("ki=%s" % ("ON" if run.on else "OFF"))
        print("sd_state=%s" % (run.sd_state or "-"))
        print("activated=%s" % (run.activated.decode() if run.activated else "-"))
        if run.sd_written is not None:
            print("sd_written_for=%s" % run.sd_written_for.decode())
    if not out["result"]:
        return print_fail(KiFail(*out["error"]))
    print("passphrase=%s" % hexs(out["passphrase"]))
    for k, e in enumerate(out["entries"]):
        print("entry%d=%s" % (k, hexs(e)))
    return 0


def main(argv):
    if not argv:
        self_check()
        start = time.time()
        write_vectors(os.path.join(HERE, "ki_dataset_model.vec"), DEFAULT_ALPHABET,
                      DEFAULT_TIMESTAMP)
        print("ki_dataset_model.vec written in %.1f s" % (time.time() - start))
        return 0
    p = argparse.ArgumentParser(prog="ki_dataset_model.py")
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("create")
    c.add_argument("--master-dir", required=True)
    c.add_argument("--base-dir", required=True)
    c.add_argument("--master-password", required=True)
    c.add_argument("--pair", nargs=2, action="append", metavar=("NAME", "VALUE"))
    c.add_argument("--data-password")
    c.add_argument("--recovery-password")
    c.add_argument("--no-derived", action="store_true")
    c.add_argument("--seed-primary", default="primary")
    c.add_argument("--seed-secondary", default="secondary")
    c.add_argument("--seed-really", required=True)
    c.add_argument("--timestamp", default=DEFAULT_TIMESTAMP.decode())
    c.add_argument("--alphabet", default=DEFAULT_ALPHABET.decode())
    g = sub.add_parser("sdgen")
    g.add_argument("--base-dir", required=True)
    g.add_argument("--data-password", required=True)
    g.add_argument("--recovery-password", required=True)
    g.add_argument("--seed-primary", default="primary")
    g.add_argument("--timestamp", default=DEFAULT_TIMESTAMP.decode())
    r = sub.add_parser("run")
    r.add_argument("--base-dir", required=True)
    r.add_argument("--passphrase", required=True)
    r.add_argument("--mode", default="Enabled", choices=("Enabled", "Required", "Disabled"))
    r.add_argument("--entry", action="append")
    r.add_argument("--timestamp", default=DEFAULT_TIMESTAMP.decode())
    a = p.parse_args(argv)
    return {"create": cmd_create, "sdgen": cmd_sdgen, "run": cmd_run}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
