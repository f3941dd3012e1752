"""Runs a program at a pseudo-terminal and types one answer at each of its
prompts, as a user at the console would.

Usage:
  tty_answers.py [--answer TEXT ...] -- PROGRAM ARGS...

A prompt is a line that begins with "Enter " (but not the "Enter input value
twice" notice) followed by an empty line, the last thing shown while the
program waits for a key. Each --answer is typed, with the Return key, at the
next prompt, in order; a prompt after the last answer closes the terminal, as
a user who leaves would. Prints what the terminal showed, then "EXIT=<code>"
(or "SIGNAL=<number>").
"""

import os
import pty
import re
import select
import signal
import sys
import time

# "\n\n<prompt>\n\n": the terminal shows each line end as "\r\n".
PROMPT = re.compile(rb"(?m)^Enter (?!input value twice)[^\r\n]*\r?\n\r?\n")
DEADLINE = 120


def main(argv):
    answers = []
    i = 0
    while i < len(argv) and argv[i] != "--":
        if argv[i] == "--answer" and i + 1 < len(argv):
            answers.append(argv[i + 1].encode())
            i += 2
        else:
            sys.exit("usage: tty_answers.py [--answer TEXT ...] -- PROGRAM ARGS...")
    command = argv[i + 1:]
    if not command:
        sys.exit("usage: tty_answers.py [--answer TEXT ...] -- PROGRAM ARGS...")

    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(command[0], command)
        finally:
            os._exit(127)

    seen = b""
    answered = 0
    closed = False
    deadline = time.time() + DEADLINE
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        prompts = len(PROMPT.findall(seen))
        while answered < prompts and not closed:
            if answered < len(answers):
                os.write(fd, answers[answered] + b"\r")
                answered += 1
            else:
                # Nothing left to type: the user goes away.
                os.close(fd)
                closed = True
        if closed:
            break
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    if not closed:
        os.close(fd)
    sys.stdout.write(seen.decode("latin-1").replace("\r\n", "\n"))
    if os.WIFSIGNALED(status):
        sys.stdout.write("\nSIGNAL=%d\n" % os.WTERMSIG(status))
    else:
        sys.stdout.write("\nEXIT=%d\n" % os.WEXITSTATUS(status))


if __name__ == "__main__":
    main(sys.argv[1:])
