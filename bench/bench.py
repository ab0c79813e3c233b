"""Times dustr against find, the floor program and the least any sweep can
do (floor known, on one thread and split over several, and floor list for
list mode) on trees made fresh for every timed run; the contenders run
alternately, round after round. Prints medians and medians of the per-round
ratios, the system calls per directory (strace) and peak memory.

    python3 bench/bench.py BUILD_DIR [--rounds N] [--dir DIR] [--cold]
                           [--sets SET,...] [--old OLD_DUSTR]
    python3 bench/bench.py BUILD_DIR --net NETFS_SH [--rounds N]

The first form works on tmpfs (/dev/shm) or on any directory given with
--dir. --cold drops the page cache before every timed run (as root), for a
directory on a disk. --sets picks some of the sets: empty, third, leaf
(removal of the three trees), list, restore (the empty tree removed with
its journal, with --restore-log and without either, against floor known
with and without the least an exact journal adds), scale, syscalls,
sequential (--jobs 1 against --old alone, on the three trees and in list
mode), and jobs-leaf and jobs-empty (every mode on the default jobs
against --jobs 1, on 1,111,111 directories, with a file in every leaf or
all empty, and each mode's peak memory). --old adds an earlier build of
dustr, run with no options, beside this one's --no-undo runs, with --jobs
1 and without.

A removal run keeps a journal by default. The contenders named with
--no-undo sweep without it, as every removal did before the journal; those
marked "(journal)" keep it, in XDG_STATE_HOME, which points to a directory
of the bench's own beside the trees (on the same file system, the network
set's on the local disk). DUSTR_JOURNAL_RUNS keeps three there, so that
each run prunes one, as a user's runs do once twenty are kept. The
jobs-leaf and jobs-empty sets run every mode with --no-undo.

The second form runs the network set: 1,111 directories behind the sshfs
mount that NETFS_SH made (netfs.sh up), with no delay and with 0.3 ms each
way (0.6 ms round trips), switching the delay itself.
(bench/run.sh builds everything and passes its arguments on.)
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ARGS = argparse.ArgumentParser()
ARGS.add_argument("build")
ARGS.add_argument("--rounds", type=int, default=7)
ARGS.add_argument("--dir", default="/dev/shm")
ARGS.add_argument("--net", metavar="NETFS_SH")
ARGS.add_argument("--cold", action="store_true")
ARGS.add_argument("--sets", default="empty,third,leaf,list,restore,scale,syscalls")
ARGS.add_argument("--old", metavar="OLD_DUSTR")
ARGS.add_argument("--threads", type=int, default=2,
                  help="the threads of the split floor known and floor list (default 2)")
OPTIONS = ARGS.parse_args()

BUILD = os.path.abspath(OPTIONS.build)
DUSTR = os.path.join(BUILD, "dustr")
FLOOR = os.path.join(BUILD, "bench", "floor")
BASE = OPTIONS.dir
NO_UNDO = "--no-undo"

# The least any sweep can do: it knows the tree, so it opens only the
# directories that hold something and removes each empty one with one call.
KNOWN = "floor known T"
# And the least an exact journal adds to that: the reads of each record,
# made without opening the directory, and one write of a directory's
# records before its entries go.
EXACT = "floor known T --journal"
SETS = set(OPTIONS.sets.split(","))

FILES = {"empty": ("all empty", 0), "third": ("a file in every third leaf", 3),
         "leaf": ("a file in every leaf", 1)}


def count(fanout, depth):
    return sum(fanout ** level for level in range(depth + 1))


def fresh_tree(fanout, depth, every=0):
    work = tempfile.mkdtemp(dir=BASE, prefix="dustr-bench-")
    os.mkdir(os.path.join(work, "run"))
    made = subprocess.run([FLOOR, "make", "run/T", str(fanout), str(depth), str(every)],
                          cwd=work)
    if made.returncode != 0:
        # A tmpfs runs out of inodes before it runs out of room: the tree
        # with a file in every leaf of 1,111,111 directories takes 2.1 million.
        shutil.rmtree(work)
        sys.exit("can't make a tree of %d directories in %s" % (count(fanout, depth), BASE))
    return work


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def timed(command, cwd):
    """Wall time of one run, its output going to a file."""
    if OPTIONS.cold:
        drop_caches()
    with open(os.path.join(cwd, "..", "out.txt"), "wb") as out:
        start = time.perf_counter()
        rc = subprocess.run(command, cwd=cwd, stdout=out).returncode
        elapsed = time.perf_counter() - start
    if rc not in (0, 1):
        sys.exit("failed: %r" % command)
    return elapsed


def peak_memory(command, fanout, depth):
    """Peak resident memory (KiB) of one run on a fresh tree."""
    work = fresh_tree(fanout, depth)
    try:
        with open(os.path.join(work, "out.txt"), "wb") as out:
            result = subprocess.run([FLOOR, "peak"] + command, stdout=out,
                                    stderr=subprocess.PIPE,
                                    cwd=os.path.join(work, "run"))
        return int(result.stderr.split()[-1])
    finally:
        shutil.rmtree(work)


def race(contenders, fanout, depth, rounds, every=0, depths=None):
    """{name: [seconds...]}: a fresh tree for every run, `depth` levels deep
    unless depths names another depth for a contender."""
    depths = depths or {}
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, command in contenders.items():
            work = fresh_tree(fanout, depths.get(name, depth), every)
            try:
                times[name].append(timed(command, os.path.join(work, "run")))
            finally:
                shutil.rmtree(work)
    return times


CALL = re.compile(rb"^(?:\d+ +)?[a-z_0-9]+\(")


def syscalls_per_directory(args, fanout, depth, every):
    """Counted from the whole trace: strace -c passes over the calls it has
    no name for (statx's newer neighbours listxattrat and file_getattr).
    strace makes every call wait as a network would, so the journal's
    records are read one after another, as on a local file system."""
    work = fresh_tree(fanout, depth, every)
    try:
        trace = os.path.join(work, "strace.txt")
        with open(os.path.join(work, "out.txt"), "wb") as out:
            subprocess.run(["strace", "-f", "-qq", "-e", "signal=none", "-o", trace, DUSTR] +
                           args, cwd=os.path.join(work, "run"), stdout=out, check=True,
                           env=dict(os.environ, DUSTR_READS_AT_ONCE="never"))
        with open(trace, "rb") as lines:
            calls = sum(1 for line in lines if CALL.match(line))
        return calls / count(fanout, depth)
    finally:
        shutil.rmtree(work)


def ratio(times, a, b):
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def report(title, times, against, peak=None):
    print("\n%s (median of %d runs)" % (title, len(next(iter(times.values())))))
    for name, runs in times.items():
        line = "  %-40s %8.3f s" % (name, statistics.median(runs))
        if peak and name in peak:
            line += "  peak %5.1f MiB" % (peak[name] / 1024)
        print(line)
    for a, b in against:
        print("  %s / %s = %.3f (median ratio)" % (a, b, ratio(times, a, b)))


def known(fanout, depth, every, threads=1, journal=None):
    command = [FLOOR, "known", "T", str(fanout), str(depth), str(every)]
    if threads > 1:
        command += ["--threads", str(threads)]
    return command + ["--journal", journal] if journal else command


# Every mode on the default jobs against one thread, on 1,111,111
# directories, with the most each ratio may be. With a file in every leaf
# nothing goes, so one tree serves a whole round; on the empty tree each
# run that removes gets a tree of its own, and the others share one.
JOBS_MODES = {
    "leaf": (1, [("-v", 0.8), ("-d", 0.8), ("--json -v", 0.8), ("", 1.0), ("-l", 1.0),
                 ("-n", 1.0), ("--json", 1.0), ("-0", 1.0), ("-l -v", 1.0), ("-d -l", 1.0)]),
    "empty": (0, [("", 0.8), ("-l", 0.8), ("-l -0", 0.8), ("--json", 0.8), ("-v", 1.0),
                  ("-d", 1.0), ("-0", 1.0), ("-n", 1.0), ("-l -v", 1.0), ("--json -l", 1.0),
                  ("-n -v", 1.0)]),
}


def removes(mode):
    return "-l" not in mode.split() and "-n" not in mode.split()


def timed_peak(command, cwd):
    """Wall time and peak resident memory (KiB) of one run through floor
    peak, its output going to a file."""
    with open(os.path.join(cwd, "..", "out.txt"), "wb") as out:
        start = time.perf_counter()
        result = subprocess.run([FLOOR, "peak"] + command, cwd=cwd, stdout=out,
                                stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    if result.returncode not in (0, 1):
        sys.exit("failed: %r" % command)
    return elapsed, int(result.stderr.split()[-1])


def jobs_against_one(key):
    """Each mode with the default jobs against --jobs 1, taking turns (which
    of the two goes first alternates by round), output to a file, with the
    peak memory of each run."""
    fanout, depth = 10, 6
    every, modes = JOBS_MODES[key]
    base = [NO_UNDO]
    times = {mode: ([], []) for mode, _ in modes}
    peaks = {mode: [] for mode, _ in modes}

    def turns(round_number, mode, cwd=None):
        """Both contenders, in the order of the round, on the tree at cwd or
        each on a fresh one."""
        contenders = [(0, mode.split()), (1, ["-j1"] + mode.split())]
        if round_number % 2:
            contenders.reverse()
        for index, args in contenders:
            work = None if cwd else fresh_tree(fanout, depth, every)
            try:
                seconds, peak = timed_peak([DUSTR] + base + args + ["T"],
                                           cwd or os.path.join(work, "run"))
            finally:
                if work:
                    shutil.rmtree(work)
            times[mode][index].append(seconds)
            peaks[mode].append(peak)

    # One tree at a time: two of the larger ones don't fit the inodes of a
    # tmpfs of this machine's size.
    shared = [mode for mode, _ in modes if every or not removes(mode)]
    # What two threads can gain at all while the set runs: this machine's
    # two cores are shared, and whatever else runs takes one of them.
    floors = ([], [])
    for round_number in range(OPTIONS.rounds):
        work = fresh_tree(fanout, depth, every)
        try:
            for mode in shared:
                turns(round_number, mode, os.path.join(work, "run"))
            for index, threads in ((0, ["--threads", "2"]), (1, [])):
                floors[index].append(timed([FLOOR, "list", "T"] + threads,
                                           os.path.join(work, "run")))
        finally:
            shutil.rmtree(work)
        for mode, _ in modes:
            if mode not in shared:
                turns(round_number, mode)
    print("\nevery mode on the default jobs against -j1, %s, %d directories (median of %d "
          "runs; the ratio is the median of each round's; peak: the most of any run)"
          % (FILES[key][0], count(fanout, depth), OPTIONS.rounds))
    print("  %-12s %9s %9s %7s %6s %11s %10s" % ("mode", "default", "-j1", "ratio", "goal",
                                                 "ratios", "peak"))
    for mode, goal in modes:
        default, one = times[mode]
        ratios = sorted(a / b for a, b in zip(default, one))
        print("  %-12s %8.3fs %8.3fs %7.3f %6.2f %5.2f-%-5.2f %6.1f MiB%s"
              % (mode or "(removal)", statistics.median(default), statistics.median(one),
                 statistics.median(ratios), goal, ratios[0], ratios[-1],
                 max(peaks[mode]) / 1024,
                 "" if statistics.median(ratios) <= goal else "  over the goal"))
    ratios = sorted(a / b for a, b in zip(*floors))
    print("  floor list T on 2 threads against 1: %.3f (%.2f-%.2f)"
          % (statistics.median(ratios), ratios[0], ratios[-1]))


def with_restore_log(fanout, depth):
    """The all-empty tree removed with its journal, with the restore log
    (beside the tree on the same file system) instead, and without either;
    against the least a sweep does without a journal and with an exact one,
    on as many threads."""
    log = "dustr --restore-log ../restore.log T"
    bare, journal = "dustr --no-undo T", "dustr T (journal)"
    split = "%s --threads %d" % (KNOWN, OPTIONS.threads)
    exact = "%s --threads %d" % (EXACT, OPTIONS.threads)
    contenders = {bare: [DUSTR, NO_UNDO, "T"], journal: [DUSTR, "T"],
                  log: [DUSTR, "--restore-log", "../restore.log", "T"],
                  split: known(fanout, depth, 0, OPTIONS.threads),
                  exact: known(fanout, depth, 0, OPTIONS.threads, "../floor.log")}
    against = [(journal, bare), (log, bare), (journal, exact), (exact, split), (bare, split)]
    if OPTIONS.old:
        old = "old dustr T (journal)"
        contenders[old] = [OPTIONS.old, "T"]
        against.append((journal, old))
    times = race(contenders, fanout, depth, OPTIONS.rounds)
    report("removal with the journal or the restore log, all empty", times, against)
    print("  journal bytes per directory: %.1f" % journal_bytes_per_directory(fanout, depth))
    if shutil.which("strace"):
        print("  system calls per directory with the journal: %.2f" % syscalls_per_directory(
            ["T"], fanout, depth, 0))
        print("  system calls per directory with the log: %.2f" % syscalls_per_directory(
            ["--restore-log", "../restore.log", "T"], fanout, depth, 0))


def journal_bytes_per_directory(fanout, depth):
    """The size of one run's records (a restore log: the journal's format)
    over the directories it removed."""
    work = fresh_tree(fanout, depth)
    try:
        with open(os.path.join(work, "out.txt"), "wb") as out:
            subprocess.run([DUSTR, "--restore-log", "../restore.log", "T"], stdout=out,
                           cwd=os.path.join(work, "run"), check=True)
        return os.path.getsize(os.path.join(work, "restore.log")) / count(fanout, depth)
    finally:
        shutil.rmtree(work)


def journals_beside(base):
    """The journals of the runs timed go to a directory of the bench's own
    on base, never to the user's own."""
    state = tempfile.mkdtemp(dir=base, prefix="dustr-bench-state-")
    os.environ["XDG_STATE_HOME"] = state
    os.environ["DUSTR_JOURNAL_RUNS"] = "3"
    return state


