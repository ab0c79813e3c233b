"""Randomized end-to-end test: many random trees (directories, files, hidden
files, junk files, links, fifos) swept with random switch positions,
exclusions and junk patterns, and several paths a run, every other round
also with --json and the others with -0, one round in three also with a
restore log and then restored; and a batch of trees
whose directories have random ages, swept with --min-age. An independent
model over an in-memory copy of the tree taken before the run predicts the
output, the exit status and the tree left.

    python3 random_trees.py path/to/dustr [rounds] [seed]

The seed is printed first; pass it back to replay a failure.
"""

import os
import random
import sys
import time

import events
import model
from harness import (Fixture, Tool, again_on_wine_fault, build_tree, report,
                     snapshot)

NAMES = ["a", "b", "c", "dd", ".h", "x y", "-v", "\udcff", "Thumbs.db", "._x"]
# What is left alone, and what is junk: patterns of every form.
PATTERNS = ["dd", "/t/b", "**/c", "b/", "t/a/**", "*.h", "x?y", "t/*/a"]
JUNK = ["Thumbs.db", "._*", ".h"]
# The Windows program reads its switches by their second letter, in either
# case; a bare "/" is passed over. Whole words hold for the whole run.
SWITCHES = ["-l", "-v", "-d", "-x", "-LIST", "-", "-V", "-D", "-n", "-k",
            "-N", "-Keep", "-no-default-excludes"] + \
    ["-exclude:" + p for p in PATTERNS] + ["-junk:" + j for j in JUNK]
# On POSIX, options as GNU tools take them: bundled, long, abbreviated.
GNU_OPTIONS = ["-l", "-v", "-d", "-n", "-k", "-vn", "-kl", "-dv", "-nkv",
               "--list", "--verbose", "--dry-run", "--keep-top", "--dry",
               "--keep", "--verb", "--li", "--no-default-excludes"] + \
    ["--exclude=" + p for p in PATTERNS] + ["--junk=" + j for j in JUNK]
GNU_ENDINGS = ["-?", "-h", "--help", "--version", "-vh", "--bogus", "-x",
               "-LIST", "--list=yes", "--ver"]
# The Windows program sees names in UTF-8 and can't take fifos.
WINDOWS_NAMES = [n for n in NAMES if n != "\udcff"] + ["\u00fc", "\u65e5\u672c"]


def random_tree(rng, windows):
    """Entries in the harness notation, plus the directories, files and links
    made, as candidates for the command line."""
    entries, dirs, others, links = [], [], [], []
    used = set()
    entries.append("out/e/f/")  # an outside tree that links lead to
    entries.append("out/g/")

    def grow(path, depth):
        for _ in range(rng.randint(0, 4 if depth < 3 else 1)):
            name = rng.choice(WINDOWS_NAMES if windows else NAMES)
            child = path + "/" + name if path else name
            if child in used:
                continue
            used.add(child)
            roll = rng.random()
            if roll < 0.55 and depth < 5:
                entries.append(child + "/")
                dirs.append(child)
                grow(child, depth + 1)
            elif roll < 0.70:
                entries.append(child)
                others.append(child)
            elif roll < 0.85:
                target = rng.choice(["out", "out/e", "nowhere", ".", "..",
                                     "../" + name, "t"])
                entries.append(child + " -> " + target)
                links.append(child)
            elif not windows:
                entries.append(child + "|")
                others.append(child)

    entries.append("t/")
    dirs.append("t")
    grow("t", 1)
    return entries, dirs, others, links


def random_args(rng, dirs, others, links, windows):
    paths = []
    for _ in range(rng.randint(1, 4)):
        roll = rng.random()
        if roll < 0.6:
            path = rng.choice(dirs)
            if rng.random() < 0.1:
                path += "/"
        elif roll < 0.7 and links:
            path = rng.choice(links)
        elif roll < 0.8 and others:
            path = rng.choice(others)
        elif roll < 0.9:
            path = rng.choice(["missing", "t/missing", "out", ""])
        else:
            path = rng.choice(dirs) + "/" + rng.choice(WINDOWS_NAMES if windows else NAMES)
        paths.append(path)
    switches = SWITCHES if windows else GNU_OPTIONS
    args = []
    # On POSIX, paths that start with a dash come after "--".
    dashed = [p for p in paths if p.startswith("-") and not windows]
    for path in paths:
        while rng.random() < 0.4:
            args.append(rng.choice(switches))
        if path not in dashed:
            args.append(path)
    while rng.random() < 0.3:
        args.append(rng.choice(switches))
    if dashed:
        args += ["--"] + dashed
    if rng.random() < 0.03 and not windows:
        args.insert(rng.randrange(len(args) + 1), rng.choice(GNU_ENDINGS))
    return args


def windows_form(args):
    """Switches as the Windows program takes them; a dash path stays one."""
    return ["/" + a[1:] if a in SWITCHES or a.startswith("-min-age:")
            else a.replace("/", "\\") for a in args]


