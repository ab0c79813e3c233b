"""A preview on many threads says what the removal would: a tree of 1,000
parents, each holding two empty directories, a third of the parents
immutable and a third that an unprivileged user may not write, previewed
(-n) by that user with -j 2 to 8 and every directory handed over to
another thread, 30 times. Each run's output and exit status are those of
-j1, byte for byte, and the tree is left as it was.

    python3 preview_jobs.py path/to/dustr

Needs root (to set the flag and to switch users), chattr on a file system
that takes the immutable flag, and setpriv; skipped without them.
"""

import errno
import os
import shutil
import subprocess
import sys

from harness import (NOBODY, Fixture, Tool, chown_tree, memory_backed, report, run_checks,
                     snapshot)

PARENTS = 1000
CHILDREN = ("a", "b")
ROUNDS = 30


def skip(why):
    print("SKIP  %s" % why)
    sys.exit(77)


def build(root):
    """T/pN/r/a and T/pN/r/b for every N, all the user's; r is immutable
    where N % 3 is 1, and not writable where N % 3 is 2. Returns the
    immutable ones."""
    top = os.path.join(root, "T")
    for n in range(PARENTS):
        for child in CHILDREN:
            os.makedirs(os.path.join(top, "p%d" % n, "r", child))
    chown_tree(root, NOBODY)
    immutable = []
    for n in range(PARENTS):
        r = os.path.join(top, "p%d" % n, "r")
        if n % 3 == 1:
            immutable.append(r)
        elif n % 3 == 2:
            os.chmod(r, 0o555)
    return immutable


def chattr(flag, paths):
    return subprocess.run(["chattr", flag] + paths,
                          stderr=subprocess.DEVNULL).returncode == 0


def expected_lines():
    """The lines of the preview, sorted: the removal's, with "Would remove"."""
    lines = []
    for n in range(PARENTS):
        r = "T/p%d/r" % n
        if n % 3 == 0:
            lines += ["Would remove %s/%s" % (r, child) for child in CHILDREN]
            lines += ["Would remove %s" % r, "Would remove T/p%d" % n]
        else:
            code = errno.EPERM if n % 3 == 1 else errno.EACCES
            lines += ["Can't remove [%d] %s/%s" % (code, r, child) for child in CHILDREN]
    return sorted(line.encode() for line in lines)


def preview(tool, root, jobs):
    return tool.run(["-n", "-j", str(jobs), "T"], root, user=NOBODY)


def check(tool, root, before):
    alone, alone_rc = preview(tool, root, 1)
    lines = alone.splitlines()
    if sorted(lines) != expected_lines() or alone_rc != 1:
        wrong = sorted(set(lines) ^ set(expected_lines()))
        return ["-j1: exit status %d, lines missing or wrong: %r" % (alone_rc, wrong[:4])]
    problems = []
    for i in range(ROUNDS):
        jobs = 2 + i % 7
        got, rc = preview(tool, root, jobs)
        if got != alone or rc != alone_rc:
            wrong = sorted(set(got.splitlines()) - set(lines))
            problems.append("round %d, -j%d: exit status %d, lines -j1 does not print: %r"
                            % (i + 1, jobs, rc, wrong[:3]))
    if problems:
        problems.insert(0, "%d of %d rounds differ from -j1" % (len(problems), ROUNDS))
    if snapshot(root) != before:
        problems.append("the preview changed the tree")
    return problems


def main():
    tool = Tool(sys.argv[1])
    if tool.windows:
        skip("the immutable flag and the other user are Linux's")
    if os.geteuid() != 0:
        skip("needs root to set the immutable flag and to switch users")
    for program in ("chattr", "setpriv"):
        if shutil.which(program) is None:
            skip("%s is not installed" % program)
    tool.env["DUSTR_OFFER_ALL"] = "always"
    with Fixture(memory_backed()) as root:
        immutable = build(root)
        before = snapshot(root)
        if not chattr("+i", immutable):
            chattr("-i", immutable)
            skip("this file system does not take the immutable flag (chattr +i)")
        try:
            results = run_checks([("-n on 2 to 8 threads, %d rounds, as -j1" % ROUNDS,
                                   lambda: check(tool, root, before))])
        finally:
            chattr("-i", immutable)
    report(*results)


if __name__ == "__main__":
    main()