def local():
    state = journals_beside(BASE)
    try:
        local_sets()
    finally:
        shutil.rmtree(state)


def local_sets():
    fanout, depth = 10, 5
    dirs = count(fanout, depth)
    split = "%s --threads %d" % (KNOWN, OPTIONS.threads)
    print("trees of %d directories (%d per directory, %d levels below the top) on %s%s"
          % (dirs, fanout, depth, BASE, ", page cache dropped before each run"
             if OPTIONS.cold else ""))
    for key, (tree, every) in FILES.items():
        if key not in SETS:
            continue
        removal = {
            "dustr --no-undo T": [DUSTR, NO_UNDO, "T"],
            "dustr --no-undo -j1 T": [DUSTR, NO_UNDO, "-j1", "T"],
            "dustr T (journal)": [DUSTR, "T"],
            "floor sweep T": [FLOOR, "sweep", "T"],
            KNOWN: known(fanout, depth, every),
            split: known(fanout, depth, every, OPTIONS.threads),
            "find T -depth -type d -empty -delete":
                ["find", "T", "-depth", "-type", "d", "-empty", "-delete"],
        }
        against = [("dustr --no-undo T", "floor sweep T"), ("dustr --no-undo T", KNOWN),
                   ("dustr --no-undo T", split),
                   ("dustr --no-undo T", "find T -depth -type d -empty -delete"),
                   ("dustr --no-undo -j1 T", "floor sweep T"), (split, "floor sweep T"),
                   ("dustr T (journal)", "dustr --no-undo T")]
        if BASE != "/dev/shm":
            # On a disk each run takes seconds: dustr, find and the split
            # floor alone.
            for name in ("floor sweep T", KNOWN):
                del removal[name]
            against = [("dustr --no-undo T", "find T -depth -type d -empty -delete"),
                       ("dustr --no-undo T", split),
                       ("dustr --no-undo -j1 T", "find T -depth -type d -empty -delete"),
                       ("dustr T (journal)", "dustr --no-undo T")]
        if OPTIONS.old:
            removal["old dustr T"] = [OPTIONS.old, "T"]
            against += [("dustr --no-undo -j1 T", "old dustr T"),
                        ("dustr --no-undo T", "old dustr T")]
        times = race(removal, fanout, depth, OPTIONS.rounds, every)
        peak = {"dustr --no-undo T": peak_memory([DUSTR, NO_UNDO, "T"], fanout, depth)} \
            if every == 0 else None
        report("removal, %s" % tree, times, against, peak)

    if "list" in SETS:
        # The least a listing on this many threads can do: the top's
        # subtrees split among them.
        split_list = "floor list T --threads %d" % OPTIONS.threads
        listing = {"dustr -l T": [DUSTR, "-l", "T"],
                   "dustr -j1 -l T": [DUSTR, "-j1", "-l", "T"],
                   "floor list T": [FLOOR, "list", "T"],
                   split_list: [FLOOR, "list", "T", "--threads", str(OPTIONS.threads)],
                   "find T -type d -empty": ["find", "T", "-type", "d", "-empty"]}
        against = [("dustr -l T", "find T -type d -empty"),
                   ("dustr -l T", "floor list T"),
                   ("dustr -l T", split_list),
                   (split_list, "find T -type d -empty"),
                   ("dustr -j1 -l T", "find T -type d -empty"),
                   ("floor list T", "find T -type d -empty")]
        if BASE != "/dev/shm":
            del listing["floor list T"]
            del listing[split_list]
            against = [("dustr -l T", "find T -type d -empty"),
                       ("dustr -j1 -l T", "find T -type d -empty")]
        if OPTIONS.old:
            listing["old dustr -l T"] = [OPTIONS.old, "-l", "T"]
            against += [("dustr -j1 -l T", "old dustr -l T"), ("dustr -l T", "old dustr -l T")]
        times = race(listing, fanout, depth, OPTIONS.rounds)
        report("list mode, all empty", times, against)

    if "sequential" in SETS and OPTIONS.old:
        # --jobs 1 against the earlier build alone, so that many rounds fit.
        for key, (tree, every) in FILES.items():
            times = race({"dustr --no-undo -j1 T": [DUSTR, NO_UNDO, "-j1", "T"],
                          "old dustr T": [OPTIONS.old, "T"]},
                         fanout, depth, OPTIONS.rounds, every)
            report("one thread, removal, %s" % tree, times,
                   [("dustr --no-undo -j1 T", "old dustr T")])
        times = race({"dustr -j1 -l T": [DUSTR, "-j1", "-l", "T"],
                      "old dustr -l T": [OPTIONS.old, "-l", "T"]},
                     fanout, depth, OPTIONS.rounds)
        report("one thread, list mode, all empty", times, [("dustr -j1 -l T", "old dustr -l T")])

    if "restore" in SETS:
        with_restore_log(fanout, depth)

    for key in ("leaf", "empty"):
        if "jobs-" + key in SETS:
            jobs_against_one(key)

    if "scale" in SETS:
        # The small and the large tree take turns, so both see the same
        # machine.
        big = count(fanout, depth + 1)
        small_name = "dustr --no-undo T (%d dirs)" % dirs
        big_name = "dustr --no-undo T (%d dirs)" % big
        times = race({small_name: [DUSTR, NO_UNDO, "T"], big_name: [DUSTR, NO_UNDO, "T"]},
                     fanout, depth, max(3, OPTIONS.rounds // 2), 1,
                     depths={big_name: depth + 1})
        report("scaling, a file in every leaf", times, [(big_name, small_name)],
               {big_name: peak_memory([DUSTR, NO_UNDO, "T"], fanout, depth + 1)})

    if "syscalls" in SETS:
        if not shutil.which("strace"):
            print("system calls: strace is not installed")
            return
        print("\nsystem calls per directory, over all threads (strace -f -c):")
        for args in ([NO_UNDO, "T"], ["-l", "T"], [NO_UNDO, "-j8", "T"], ["T"]):
            for tree, every in FILES.values():
                print("  dustr %-16s %-28s %.2f" % (" ".join(args), tree + ":",
                      syscalls_per_directory(args, fanout, depth, every)))


def set_delay(usec):
    subprocess.run(["bash", OPTIONS.net, "delay", str(usec)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def network():
    global BASE
    state = journals_beside(tempfile.gettempdir())
    try:
        network_sets()
    finally:
        shutil.rmtree(state)


def network_sets():
    global BASE
    BASE = os.path.join(os.environ.get("NETFS_BASE", "/tmp/netfs"), "mnt")
    fanout, depth = 10, 3
    split = "%s --threads 10" % KNOWN
    exact = "%s --threads 10" % EXACT
    print("trees of %d directories on %s (sshfs)" % (count(fanout, depth), BASE))
    contenders = {
        "one file per leaf": (1, {
            "dustr -l T": [DUSTR, "-l", "T"],
            "dustr --no-undo T": [DUSTR, NO_UNDO, "T"],
            "find T -type d -empty": ["find", "T", "-type", "d", "-empty"],
        }, [("dustr -l T", "find T -type d -empty"),
            ("dustr --no-undo T", "find T -type d -empty")]),
        "all empty": (0, {
            "dustr -l T": [DUSTR, "-l", "T"],
            "dustr --no-undo T": [DUSTR, NO_UNDO, "T"],
            "dustr T (journal)": [DUSTR, "T"],
            "dustr --no-undo -j1 T": [DUSTR, NO_UNDO, "-j1", "T"],
            KNOWN: known(fanout, depth, 0),
            split: known(fanout, depth, 0, 10),
            # Its records go where dustr's journal goes: the local disk.
            exact: known(fanout, depth, 0, 10,
                         os.path.join(os.environ["XDG_STATE_HOME"], "floor.log")),
            "find T -depth -type d -empty -delete":
                ["find", "T", "-depth", "-type", "d", "-empty", "-delete"],
        }, [("dustr --no-undo T", "find T -depth -type d -empty -delete"),
            ("dustr --no-undo T", split), ("dustr T (journal)", "dustr --no-undo T"),
            ("dustr T (journal)", exact), (exact, split),
            (KNOWN, "find T -depth -type d -empty -delete")]),
    }
    if OPTIONS.old:
        _, commands, against = contenders["all empty"]
        commands["old dustr T (journal)"] = [OPTIONS.old, "T"]
        against.append(("dustr T (journal)", "old dustr T (journal)"))
    medians = {}
    for delay in (0, 300):
        set_delay(delay)
        for tree, (every, commands, against) in contenders.items():
            times = race(commands, fanout, depth, OPTIONS.rounds, every)
            report("%s, %s" % (tree, "no delay" if delay == 0 else
                                "0.6 ms round trips"), times, against)
            for name, runs in times.items():
                medians[(tree, name, delay)] = statistics.median(runs)
    set_delay(0)
    print("\nlatency hidden (time with 0.6 ms round trips / time without):")
    for tree, (_, commands, _) in contenders.items():
        for name in commands:
            if name.startswith("dustr"):
                print("  %-20s %-12s %.2f" % (tree, name, medians[(tree, name, 300)]
                                              / medians[(tree, name, 0)]))


if __name__ == "__main__":
    network() if OPTIONS.net else local()
