"""Runs a program that is given typed secrets, stops it once it is busy with
its output file, and looks for the secrets anywhere in its memory.

Usage:
  typed_secrets_in_memory.py --dir DIR [--tty] [--min-bytes N]
                             --line TEXT ... [--secret TEXT ...] -- PROGRAM ARGS...

Every --line is one line of input: piped on standard input (a line feed after
each), or with --tty typed at the program's terminal, each at the prompt that
asks for it. Every line is looked for in the stopped program's memory, and so
is every --secret (give the unique part of each line, so that a line partly
overwritten is still found), as bytes and as UTF-16LE. The program is stopped
once the files in DIR (its output directory) hold at least N bytes. What the
program showed is left in console.txt in the working directory.

Exit status: 0 when no secret was found, 1 when one was or the run went wrong,
77 when the memory of the program cannot be read here (no ptrace permission).
"""

import argparse
import ctypes
import os
import pty
import select
import signal
import subprocess
import sys
import time

SKIP = 77
PR_SET_PDEATHSIG = 1
# The prompts of a terminal run: one input line answers each.
PROMPTS = (b"Enter Passphrase: ", b"Enter Keyfile Name: ")
DEADLINE = 600


def die_with_parent(sig=signal.SIGKILL):
    # A test killed from outside takes the driver and the stopped program with it.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, sig)


def output_bytes(directory):
    total = 0
    for name in os.listdir(directory):
        try:
            total += os.stat(os.path.join(directory, name)).st_size
        except FileNotFoundError:
            pass
    return total


# A readable mapping larger than this is an address-space reservation (the
# shadow memory of a sanitizer build spans terabytes), not memory the program
# keeps data in; reading it page by page would take hours.
RESERVATION = 64 << 30


def readable_ranges(pid):
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else "[anonymous]"
            if fields[1][0] == "r" and name != "[vvar]" and end - start <= RESERVATION:
                yield start, end, name


def find_secrets(pid, secrets):
    """Returns (secret, mapping, address) for every copy found."""
    patterns = []
    for s in secrets:
        raw = s.encode()
        patterns.append((s, raw))
        patterns.append((s + " (UTF-16)", s.encode("utf-16-le")))
    longest = max(len(p) for _, p in patterns)
    piece = 16 << 20
    found = []
    with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for start, end, name in readable_ranges(pid):
            at = start
            tail = b""
            while at < end:
                want = min(piece, end - at)
                try:
                    mem.seek(at)
                    data = mem.read(want)
                except OSError:
                    break
                if not data:
                    break
                block = tail + data
                base = at - len(tail)
                for label, pattern in patterns:
                    i = block.find(pattern)
                    while i >= 0:
                        found.append((label, name, base + i))
                        i = block.find(pattern, i + 1)
                tail = block[-(longest - 1):] if longest > 1 else b""
                at += len(data)
    return found


class Run:
    def __init__(self, argv, lines, tty):
        self.lines = list(lines)
        self.tty = tty
        self.seen = b""
        self.fd = None
        self.proc = None
        if tty:
            pid, fd = pty.fork()
            if pid == 0:
                try:
                    die_with_parent()
                    os.execv(argv[0], argv)
                finally:
                    os._exit(127)
            self.pid, self.fd = pid, fd
        else:
            self.log = open("console.txt", "wb")
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=self.log,
                                         stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
            self.pid = self.proc.pid
            self.proc.stdin.write(b"".join(line.encode() + b"\n" for line in self.lines))
            self.proc.stdin.close()
            self.lines = []
        self.status = None

    def pump(self):
        """Reads what the terminal shows and answers prompts; False once it closed."""
        if self.fd is None:
            return True
        ready, _, _ = select.select([self.fd], [], [], 0.05)
        if not ready:
            return True
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            return False
        if not chunk:
            return False
        self.seen += chunk
        # A prompt waits for input when it is the last thing shown.
        if self.lines and self.seen.endswith(PROMPTS):
            os.write(self.fd, self.lines.pop(0).encode() + b"\r")
            self.seen += b"\n"
        return True

    def ended(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = status
        return self.status is not None

    def console(self):
        if self.tty:
            with open("console.txt", "wb") as f:
                f.write(self.seen)
        with open("console.txt", "rb") as f:
            return f.read().decode("latin-1")

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            self.status = -1
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def on_signal(signum, frame):
    raise SystemExit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tty", action="store_true")
    parser.add_argument("--min-bytes", type=int, default=4 << 20)
    parser.add_argument("--line", action="append", default=[])
    parser.add_argument("--secret", action="append", default=[])
    parser.add_argument("argv", nargs=argparse.REMAINDER)
    a = parser.parse_args()
    argv = a.argv[1:] if a.argv[:1] == ["--"] else a.argv
    secrets = [s for s in a.line + a.secret if s]

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    die_with_parent(signal.SIGTERM)
    run = Run(argv, a.line, a.tty)
    try:
        deadline = time.time() + DEADLINE
        while output_bytes(a.dir) < a.min_bytes:
            if not run.pump() or run.ended() or time.time() > deadline:
                print("the program ended or hung before it was busy with its output file:")
                print(run.console())
                return 1
            if run.fd is None:
                time.sleep(0.05)
        os.kill(run.pid, signal.SIGSTOP)
        os.waitpid(run.pid, os.WUNTRACED)
        if run.lines:
            print("not every line was typed: %r" % run.lines)
            return 1
        try:
            found = find_secrets(run.pid, secrets)
        except PermissionError as e:
            print("SKIP: the program's memory cannot be read here (%s)" % e)
            return SKIP
        for label, name, address in found:
            print("typed text %r found in %s at 0x%x" % (label, name, address))
        return 1 if found else 0
    finally:
        run.kill()
        run.console()


if __name__ == "__main__":
    sys.exit(main())
