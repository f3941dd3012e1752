"""Runs a program whose standard input is a non-blocking pipe and writes its
input there in pieces, each only once the program has read everything before it
and has gone to sleep waiting for more.

Usage:
  stdin_in_pieces.py PIECE [PIECE ...] -- PROGRAM ARGS...

Every PIECE is written as it stands (use $'...' in bash for line feeds). After
a piece, the next is written only when the pipe is empty (the program read the
piece) and the program sleeps (it waits for input, or it has gone past its
reading and waits for something else), or it has ended; so a program that takes
a read that finds the pipe empty for the end of its input has seen that empty
pipe before the next piece arrives. The pipe is closed after the last piece.
The program's standard output and error are this script's own; its exit status
is this script's, 1 when it was ended by a signal.
"""

import fcntl
import os
import struct
import subprocess
import sys
import termios
import time

# Only a bound against a program that never reads: the pieces go out on events,
# never after a pause of a given length.
DEADLINE = 600


def bytes_in_pipe(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def task_state(path):
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError:
        return "gone"
    # The state follows the command name, which is in parentheses.
    return text[text.rindex(b")") + 2 :].split()[0].decode()


def state(pid):
    """"S" when every thread of the process sleeps (the program reads on a
    thread of its own while its first thread waits for it), else the state of
    the first one that does not."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return "gone"
    for task in tasks:
        s = task_state(f"/proc/{pid}/task/{task}/stat")
        if s not in ("S", "gone"):
            return s
    return "S"


def wait_until_read_and_asleep(proc, fd):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end and proc.poll() is None:
        if bytes_in_pipe(fd) == 0 and state(proc.pid) in ("S", "Z", "gone"):
            return
        time.sleep(0.01)


def main():
    args = sys.argv[1:]
    if "--" not in args:
        sys.exit(__doc__)
    split = args.index("--")
    pieces, command = args[:split], args[split + 1 :]
    if not command:
        sys.exit(__doc__)
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    proc = subprocess.Popen(command, stdin=read_end)
    os.close(read_end)
    for i, piece in enumerate(pieces):
        if i > 0:
            wait_until_read_and_asleep(proc, write_end)
        try:
            os.write(write_end, piece.encode())
        except BrokenPipeError:
            break
    os.close(write_end)
    rc = proc.wait()
    sys.exit(rc if rc >= 0 else 1)


if __name__ == "__main__":
    main()
