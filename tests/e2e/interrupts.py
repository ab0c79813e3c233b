"""An interrupted run keeps its log: SIGINT, SIGTERM or SIGHUP while dustr
removes a large flat tree with its output going to a file. Every line
written is whole, there is a Removed line for every directory gone, and the
process ends by the signal, with no summary.

    python3 interrupts.py path/to/dustr
"""

import os
import re
import signal
import subprocess
import sys
import time

from harness import Fixture, Tool, memory_backed, report, run_checks

DIRECTORIES = 100000
LINE = re.compile(rb"Removed T/d\d+\Z")


def interrupted_run(tool, signal_number):
    problems = []
    with Fixture(memory_backed()) as root:
        top = os.path.join(root, "T")
        os.mkdir(top)
        for i in range(DIRECTORIES):
            os.mkdir(os.path.join(top, "d%d" % i))
        log = os.path.join(root, "log")
        with open(log, "wb") as out:
            child = subprocess.Popen([tool.path, "-d", "T"], cwd=root, stdout=out)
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
    return problems


def main():
    tool = Tool(sys.argv[1])
    report(*run_checks((signal.Signals(number).name,
                        lambda number=number: interrupted_run(tool, number))
                       for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)))


if __name__ == "__main__":
    main()
