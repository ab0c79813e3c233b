"""The sweep stays near the floor of system calls: per directory an open, a
read of the entries to the end (two getdents calls), a close and a removal,
at most 6 in all whatever the tree; and on a tree of empty directories, where
most go with one call before they are opened, at most 2. On one thread and
on several, counted over all threads (those that wake each other count
too). Counted with strace, so the count is exact, not timed: from the
whole trace, since strace -c passes over the calls it has no name for.

These counts are of the sweep alone, with --no-undo. A removal run keeps a
journal by default, a record before each removal: that run is counted on
the empty tree too, within a budget of its own.

strace slows every call about as much as a network would, and the parallel
sweep, seeing its calls wait, would hand every directory over to another
thread; so that choice is fixed (DUSTR_OFFER_ALL), to what a local file
system gets: a subtree handed over now and then. Handing every directory
over, as on a network, is counted too, with two calls more per directory
for the threads waking each other. For the same reason the journal's
records are read one after another (DUSTR_READS_AT_ONCE), as on a local
file system, not at once as where each read waits.

    python3 syscall_count.py path/to/dustr

Exits 77 (skipped) when strace is not installed.
"""

import os
import re
import subprocess
import sys
import tempfile

from harness import Fixture, memory_backed, need_strace, report

PER_DIRECTORY = 6
START_UP = 100  # the loader and the C++ runtime, whatever the tree
PER_THREAD = 12  # making a thread, and ending it
PER_HANDOVER = 2  # where every directory is handed over
# A removal run with its journal: per directory, the record's reads (statx,
# listxattrat, file_getattr) besides the removal, and a share of a write:
# the records of the subdirectories about to be tried go in one write, so
# writes are far fewer than directories. And finding, making and pruning
# the journal.
PER_DIRECTORY_JOURNALED = 7
WRITES_PER_DIRECTORY_JOURNALED = 0.5
JOURNAL_START_UP = 60


def make_tree(root, fanout, depth, file_in_leaves=False):
    """root/T with `fanout` subdirectories in every directory, `depth` levels
    below T; returns how many directories there are, T included."""
    count = 0

    def grow(path, level):
        nonlocal count
        os.mkdir(path)
        count += 1
        if level < depth:
            for i in range(fanout):
                grow(os.path.join(path, str(i)), level + 1)
        elif file_in_leaves:
            open(os.path.join(path, "f"), "w").close()

    grow(os.path.join(root, "T"), 0)
    return count


# Calls newer than the strace of some systems, which names them by number.
NEWER_CALLS = {"syscall_0x1d0": "getxattrat", "syscall_0x1d1": "listxattrat",
               "syscall_0x1d4": "file_getattr"}
CALL = re.compile(rb"^(?:\d+ +)?([a-z_0-9]+)\(")


def calls(tool, args, cwd, offer_all):
    """{call: how many}, and "total", from a whole trace: strace -c leaves
    out the calls it has no name for."""
    env = dict(os.environ, DUSTR_OFFER_ALL=offer_all, DUSTR_READS_AT_ONCE="never")
    with tempfile.NamedTemporaryFile() as trace, \
            tempfile.TemporaryFile() as out:
        subprocess.run(["strace", "-f", "-qq", "-e", "signal=none", "-o", trace.name, tool] +
                       args, cwd=cwd, stdout=out, check=True, env=env)
        counts = {"total": 0}
        for line in open(trace.name, "rb"):
            found = CALL.match(line)
            if not found:
                continue  # "<... resumed>", an exit
            name = found.group(1).decode()
            name = NEWER_CALLS.get(name, name)
            counts[name] = counts.get(name, 0) + 1
            counts["total"] += 1
        return counts


def count(tool, args, files, per_directory, jobs, offer_all="never", start_up=START_UP,
          writes_per_directory=None):
    """Whether the run's calls stay within the budget (and its writes within
    theirs, when given); prints the count."""
    with Fixture(memory_backed()) as root:
        directories = make_tree(root, 6, 4, files)
        counts = calls(tool, args, root, offer_all)
        total = counts.pop("total")
        budget = per_directory * directories + start_up + PER_THREAD * jobs
        writes = counts.get("write", 0)
        writes_budget = (writes_per_directory or 0) * directories
        line = "%s%s%s: %d calls for %d directories (%.2f each), budget %d: %s" % (
            " ".join(args), ", a file in every leaf" if files else "",
            ", every directory handed over" if offer_all == "always" else "",
            total, directories, total / directories, budget,
            ", ".join("%s %d" % kv for kv in sorted(
                counts.items(), key=lambda kv: -kv[1])[:6]))
        left = os.listdir(root)
        emptied = args[-1] == "T" and "-l" not in args and "-n" not in args and not files
        if writes_per_directory is not None:
            line += "; %d writes, budget %d" % (writes, writes_budget)
        if total > budget or emptied != (left == []) or \
                (writes_per_directory is not None and writes > writes_budget):
            print("FAIL  " + line + "; left %r" % left)
            return False
        print("ok    " + line)
        return True


def main():
    need_strace()
    tool = os.path.abspath(sys.argv[1])
    passed = failed = 0
    trees = ((["-l", "T"], False, PER_DIRECTORY),
             (["T"], False, 2),
             (["T"], True, PER_DIRECTORY),
             (["-n", "T"], False, PER_DIRECTORY))
    runs = [(jobs, "never") for jobs in (1, 2, 8)] + [(8, "always")]
    for jobs, offer_all in runs:
        for args, files, per_directory in trees:
            if offer_all == "always":
                per_directory += PER_HANDOVER
            if count(tool, ["-j", str(jobs), "--no-undo"] + args, files, per_directory, jobs,
                     offer_all):
                passed += 1
            else:
                failed += 1
    for jobs in (1, 8):
        if count(tool, ["-j", str(jobs), "T"], False, PER_DIRECTORY_JOURNALED, jobs,
                 start_up=START_UP + JOURNAL_START_UP,
                 writes_per_directory=WRITES_PER_DIRECTORY_JOURNALED):
            passed += 1
        else:
            failed += 1
    report(passed, failed)


if __name__ == "__main__":
    main()
