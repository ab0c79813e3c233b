"""An interrupted run keeps its log: a signal that ends the process (SIGINT,
SIGTERM, SIGHUP, and every other one that can be caught) while dustr
removes a large flat tree with its output going to a file. Every line
written is whole, there is a Removed line for every directory gone, and the
process ends by the signal, with no summary. And with the output going to
a pipe that nobody reads, the run still ends by the signal, promptly, with
only whole lines in the pipe.

    python3 interrupts.py path/to/dustr

With DUSTR_TEST_JOBS set, those runs are on that many threads, for a few
of the signals (the handlers are the same for all), and the runs on 8
threads at random moments are left out.
"""

import fcntl
import os
import random
import re
import signal
import struct
import subprocess
import sys
import termios
import time

from harness import (Fixture, Tool, flat_tree, memory_backed, newest_journal, removals_held,
                    report, run_checks)

DIRECTORIES = 100000
LINE = re.compile(rb"Removed T/d\d+\Z")


def interrupted_run(tool, signal_number):
    problems = []
    with Fixture(memory_backed()) as root:
        top = flat_tree(root, DIRECTORIES)
        log = os.path.join(root, "log")
        with open(log, "wb") as out:
            child = subprocess.Popen([tool.path] + tool.extra_args() + ["-d", "T"],
                                     cwd=root, stdout=out)
            # Wait for the first buffer of lines, so the sweep is under way.
            while os.path.getsize(log) == 0 and child.poll() is None:
                time.sleep(0.005)
            child.send_signal(signal_number)
            try:
                rc = child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                return ["still running 10 s after the signal"]
        if rc != -signal_number:
            problems.append("exit status %d, want death by signal %d"
                            % (rc, signal_number))
        with open(log, "rb") as f:
            text = f.read()
        lines = text.split(b"\n")
        if lines[-1] != b"":
            problems.append("the last line is cut: %r" % lines[-1][-40:])
        removed = [line for line in lines[:-1] if not line.startswith(
            (b"Scaning level:", b"Return from "))]
        bad = [line for line in removed if not LINE.match(line)]
        if bad:
            problems.append("lines that are not whole Removed lines: %r" % bad[:3])
        gone = DIRECTORIES - len(os.listdir(top))
        if gone != len(removed):
            problems.append("%d directories gone, %d Removed lines"
                            % (gone, len(removed)))
        if gone == DIRECTORIES:
            problems.append("the run ended before the signal")
        problems += journal_problems(root, [os.path.join("T", "d%d" % i)
                                            for i in range(DIRECTORIES)])
    return problems


def journal_problems(root, paths):
    """Whether the run's journal holds the removal of exactly the paths
    (relative to root) that are gone: records ahead of removals that the
    signal left untried are noted as such."""
    journal = newest_journal()
    if journal is None:
        return ["no journal"]
    real = os.path.realpath(root)
    gone = {os.path.join(real, p) for p in paths if not os.path.isdir(os.path.join(root, p))}
    held = removals_held(journal)
    if held != gone:
        return ["the journal holds %d removals, %d are gone: %r, %r"
                % (len(held), len(gone), sorted(held - gone)[:3], sorted(gone - held)[:3])]
    return []


def parallel_tree(root):
    """101,110 empty directories under root/T, ten to a level and a hundred
    in each directory of the last (deep enough for whole branches to be
    handed over); returns the sweep's order: each directory's entries as
    the file system lists them, each one's subdirectories before itself."""
    top = os.path.join(root, "T")

    def grow(path, level):
        os.mkdir(path)
        if level < 4:
            for i in range(100 if level == 3 else 10):
                grow(os.path.join(path, "%s%d" % ("abce"[level], i)), level + 1)

    grow(top, 0)
    order = {}

    def visit(path, name):
        for entry in os.listdir(path):
            visit(os.path.join(path, entry), name + b"/" + entry.encode())
        order[name] = len(order)

    for entry in os.listdir(top):
        visit(os.path.join(top, entry), b"T/" + entry.encode())
    return order


def parallel_run(tool, root, log, wait=None):
    """Runs dustr -j 8 T in root, its output in log; with `wait`, sends
    SIGINT that long after the first output. Returns the exit status and
    the seconds from the first output to the end."""
    with open(log, "wb") as out:
        child = subprocess.Popen([tool.path, "-j", "8", "T"], cwd=root, stdout=out)
        while os.path.getsize(log) == 0 and child.poll() is None:
            time.sleep(0.001)
        start = time.monotonic()
        if wait is not None:
            time.sleep(wait)
            child.send_signal(signal.SIGINT)
        rc = child.wait(timeout=60)
        return rc, time.monotonic() - start


def parallel_run_seconds(tool):
    """How long an uninterrupted run takes here, from its first output; the
    signals are sent within that time."""
    with Fixture(memory_backed()) as root:
        parallel_tree(root)
        rc, seconds = parallel_run(tool, root, os.path.join(root, "log"))
        if rc != 0 or os.listdir(os.path.join(root)) != ["log"]:
            sys.exit("the uninterrupted run on 8 threads failed: exit status %d" % rc)
        return seconds


def interrupted_parallel_run(tool, wait):
    """SIGINT at a random moment while 8 threads remove a tree of 101,110
    empty directories: every line whole, one Removed line for every
    directory gone and none for one that stands, in the sweep's order. A
    run that ended before the signal (this one was faster than the one
    timed) is tried again with half the wait."""
    for _ in range(4):
        problems = interrupted_parallel_try(tool, wait)
        if problems != ["ended before the signal"]:
            return problems
        wait /= 2
    return ["every run ended before the signal"]


