"""The status line on a terminal: run slowly (strace holds every listing for
a while), with standard error on a pseudo-terminal. The status line shows
up there, standard output is byte for byte what it is without a terminal
(as the model predicts it from the tree, in the order its file system lists
it), and at the end the line is erased. With standard output on the same
terminal, no output line is garbled: the screen ends up holding exactly the
output lines.

    python3 progress.py path/to/dustr

Exits 77 (skipped) when strace is not installed.
"""

import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

import model
from harness import (Fixture, Tool, build_tree, memory_backed, need_strace,
                     report, run_checks)

DIRECTORIES = 100
HOLD_US = 15000  # per listing and removal call: about 2 s in all
COLUMNS = 100
TREE = ["T/d%02d/" % i for i in range(DIRECTORIES)] + ["T/keep/f"]


def slowed(tool, args, hold_us=HOLD_US):
    # On one thread: on several, the held calls overlap, and a run may end
    # before the status line's first second is up. (The status line reads
    # the same events on any number of threads.)
    return ["strace", "-f", "-o", "/dev/null", "-e", "trace=getdents64,unlinkat",
            "-e", "inject=getdents64,unlinkat:delay_enter=%d" % hold_us,
            tool.path, "-j", "1"] + args


def traced_child(tracer):
    """The process strace (pid `tracer`) started."""
    for _ in range(100):
        try:
            with open("/proc/%d/task/%d/children" % (tracer, tracer)) as f:
                children = f.read().split()
            if children:
                return int(children[0])
        except OSError:
            pass
        time.sleep(0.05)
    return None


