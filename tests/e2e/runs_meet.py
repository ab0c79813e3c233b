"""Runs that meet: two, four and eight runs started at once on one tree,
and one run on T beside one on T/a, as cron and a hand run would. A
directory another run removed first is gone, not a failure, so:
  - no empty directory is left (find says so), no run prints "Can't
    remove", and every run exits 0;
  - each run's journal holds what it printed as Removed, and no more (a
    record whose removal did not happen is followed by a "kept" note), and
    a preview of its undo would make those and nothing else (a directory
    whose parent another run removed can't be restored alone);
  - undoing all of them as one (--undo=1-N) gives the tree back exactly:
    modes, owners, times and extended attributes.

    python3 runs_meet.py path/to/dustr [ROUNDS]
"""

import json
import os
import random
import subprocess
import sys
import tempfile

import undo
from harness import Tool, home_of, removals_held, report, run_checks

WIDE, MID, LEAVES = 20, 20, 25  # 10,000 leaves, 10,421 directories in all
NAMES = "abcdefghijklmnopqrst"
SETS = [("2 runs on T", ["T"] * 2), ("4 runs on T", ["T"] * 4),
        ("8 runs on T", ["T"] * 8), ("T and T/a", ["T", "T/a"])]


def build(root, rng):
    """The tree, each directory with a mode, times and now and then an
    extended attribute of its own; one file keeps T/a/0/0 and all above it."""
    top = os.path.join(root, "T")
    dirs = [top]
    for x in NAMES[:WIDE]:
        for y in range(MID):
            for z in range(LEAVES):
                dirs.append(os.path.join(top, x, str(y), str(z)))
    for path in dirs:
        os.makedirs(path, exist_ok=True)
    with open(os.path.join(top, "a", "0", "0", "f"), "wb"):
        pass
    for here, subdirs, _ in os.walk(top, topdown=False):
        for name in subdirs:
            path = os.path.join(here, name)
            os.chmod(path, rng.choice((0o700, 0o751, 0o755, 0o2775, 0o1777)))
            if rng.random() < 0.05:
                os.setxattr(path, "user.tag", os.fsencode(name))
            stamp = rng.randrange(10**9, 2 * 10**9) * 10**9 + rng.randrange(10**9)
            os.utime(path, ns=(stamp, stamp + 12345))


def state(root):
    """What find prints of every entry, and its extended attributes."""
    listed = subprocess.run(["find", "T", "-printf", r"%p %m %U %G %A@ %T@\n"], cwd=root,
                            stdout=subprocess.PIPE, check=True).stdout.decode().splitlines()
    xattrs = {}
    for line in listed:
        path = os.path.join(root, line.split(" ")[0])
        for name in os.listxattr(path, follow_symlinks=False):
            xattrs[(line.split(" ")[0], name)] = os.getxattr(path, name, follow_symlinks=False)
    return sorted(listed), xattrs


def run_at_once(tool, root, paths):
    """Every run started before any is waited for: (pid, output, status)."""
    started = []
    for path in paths:
        out = tempfile.TemporaryFile()
        process = subprocess.Popen([tool.path, path], cwd=root, stdout=out,
                                   stderr=subprocess.STDOUT, env=tool.env)
        started.append((process, out))
    done = []
    for process, out in started:
        status = process.wait(timeout=300)
        out.seek(0)
        done.append((process.pid, out.read().decode("utf-8", "replace"), status))
        out.close()
    return done


def journal_of(pid):
    """The journal the run `pid` kept, and its number for --undo."""
    names = [n for n in os.listdir(journal_dir()) if n.endswith("-%d.jsonl" % pid)]
    if len(names) != 1:
        return None, None
    newest_first = sorted(os.listdir(journal_dir()), reverse=True)
    return os.path.join(journal_dir(), names[0]), newest_first.index(names[0]) + 1


def journal_dir():
    return os.path.join(home_of(None)[0], ".local", "state", "dustr")


def removed_lines(root, output):
    """The absolute paths a run printed as Removed."""
    real = os.path.realpath(root)
    return {os.path.join(real, line[len("Removed "):])
            for line in output.splitlines() if line.startswith("Removed ")}


def preview_of_undo(tool, root, number):
    """What -n --undo=number would make, and what it says it can't."""
    output, status = tool.run(["-n", "--undo=%d" % number], root)
    would, cant = set(), set()
    for line in output.decode("utf-8", "replace").splitlines():
        if line.startswith("Would restore "):
            would.add(line[len("Would restore "):])
        elif line.startswith("Can't restore ["):
            cant.add(line.split("] ", 1)[1])
    return would, cant, status


def check_runs(tool, root, done):
    problems = []
    for pid, output, status in done:
        if status != 0 or "Can't" in output:
            problems.append("run %d: exit %d, %r" % (pid, status, output[-300:]))
    empty = subprocess.run(["find", "T", "-type", "d", "-empty"], cwd=root,
                           stdout=subprocess.PIPE, check=True).stdout.decode().split()
    if empty:
        problems.append("empty directories left: %r" % empty[:5])
    for pid, output, _ in done:
        removed = removed_lines(root, output)
        journal, number = journal_of(pid)
        if journal is None:
            if removed:
                problems.append("run %d removed %d and kept no journal" % (pid, len(removed)))
            continue
        holds = removals_held(journal)
        if holds != removed:
            problems.append("run %d: the journal holds %d, it printed %d Removed (%r, %r)"
                            % (pid, len(holds), len(removed), sorted(holds - removed)[:3],
                               sorted(removed - holds)[:3]))
        would, cant, _ = preview_of_undo(tool, root, number)
        if would | cant != removed or not would <= removed:
            problems.append("run %d: its undo would make %d and can't %d, of %d removed"
                            % (pid, len(would), len(cant), len(removed)))
    return problems


def one_round(tool, paths, seed):
    """On a tmpfs of its own, mounted noatime, so that reading the tree to
    compare it changes nothing."""
    return undo.on_a_tmpfs(os.environ.get("TMPDIR"),
                           lambda top: one_round_in(tool, paths, random.Random(seed), top))


def one_round_in(tool, paths, rng, root):
    build(root, rng)
    before = state(root)
    for name in os.listdir(journal_dir()) if os.path.isdir(journal_dir()) else []:
        os.unlink(os.path.join(journal_dir(), name))
    done = run_at_once(tool, root, paths)
    problems = check_runs(tool, root, done)
    kept = len(os.listdir(journal_dir())) if os.path.isdir(journal_dir()) else 0
    if kept:
        output, status = tool.run(["--undo=1-%d" % kept], root)
        if status != 0:
            problems.append("--undo=1-%d: exit %d, %r" % (kept, status, output[-300:]))
    after = state(root)
    if after != before:
        lines = sorted(set(before[0]) ^ set(after[0]))
        xattrs = sorted(set(before[1].items()) ^ set(after[1].items()))
        problems.append("the undo of every run did not give the tree back: %d lines and "
                        "%d extended attributes differ, %r"
                        % (len(lines), len(xattrs), (lines + xattrs)[:4]))
    return problems


def main():
    tool = Tool(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    seed = os.environ.get("DUSTR_SEED", "runs meet")
    checks = [("%s, round %d" % (name, i + 1),
               lambda paths=paths, i=i, name=name: one_round(tool, paths, "%s %s %d"
                                                             % (seed, name, i)))
              for name, paths in SETS for i in range(rounds)]
    report(*run_checks(checks))


if __name__ == "__main__":
    main()