def preview_matches_removal(tool, rng, entries, dirs):
    """The preview of a tree says what its removal does: -n prints "Would
    remove" where the removal prints "Removed", and every other line the
    same; and the preview leaves the tree as it was. Both run on one copy,
    the preview first, so that both see its directories listed in the same
    order: two copies built alike need not list alike. (Wine hides links
    that lead nowhere from listings, so there a preview can't see what will
    refuse a removal: POSIX only.)"""
    path = rng.choice(dirs)
    switches = rng.sample(["-v", "-d", "-k"], rng.randint(0, 2))
    with Fixture() as root:
        build_tree(root, entries)
        before = snapshot(root)
        preview, preview_rc = tool.run(switches + ["-n", path], root)
        problems = []
        if snapshot(root) != before:
            problems.append("the preview changed the tree")
        removal, removal_rc = tool.run(switches + [path], root)
        if preview.replace(b"Would remove ", b"Removed ") != removal or \
                preview_rc != removal_rc:
            problems.append("preview %r of %s:\n  %r (%d)\n  removal %r (%d)"
                            % (switches, path, preview, preview_rc, removal,
                               removal_rc))
        return problems


def sweep_round(tool, entries, args):
    """Runs args over a fresh copy of the tree; returns the arguments as run,
    the model's (output, exit status, tree left) and the program's."""
    with Fixture() as root:
        build_tree(root, entries)
        want_out, want_rc, want_after = model.predict(root, args, tool.windows)
        if tool.windows:
            args = windows_form(args)
            want_out = want_out.replace("/", "\\")
        got_out, got_rc = tool.run(args, root)
        return args, (want_out, want_rc, want_after), (got_out, got_rc, snapshot(root))


def json_round(tool, entries, args):
    """The same run with --json on a fresh copy: the same tree left and exit
    status, and an object for every line the text gives, then the summary
    (the text's summary lines only where -d asks for them)."""
    with Fixture() as root:
        build_tree(root, entries)
        run = model.predict_run(root, args, tool.windows)
        want_after = model.entries(run.root)
        args = ["/json"] + windows_form(args) if tool.windows else ["--json"] + args
        got, rc = tool.run(args, root)
        problems = []
        if run.ended is None:
            text = "".join(run.out)
            if tool.windows:
                text = text.replace("/", "\\")
            problems += events.check_against_text(got, os.fsencode(text),
                                                  run.summarized)
        if rc != run.status:
            problems.append("--json exit status: want %d, got %d" % (run.status, rc))
        if snapshot(root) != want_after:
            problems.append("--json tree left:\n  want %r\n  got  %r"
                            % (want_after, snapshot(root)))
        return problems


def null_round(tool, entries, args):
    """The same run with -0 on a fresh copy: the paths of the text's result
    lines, each ended by NUL, on standard output, and every other line on
    standard error as text; the same exit status and tree left. (The random
    names hold no line feed, so the text splits into its lines.)"""
    with Fixture() as root:
        build_tree(root, entries)
        run = model.predict_run(root, args, tool.windows)
        want_after = model.entries(run.root)
        args = ["/null"] + windows_form(args) if tool.windows else ["-0"] + args
        got, rc = tool.run(args, root)
        problems = []
        if run.ended is None:
            text = "".join(run.out)
            if tool.windows:
                text = text.replace("/", "\\")
            paths, others = model.null_form(os.fsencode(text))
            if (got, tool.last_stderr) != (paths, others):
                problems.append("-0 output:\n  want %r\n       %r\n  got  %r\n       %r"
                                % (paths, others, got, tool.last_stderr))
        if rc != run.status:
            problems.append("-0 exit status: want %d, got %d" % (run.status, rc))
        if snapshot(root) != want_after:
            problems.append("-0 tree left:\n  want %r\n  got  %r"
                            % (want_after, snapshot(root)))
        return problems


def directory_modes(root):
    """The mode of every directory under root."""
    modes = {}
    for here, dirs, _ in os.walk(os.fsencode(root)):
        for name in dirs:
            path = os.path.join(here, name)
            if not os.path.islink(path):
                modes[os.path.relpath(path, os.fsencode(root))] = os.lstat(path).st_mode
    return modes