def on_terminal(command, cwd, stdout_path=None, onlcr=False, arrivals=None,
                interrupt_after=None):
    """Runs command with standard error (and, without stdout_path, standard
    output) on a new pseudo-terminal; returns what the terminal received.
    Without onlcr the bytes come as written; with it, as a terminal turns
    each line feed into CR LF. With `arrivals`, a list, each chunk read is
    appended to it with the time it came. With `interrupt_after`, seconds,
    the program that strace runs gets SIGINT then."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, COLUMNS, 0, 0))
    if not onlcr:
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.ONLCR
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
    received = []

    def drain():
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            received.append(chunk)
            if arrivals is not None:
                arrivals.append((time.monotonic(), chunk))

    reader = threading.Thread(target=drain)
    reader.start()
    out = open(stdout_path, "wb") if stdout_path else None
    try:
        process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=out if out else slave, stderr=slave)
        if interrupt_after is not None:
            time.sleep(interrupt_after)
            child = traced_child(process.pid)
            if child:
                os.kill(child, signal.SIGINT)
        rc = process.wait(timeout=120)
    finally:
        if out:
            out.close()
        os.close(slave)
        reader.join(timeout=10)
        os.close(master)
    return b"".join(received), rc


def screen(stream):
    """The lines a terminal shows after the stream, trailing blanks dropped."""
    lines, line, column = [], [], 0
    for byte in stream:
        if byte == 0x0A:
            lines.append(bytes(line).rstrip(b" "))
            line, column = [], 0
        elif byte == 0x0D:
            column = 0
        else:
            if column < len(line):
                line[column] = byte
            else:
                line.append(byte)
            column += 1
    lines.append(bytes(line).rstrip(b" "))
    return [l for l in lines if l]


def status_to_a_terminal_output_to_a_file(tool, tree, args, counted):
    """The terminal gets only status lines, each of whole UTF-8 characters
    and no wider than the terminal, with `counted` among the counts."""
    problems = []
    with Fixture(memory_backed()) as tty_root:
        build_tree(tty_root, tree)
        want, want_rc, _ = model.predict(tty_root, args)
        want = os.fsencode(want)
        log = os.path.join(tty_root, "..", os.path.basename(tty_root) + ".log")
        try:
            terminal, rc = on_terminal(slowed(tool, args), tty_root, log)
            with open(log, "rb") as f:
                got = f.read()
        finally:
            os.unlink(log)
        if got != want or rc != want_rc:
            problems.append("standard output differs on a terminal: %r... (%d),"
                            " want %r... (%d)" % (got[:80], rc, want[:80], want_rc))
        if b" scanned" not in terminal or counted not in terminal:
            problems.append("no status line: %r" % terminal[:200])
        last = terminal.rsplit(b"\r", 2)
        if len(last) < 3 or last[2] != b"" or last[1].strip(b" ") != b"":
            problems.append("the status line is not erased at the end: %r"
                            % terminal[-120:])
        for segment in terminal.split(b"\r"):
            try:
                if len(segment.decode()) > COLUMNS:
                    problems.append("a status line wider than the terminal")
                    break
            except UnicodeDecodeError:
                problems.append("a status line that is not UTF-8: %r" % segment)
                break
    return problems


def status_with_removals(tool):
    return status_to_a_terminal_output_to_a_file(tool, TREE, ["-v", "T"], b"removed")


def status_on_paths_of_names_not_utf8(tool):
    """Names of bytes that are not UTF-8, each shown as "?", and names of
    characters that are: A's paths hold thousands of such bytes, B's mix
    both. Each path is cut to the line by the columns it shows."""
    stray, wide = "\udc80" * 200, "\u65e5\u672c\u8a9e"
    chains = {"A": "/".join([stray] * 13 + [wide]),
              "B": "/".join([wide * 28, stray] * 4)}
    tree = ["%s/%s/d%02d/" % (top, chain, i)
            for top, chain in chains.items() for i in range(DIRECTORIES // 2)]
    return status_to_a_terminal_output_to_a_file(tool, tree, ["-l", "A", "B"],
                                                 b"found")


def share_in_sight(arrivals):
    """Of the time from the status line's first showing to the last byte the
    terminal got, the share during which it showed a status line: the line
    shows from a draw to the next erase (a carriage return, blanks, a
    carriage return)."""
    shown_since = first = None
    shown = 0.0
    line, column = bytearray(), 0
    for at, chunk in arrivals:
        for byte in chunk:
            if byte == 0x0D:
                column = 0
                continue
            if column < len(line):
                line[column] = byte
            else:
                line.append(byte)
            column += 1
        visible = line.strip(b" ") != b""
        if visible and shown_since is None:
            shown_since = at
            first = at if first is None else first
        elif not visible and shown_since is not None:
            shown += at - shown_since
            shown_since = None
    if first is None:
        return 0.0, 0.0
    end = arrivals[-1][0]
    if shown_since is not None:
        shown += end - shown_since
    return (shown / (end - first) if end > first else 1.0), end - first


def status_in_sight_while_output_goes_to_a_file(tool):
    """-l -v into a file, of lines long enough that the output is written
    out many times a second: none of it reaches the terminal, so the status
    line never steps aside before the end, and shows at least 90 % of the
    time after it first does."""
    problems = []
    name = "n" * 240
    tree = ["T/c%02d/%s/" % (c, "/".join([name] * 14)) for c in range(90)]
    with Fixture(memory_backed()) as tty_root:
        build_tree(tty_root, tree)
        log = os.path.join(tty_root, "..", os.path.basename(tty_root) + ".log")
        arrivals = []
        try:
            _, rc = on_terminal(slowed(tool, ["-l", "-v", "T"], hold_us=1000), tty_root,
                                log, arrivals=arrivals)
            size = os.path.getsize(log)
        finally:
            os.unlink(log)
        share, seconds = share_in_sight(arrivals)
        if rc != 0 or size < (1 << 20):
            problems.append("the run: exit status %d, %d bytes of output" % (rc, size))
        if seconds < 1:
            problems.append("the status line showed for %.2f s only: the run was too short"
                            % seconds)
        elif share < 0.9:
            problems.append("the status line was in sight %.0f %% of the %.2f s after it"
                            " first showed" % (100 * share, seconds))
    return problems


def status_erased_by_an_interrupt(tool):
    """-l -v into a file, interrupted by SIGINT while the status line shows:
    the run ends by the signal, and its last bytes on the terminal erase the
    line, as at the end of any run."""
    problems = []
    with Fixture(memory_backed()) as tty_root:
        build_tree(tty_root, ["T/d%03d/" % i for i in range(240)] + ["T/keep/f"])
        terminal, rc = on_terminal(slowed(tool, ["-l", "-v", "T"]), tty_root, os.devnull,
                                   interrupt_after=2.0)
        last = terminal.rsplit(b"\r", 2)
        if b" scanned" not in terminal:
            problems.append("no status line: %r" % terminal[-200:])
        elif len(last) < 3 or last[2] != b"" or last[1].strip(b" ") != b"":
            problems.append("the status line is left on the terminal: %r" % terminal[-120:])
        if rc != -signal.SIGINT and rc != 128 + signal.SIGINT:
            problems.append("exit status %d, want death by SIGINT" % rc)
    return problems


def rate_after_a_few_seconds(tool):
    """A run of more than a few seconds shows how many directories a second
    it scans."""
    problems = []
    with Fixture(memory_backed()) as tty_root:
        build_tree(tty_root, ["T/d%03d/" % i for i in range(240)] + ["T/keep/f"])
        terminal, rc = on_terminal(slowed(tool, ["-l", "T"]), tty_root, os.devnull)
        rates = [s for s in terminal.split(b"\r") if b"/s), " in s]
        if rc != 0 or not rates:
            problems.append("no rate on the status line (%d): %r" % (rc, terminal[-200:]))
    return problems


def status_and_output_on_one_terminal(tool):
    problems = []
    with Fixture(memory_backed()) as tty_root:
        build_tree(tty_root, TREE)
        want = os.fsencode(model.predict(tty_root, ["-l", "-v", "T"])[0])
        terminal, rc = on_terminal(slowed(tool, ["-l", "-v", "T"]), tty_root)
        if b" scanned" not in terminal or b"found" not in terminal:
            problems.append("no status line: %r" % terminal[:200])
        want = [line for line in want.split(b"\n") if line]
        got = screen(terminal)
        if got != want:
            problems.append("the screen holds %d lines, want %d; first garbled: %r"
                            % (len(got), len(want),
                               next((g for g, w in zip(got, want) if g != w), None)))
        if rc != 0:
            problems.append("exit status %d" % rc)
    return problems


def main():
    need_strace()
    tool = Tool(sys.argv[1])
    report(*run_checks((test.__name__, lambda test=test: test(tool))
                       for test in (status_with_removals,
                                    status_on_paths_of_names_not_utf8,
                                    status_and_output_on_one_terminal,
                                    status_in_sight_while_output_goes_to_a_file,
                                    status_erased_by_an_interrupt,
                                    rate_after_a_few_seconds)))


if __name__ == "__main__":
    main()
