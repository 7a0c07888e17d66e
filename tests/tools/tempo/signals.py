#!/usr/bin/env python3
"""tempo on a terminal, ended by each signal whose default action ends a program: the terminal
gets its modes and its cursor back, and the exit status names the signal (128 + N, or death by
the signal itself for the faults). Usage: signals.py PATH/TO/tempo
"""

import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time

ROUTED = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF",
          "SIGXCPU", "SIGXFSZ", "SIGPWR", "SIGIO", "SIGSTKFLT"]
FAULTS = ["SIGSEGV", "SIGABRT", "SIGSYS"]
SHOW_CURSOR, HIDE_CURSOR = b"\033[?25h", b"\033[?25l"


def read_until(master, wanted, seconds=10):
    seen = b""
    deadline = time.monotonic() + seconds
    while wanted not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                seen += os.read(master, 4096)
            except OSError:
                break
    return seen


def end_with(tool, number):
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    child = subprocess.Popen([tool], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, start_new_session=True)
    shown = read_until(master, b"[ready]")
    raw = termios.tcgetattr(slave)
    os.kill(child.pid, number)
    status = child.wait(timeout=10)
    shown += read_until(master, b"\0", seconds=0.2)  # whatever it wrote on the way out
    after = termios.tcgetattr(slave)
    os.close(master)
    os.close(slave)
    problems = []
    if b"[ready]" not in shown or raw[3] & termios.ICANON:
        problems.append("never reached its raw, ready state")
    if after != before:
        problems.append("left the terminal's modes changed")
    if shown.rfind(SHOW_CURSOR) < shown.rfind(HIDE_CURSOR):
        problems.append("left the cursor hidden")
    return status, problems


def main():
    tool = sys.argv[1]
    failures = []
    cases = [(name, getattr(signal, name)) for name in ROUTED + FAULTS]
    cases += [("SIGRTMIN", signal.SIGRTMIN), ("SIGRTMAX", signal.SIGRTMAX)]
    for name, number in cases:
        status, problems = end_with(tool, number)
        expected = -number if name in FAULTS else 128 + number
        if status != expected:
            problems.append(f"exit status {status}, expected {expected}")
        for problem in problems:
            failures.append(f"{name}: {problem}")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
