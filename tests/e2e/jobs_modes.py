"""Every mode on several threads, on a tree large enough that the walks hand
branches to each other as a default run does (the offers are not forced)
and that the output is written out many times: the text of -v, -d, -l, -n,
-k and their combinations, --json beside each, and -0 (the result's paths
on standard output, the rest on standard error) must be what the model
predicts for the tree as its file system lists it, byte for byte, with the
same exit status and tree left; so they are what one thread prints.

    python3 jobs_modes.py path/to/dustr

Each run gets a fresh copy of the tree.
"""

import os
import sys

import events
import model
from harness import Fixture, Tool, build_tree, memory_backed, report, run_checks, snapshot

BRANCHES = 12
FANOUT = 5
JOBS = ("2", "8")
MODES = [[], ["-v"], ["-d"], ["-l"], ["-l", "-v"], ["-d", "-l"], ["-n"], ["-n", "-v"],
         ["-k", "-d"], ["-d", "-n", "-k"]]


def tree():
    """About 2,000 directories: twelve branches of three levels below the
    top, with a file in every third leaf, junk files, version-control
    metadata and links here and there."""
    entries = []
    leaves = 0
    for b in range(BRANCHES):
        for x in range(FANOUT):
            for y in range(FANOUT):
                for z in range(FANOUT):
                    leaf = "T/b%02d/x%d/y %d/z%d/" % (b, x, y, z)
                    entries.append(leaf)
                    if leaves % 3 == 0:
                        entries.append(leaf + "f")
                    leaves += 1
                if (b + x + y) % 7 == 0:
                    entries.append("T/b%02d/x%d/y %d/Thumbs.db" % (b, x, y))
            if (b + x) % 5 == 0:
                entries.append("T/b%02d/x%d/.git/refs/" % (b, x))
            if (b + x) % 11 == 0:
                entries.append("T/b%02d/x%d/link -> ../x0" % (b, x))
    return entries


def one_run(tool, entries, mode, form, jobs):
    """The run of `mode` in `form` (text, json or null) on `jobs` threads;
    its problems."""
    args = mode + ["--junk=Thumbs.db", "T"]
    with Fixture(memory_backed()) as root:
        build_tree(root, entries)
        want_text, want_rc, want_after = model.predict(root, args)
        want_text = os.fsencode(want_text)
        extra = {"text": [], "json": ["--json"], "null": ["-0"]}[form]
        got, rc = tool.run(["-j", jobs] + extra + args, root)
        problems = []
        if form == "text" and got != want_text:
            problems.append("output:\n  want %r\n  got  %r" % (want_text[:300], got[:300]))
        elif form == "json":
            problems += events.check_against_text(got, want_text, "-d" in mode)
        elif form == "null" and (got, tool.last_stderr) != model.null_form(want_text):
            paths, others = model.null_form(want_text)
            problems.append("-0 output:\n  want %r\n       %r\n  got  %r\n       %r"
                            % (paths[:200], others[:200], got[:200], tool.last_stderr[:200]))
        if form != "null" and tool.last_stderr:
            problems.append("standard error: %r" % tool.last_stderr[:200])
        if rc != want_rc:
            problems.append("exit status: want %d, got %d" % (want_rc, rc))
        if snapshot(root) != want_after:
            problems.append("the tree left is not the model's")
        return problems


def main():
    tool = Tool(sys.argv[1])
    entries = tree()
    checks = [("-j%s %s %s" % (jobs, " ".join(mode) or "(removal)", form),
               lambda jobs=jobs, mode=mode, form=form: one_run(tool, entries, mode, form, jobs))
              for jobs in JOBS for mode in MODES for form in ("text", "json", "null")]
    report(*run_checks(checks))


if __name__ == "__main__":
    main()