def interrupted_parallel_try(tool, wait):
    problems = []
    with Fixture(memory_backed()) as root:
        order = parallel_tree(root)
        log = os.path.join(root, "log")
        rc, _ = parallel_run(tool, root, log, wait)
        with open(log, "rb") as f:
            text = f.read()
        gone = [p for p in order if not os.path.isdir(os.path.join(root, os.fsdecode(p)))]
        if not os.path.exists(os.path.join(root, "T")):
            # The run ended before the signal, or the signal came as it
            # exited.
            if rc in (0, -signal.SIGINT) and text.endswith(b"\nRemoved T\n"):
                return ["ended before the signal"]
            return ["T is gone, exit status %d, the log ends %r" % (rc, text[-40:])]
        if rc != -signal.SIGINT:
            problems.append("exit status %d" % rc)
        lines = text.split(b"\n")
        if lines[-1] != b"":
            problems.append("the last line is cut: %r" % lines[-1][-40:])
        removed = [line[len(b"Removed "):] for line in lines[:-1]
                   if line.startswith(b"Removed ")]
        if len(removed) != len(lines) - 1 or any(p not in order for p in removed):
            problems.append("lines that are not Removed lines of the tree: %r"
                            % [l for l in lines[:-1] if not l.startswith(b"Removed T/")][:3])
            return problems
        positions = [order[p] for p in removed]
        if positions != sorted(positions):
            problems.append("Removed lines out of the sweep's order")
        if sorted(gone) != sorted(removed):
            problems.append("%d directories gone, %d Removed lines; gone without a line: %r"
                            % (len(gone), len(removed), sorted(set(gone) - set(removed))[:3]))
        problems += journal_problems(root, [os.fsdecode(p) for p in order])
        if len(gone) == len(order) and not problems:
            # The signal came after the last subdirectory went and before T
            # did: right, but too late to tell anything. Tried again.
            return ["ended before the signal"]
    return problems


def blocked_run(tool, signal_number):
    """The output goes to a pipe that fills and is never read: the signal
    must still end the run, and what is in the pipe is whole lines."""
    problems = []
    with Fixture(memory_backed()) as root:
        top = flat_tree(root, DIRECTORIES // 4)
        reader, writer = os.pipe()
        try:
            child = subprocess.Popen([tool.path] + tool.extra_args() + ["-v", "T"],
                                     cwd=root, stdout=writer)
            os.close(writer)
            writer = None
            # Wait until the pipe is full and stays so: the run is blocked
            # in its output.
            deadline = time.monotonic() + 30
            seen, still = -1, 0
            while time.monotonic() < deadline and child.poll() is None:
                waiting = struct.unpack("i", fcntl.ioctl(
                    reader, termios.FIONREAD, b"\0\0\0\0"))[0]
                still = still + 1 if waiting == seen else 0
                seen = waiting
                if waiting > 32768 and still >= 30:
                    break
                time.sleep(0.01)
            else:
                child.kill()
                child.wait()
                return ["the pipe never filled"]
            child.send_signal(signal_number)
            try:
                rc = child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
                return ["still running 10 s after the signal, blocked in its output"]
            text = b""
            while True:
                chunk = os.read(reader, 1 << 20)
                if not chunk:
                    break
                text += chunk
        finally:
            os.close(reader)
            if writer is not None:
                os.close(writer)
        if rc != -signal_number:
            problems.append("exit status %d, want death by signal %d"
                            % (rc, signal_number))
        lines = text.split(b"\n")
        if lines[-1] != b"":
            problems.append("the last line is cut: %r" % lines[-1][-40:])
        bad = [line for line in lines[:-1]
               if not (LINE.match(line) or re.match(rb"Scaning T(/d\d+)?\Z", line))]
        if bad:
            problems.append("lines that are not whole: %r" % bad[:3])
    return problems


# Every signal whose default action ends the process, but for the faults.
SIGNALS = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2",
           "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU", "SIGPWR"]


def main():
    tool = Tool(sys.argv[1])
    jobs = os.environ.get("DUSTR_TEST_JOBS")
    signals = ["SIGINT", "SIGTERM", "SIGHUP"] if jobs else SIGNALS
    checks = [(name, lambda number=getattr(signal, name): interrupted_run(tool, number))
              for name in signals]
    checks.append(("SIGRTMIN+3", lambda: interrupted_run(tool, signal.SIGRTMIN + 3)))
    # On 8 threads, at random moments of the run: what is written is in
    # the sweep's order and names exactly the directories gone.
    if not jobs:
        rng = random.Random(os.environ.get("DUSTR_SEED"))
        seconds = parallel_run_seconds(tool)
        checks += [("SIGINT on 8 threads after %.3f s of %.3f s" % (wait, seconds),
                    lambda wait=wait: interrupted_parallel_run(tool, wait))
                   for wait in sorted(rng.uniform(0, 0.8 * seconds) for _ in range(4))]
    checks += [(name + " with the output blocked",
                lambda number=getattr(signal, name): blocked_run(tool, number))
               for name in ("SIGINT", "SIGTERM") + (() if jobs else ("SIGHUP", "SIGUSR1"))]
    report(*run_checks(checks))


if __name__ == "__main__":
    main()