def restore_round(tool, entries, args):
    """The same run with a restore log: the same output, exit status and tree
    left; then --restore makes the tree whole again, every directory and
    junk file back, each directory with its mode (on POSIX: the Windows
    program records no mode, and Wine makes directories with its own)."""
    def state(root):
        return snapshot(root), {} if tool.windows else directory_modes(root)

    with Fixture() as root:
        build_tree(root, entries)
        before = state(root)
        want_out, want_rc, want_after = model.predict(root, args, tool.windows)
        log = os.path.basename(root) + ".log"  # beside the tree, not in it
        if tool.windows:
            args = ["/restore-log:..\\" + log] + windows_form(args)
            want_out = want_out.replace("/", "\\")
        else:
            args = ["--restore-log=../" + log] + args
        got_out, got_rc = tool.run(args, root)
        problems = []
        if (got_out, got_rc, snapshot(root)) != (os.fsencode(want_out), want_rc, want_after):
            problems.append("with the log %r:\n  want %r (%d) %r\n  got  %r (%d) %r" % (
                args, os.fsencode(want_out), want_rc, want_after, got_out, got_rc,
                snapshot(root)))
        log = os.path.join(os.path.dirname(root), log)
        if os.path.exists(log):
            restore = "/restore:" + log.replace("/", "\\") if tool.windows else "--restore=" + log
            out, rc = tool.run([restore], root)
            os.unlink(log)
            if rc != 0 or b"Can't" in out or b"without" in out:
                problems.append("the restore said %r (%d) %r" % (out, rc, tool.last_stderr))
        if state(root) != before:
            problems.append("not whole again after the restore:\n  want %r\n  got  %r" % (
                before, state(root)))
        return problems


def aged_rounds(tool, rng, rounds, seed):
    """Trees made first and left to age; then, round by round, some of
    their directories are touched (changed now) just before a run with
    --min-age that they are younger than and the others older than."""
    min_age, aged = 2, 4  # seconds
    with Fixture() as base:
        made = []
        for number in range(rounds):
            root = os.path.join(base, "r%d" % number)
            os.mkdir(root)
            entries, dirs, others, links = random_tree(rng, tool.windows)
            build_tree(root, entries)
            args = random_args(rng, dirs, others, links, tool.windows)
            args.insert(rng.randrange(len(args) + 1),
                        "-min-age:%ds" % min_age if tool.windows else "--min-age=%ds" % min_age)
            young = [d for d in dirs + ["out/g"] if rng.random() < 0.3]
            made.append((root, entries, args, young))
        time.sleep(aged)
        passed = failed = 0
        for number, (root, entries, args, young) in enumerate(made):
            for path in young:
                os.utime(os.path.join(root, path))
            want_out, want_rc, want_after = model.predict(root, args, tool.windows, young)
            run_args = windows_form(args) if tool.windows else args
            if tool.windows:
                want_out = want_out.replace("/", "\\")
            got_out, got_rc = tool.run(run_args, root)
            got_after = snapshot(root)
            if (got_out, got_rc, got_after) == (os.fsencode(want_out), want_rc, want_after):
                passed += 1
                continue
            failed += 1
            print("FAIL aged round %d (seed %d)\n  tree %r\n  young %r\n  args %r\n"
                  "  output:\n    want %r (%d)\n    got  %r (%d)\n  tree left:\n"
                  "    want %r\n    got  %r"
                  % (number, seed, entries, young, run_args, os.fsencode(want_out),
                     want_rc, got_out, got_rc, want_after, got_after))
    return passed, failed


def main():
    tool = Tool(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else \
        int(os.environ.get("DUSTR_SEED", time.time_ns() % 2**32))
    print("seed %d (replay: random_trees.py TOOL %d %d)" % (seed, rounds, seed))
    rng = random.Random(seed)
    passed = failed = 0
    for round_number in range(rounds):
        entries, dirs, others, links = random_tree(rng, tool.windows)
        args = random_args(rng, dirs, others, links, tool.windows)
        run_args, want, got = again_on_wine_fault(
            lambda: sweep_round(tool, entries, args))
        (want_out, want_rc, want_after), (got_out, got_rc, got_after) = want, got
        problems = []
        if not tool.windows:
            problems += preview_matches_removal(tool, rng, entries, dirs)
        if round_number % 2 == 0:
            problems += again_on_wine_fault(lambda: json_round(tool, entries, args))
        else:
            problems += again_on_wine_fault(lambda: null_round(tool, entries, args))
        if round_number % 3 == 0:
            problems += again_on_wine_fault(lambda: restore_round(tool, entries, args))
        if got_out != os.fsencode(want_out):
            problems.append("output:\n  want %r\n  got  %r"
                            % (os.fsencode(want_out), got_out))
        if got_rc != want_rc:
            problems.append("exit status: want %d, got %d" % (want_rc, got_rc))
        if got_after != want_after:
            problems.append("tree left:\n  want %r\n  got  %r"
                            % (want_after, got_after))
        if problems:
            failed += 1
            print("FAIL round %d (seed %d)\n  tree %r\n  args %r"
                  % (round_number, seed, entries, run_args))
            for p in problems:
                print("  " + p)
            if tool.last_stderr:
                print("  standard error: %r" % tool.last_stderr[-300:])
        else:
            passed += 1
    aged_passed, aged_failed = aged_rounds(tool, rng, max(rounds // 10, 5), seed)
    tool.close()
    report(passed + aged_passed, failed + aged_failed)


if __name__ == "__main__":
    main()
