"""dustr-mpi under mpirun: on K = 1 to 6 processes, in every mode, its
standard output and error, exit status and the tree it leaves are dustr
-j1's on an identical copy, also where every subtree that can goes to
another rank (and other ranks are seen to remove); --output gets those bytes instead of standard
output; a SIGTERM to rank 0, or to another process alone, stops the run
with whole lines in order and every removal journaled; a journal directory
that is not every process's is refused before anything is swept.

    python3 mpi_runs.py path/to/dustr-mpi path/to/dustr [ROUNDS]
"""

import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import (Fixture, Tool, build_tree, journals, memory_backed, newest_journal,
                    removals_held, report, run_checks, snapshot)
from random_trees import random_tree
import undo

MODES = [[], ["-v"], ["-l"], ["-n"], ["-k"], ["-d"], ["--json"], ["-0"], ["-v", "-l"],
         ["-d", "-n", "-k"], ["--json", "-v", "-k"], ["-0", "-l"], ["-d", "--json", "-n"]]
ENV = {"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
       # One machine: shared memory alone, and no hunt for networks.
       "OMPI_MCA_btl": "self,vader", "OMPI_MCA_plm_rsh_agent": "",
       # Under AddressSanitizer: Open MPI keeps what it allocates at its start
       # to the process's end, so a leak check would find MPI's blocks, not
       # the run's (dustr's own runs are leak-checked by every other test).
       "LSAN_OPTIONS": "detect_leaks=0"}
# mpirun's own words on a process that ended with a status other than 0.
MPIRUN_WORDS = re.compile(rb"-{20,}\n.*\Z", re.S)


# The tests' way of handing every subtree that can go to another rank, at
# every directory opened, none to a thread of the same rank.
HAND_OVER = {"DUSTR_HAND_TO_RANKS": "always", "DUSTR_OFFER_ALL": "always"}


def mpirun(program, k, args, cwd, stdout=subprocess.PIPE, prefix=(), env=None):
    command = ["mpirun", "--oversubscribe", "-n", str(k)] + list(prefix) + [program] + args
    return subprocess.Popen(command, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                            env=dict(os.environ, **ENV, **(env or {})))


def run_mpi(program, k, args, cwd, env=None, prefix=()):
    child = mpirun(program, k, args, cwd, env=env, prefix=prefix)
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.terminate()  # mpirun passes it on, and kills the ranks
        child.communicate()
        return b"", b"still running after 60 s", None
    if child.returncode != 0:
        err = MPIRUN_WORDS.sub(b"", err)
    return out, err, child.returncode


def same_run(mpi, dustr, entries, args, k, env=None):
    """dustr-mpi on k processes against dustr -j1, each on its own copy."""
    with Fixture(memory_backed()) as one, Fixture(memory_backed()) as many:
        build_tree(one, entries)
        build_tree(many, entries)
        want = dustr.run(["-j1"] + args, one)
        want_err = dustr.last_stderr
        got_out, got_err, got_rc = run_mpi(mpi, k, args, many, env)
        problems = []
        if got_out != want[0]:
            problems.append("output:\n  want %r\n  got  %r" % (want[0][:300], got_out[:300]))
        if got_err != want_err:
            problems.append("standard error:\n  want %r\n  got  %r" % (want_err[:300],
                                                                      got_err[:300]))
        if got_rc != want[1]:
            problems.append("exit status: want %d, got %r" % (want[1], got_rc))
        if snapshot(many) != snapshot(one):
            problems.append("the tree left is not dustr's")
        return problems


def rounds(mpi, dustr, count):
    rng = random.Random(os.environ.get("DUSTR_SEED", "mpi"))
    checks = []
    for r in range(count):
        entries, dirs, _, _ = random_tree(rng, False)
        paths = rng.sample(dirs, min(len(dirs), 2)) or ["missing"]
        env = HAND_OVER if r % 2 else None
        for mode in MODES:
            k = rng.randint(1, 6) if env else rng.randint(1, 4)
            args = mode + ["--junk=Thumbs.db"] + paths
            checks.append(("round %d, %d processes%s: %s"
                           % (r, k, ", every subtree handed over" if env else "",
                              " ".join(args)),
                           lambda e=entries, a=args, k=k, v=env: same_run(mpi, dustr, e, a,
                                                                          k, v)))
    # The output far behind the walks (a bound of 16 KiB on what is held):
    # the subtree the output reads gets its credits whatever the others
    # hold back; the run ends as dustr's.
    held = ["T/a%d/b%d/c%d/" % (a, b, c) for a in range(12) for b in range(12)
            for c in range(12)]
    for k in (2, 4):
        checks.append(("%d processes, the output far behind: -v T" % k,
                       lambda k=k: same_run(mpi, dustr, held, ["-v", "T"], k,
                                            {"DUSTR_MOST_HELD_BYTES": "16384"})))
    # A mistake on the command line on every rank count; the help and
    # --output's, which are dustr-mpi's own.
    for k in (1, 4):
        checks.append(("%d processes: --bogus T" % k,
                       lambda k=k: same_run(mpi, dustr, ["T/a/"], ["--bogus", "T"], k)))
        checks.append(("%d processes: --help, --output=" % k,
                       lambda k=k: own_lines(mpi, dustr, k)))
    return checks


def own_lines(mpi, dustr, k):
    """The help is dustr's with --output's line after the others; an empty
    --output is a mistake as an empty --restore-log is."""
    problems = []
    with Fixture(memory_backed()) as root:
        want, _ = dustr.run(["--help"], root)
        want += b"      --output=FILE          write to FILE what would go to standard output\n"
        got = run_mpi(mpi, k, ["--help"], root)
        if got != (want, b"", 0):
            problems.append("--help: want %r, got %r" % (want[-200:], got))
        want_err = b"dustr: option --output needs a value\nTry 'dustr --help'.\n"
        got = run_mpi(mpi, k, ["--output=", "T"], root)
        if got != (b"", want_err, 2):
            problems.append("--output=: got %r" % (got,))
    return problems


def output_file(mpi, dustr, k):
    """--output: the bytes dustr writes on standard output, none there."""
    entries = ["T/a/b/", "T/a/c/", "T/d/f", "T/e/"]
    with Fixture(memory_backed()) as one, Fixture(memory_backed()) as many:
        build_tree(one, entries)
        build_tree(many, entries)
        want, want_rc = dustr.run(["-j1", "-v", "T"], one)
        out, err, rc = run_mpi(mpi, k, ["--output=listing", "-v", "T"], many)
        with open(os.path.join(many, "listing"), "rb") as f:
            written = f.read()
        os.remove(os.path.join(many, "listing"))
        problems = []
        if (written, out, err, rc) != (want, b"", b"", want_rc):
            problems.append("want %r on the file, got %r, output %r, error %r, status %d"
                            % (want, written, out, err, rc))
        if snapshot(many) != snapshot(one):
            problems.append("the tree left is not dustr's")
        out, err, rc = run_mpi(mpi, k, ["--output=no/such/file", "T"], many)
        if (out, rc) != (b"", 2) or b"dustr: can't write no/such/file" not in err:
            problems.append("an unwritable --output: output %r, error %r, status %d"
                            % (out, err, rc))
        return problems


def other_ranks_remove(mpi, dustr):
    """With every subtree handed over, ranks other than 0 make removals
    (strace counts each rank's), and the run is still dustr's: with the
    journal and without."""
    if shutil.which("strace") is None:
        print("SKIP  other ranks remove: needs strace")
        return []
    entries = ["T/a%d/b%d/c%d/" % (a, b, c) for a in range(6) for b in range(6)
               for c in range(3)] + ["T/a1/b2/f", "T/a4/f"]
    problems = []
    for args in (["--no-undo", "-v", "T"], ["-v", "T"]):
        traces = tempfile.mkdtemp()
        try:
            with Fixture(memory_backed()) as one, Fixture(memory_backed()) as many:
                build_tree(one, entries)
                build_tree(many, entries)
                want = dustr.run(["-j1"] + args, one)
                trace = ('exec strace -f -qq -e trace=unlinkat -o "%s/rank.$OMPI_COMM_WORLD_RANK"'
                         ' "$@"' % traces)
                got = run_mpi(mpi, 3, args, many, HAND_OVER, prefix=["bash", "-c", trace, "-"])
                if got != (want[0], dustr.last_stderr, want[1]):
                    problems.append("%s: want %r, got %r" % (args, want, got))
                if snapshot(many) != snapshot(one):
                    problems.append("%s: the tree left is not dustr's" % args)
                removals = {}
                for name in os.listdir(traces):
                    with open(os.path.join(traces, name)) as f:
                        removals[name] = sum(1 for line in f if "AT_REMOVEDIR" in line
                                             and line.rstrip().endswith("= 0"))
                if not removals.get("rank.1", 0) + removals.get("rank.2", 0):
                    problems.append("%s: ranks 1 and 2 removed nothing: %r" % (args, removals))
        finally:
            shutil.rmtree(traces)
    return problems


BRANCHES, LEAVES = 200, 100
LINE = re.compile(rb"Removed T(/d\d+(/e\d+)?)?\Z")


def two_level_tree(root):
    """root/T/d<i>/e<j>, BRANCHES by LEAVES empty directories: every d<i>
    a subtree another rank may walk. Every directory's path below root."""
    paths = ["T"]
    for i in range(BRANCHES):
        paths.append("T/d%d" % i)
        for j in range(LEAVES):
            paths.append("T/d%d/e%d" % (i, j))
    for path in paths:
        os.mkdir(os.path.join(root, path))
    return paths


def last_run_removals():
    """What the last run's journal holds removed, in all its parts."""
    names = journals()
    if not names:
        return set()
    run = names[-1].split(".part-")[0].rsplit(".jsonl", 1)[0]
    where = os.path.dirname(newest_journal())
    held = set()
    for name in names:
        if name.startswith(run):
            held |= removals_held(os.path.join(where, name))
    return held


def rank_pid(mpirun_pid, rank):
    """The process of `rank` below mpirun."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if parent == mpirun_pid and b"OMPI_COMM_WORLD_RANK=%d" % rank in env:
            return int(pid)
    return None


def slowly(reader, until):
    """What `reader` gives, at about 0.5 MB/s until the time `until`, then
    as fast as it comes: mpirun sends its ranks SIGCONT at once and SIGTERM
    only a second later, so the run must still be going then (its walks
    may be over, not its output); a second after that it kills them, so
    what they recorded must be read by then, as a terminal or a file would
    take it."""
    parts = []
    while True:
        part = os.read(reader, 1024 if time.monotonic() < until else 1 << 16)
        if not part:
            return b"".join(parts)
        parts.append(part)
        if time.monotonic() < until:
            time.sleep(0.002)


def interrupted(mpi, whom):
    """SIGTERM to rank `whom` alone, or with None to mpirun (as Ctrl-C makes
    it), once the first lines are out, every subtree that can go walked by
    another rank: whole lines in order, one for each directory gone (mpirun
    passes the signal on a second later: the sweep may be over by then, and
    the output not), each journaled in the run's parts, and the run ended
    by the signal."""
    with Fixture(memory_backed()) as root:
        paths = two_level_tree(root)
        # The output is a pipe read only after the signal: the run waits
        # for it, with its first lines out, when the signal comes.
        log = os.path.join(root, "log")
        os.mkfifo(log)
        reader = os.open(log, os.O_RDONLY | os.O_NONBLOCK)
        child = mpirun(mpi, 3, ["--output=log", "-j1", "-d", "T"], root,
                       stdout=subprocess.DEVNULL, env=HAND_OVER)
        ready, first = [], b""
        deadline = time.monotonic() + 30
        while not first and time.monotonic() < deadline:
            ready, _, _ = select.select([reader], [], [], 1)
            first = os.read(reader, 1) if ready else b""
        target = child.pid if whom is None else rank_pid(child.pid, whom)
        if not first or target is None:
            child.kill()
            return ["no output, or rank %d not found below mpirun" % whom]
        os.kill(target, signal.SIGTERM)
        os.set_blocking(reader, True)
        text = first + (slowly(reader, time.monotonic() + 1.1) if whom is None else
                        b"".join(iter(lambda: os.read(reader, 1 << 16), b"")))
        os.close(reader)
        try:
            _, err = child.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            child.kill()
            return ["still running 20 s after the signal"]
        problems = []
        if child.returncode == 0:
            problems.append("exit status 0 after the signal")
        lines = text.split(b"\n")
        if lines[-1] != b"":
            problems.append("the last line is cut: %r" % lines[-1][-40:])
        removed = [line for line in lines[:-1] if not line.startswith(
            (b"Scaning level:", b"Return from "))]
        bad = [line for line in removed if not LINE.match(line)]
        if bad:
            problems.append("lines that are not whole Removed lines: %r" % bad[:3])
        said = {line[len(b"Removed "):].decode() for line in removed}
        if len(said) != len(removed):
            problems.append("a line twice")
        gone = {path for path in paths if not os.path.isdir(os.path.join(root, path))}
        if said != gone:
            problems.append("%d directories gone, %d Removed lines, %d of them not gone"
                            % (len(gone), len(removed), len(said - gone)))
        missing = {os.path.join(root, path) for path in gone} - last_run_removals()
        if missing:
            problems.append("%d removals not in the journal" % len(missing))
        return problems


WIDE = 8000  # directories T/I/J, 1,000 to a parent


def stopped_and_undone(mpi, dustr, rounds):
    """A tree of WIDE directories with modes, owners, times and extended
    attributes (ACLs among them, as getfattr dumps them), every subtree that
    can go walked by another of 4 ranks: swept whole, then stopped at random
    moments (SIGTERM to rank 0 or to another rank, SIGINT to mpirun), each
    time with whole Removed lines, one for each directory gone, each
    journaled; and after every run `dustr --undo` gives back exactly what
    find, getfattr and stat saw before."""
    for program in ("getfattr", "setfacl"):
        if shutil.which(program) is None:
            print("SKIP  stopped and undone: %s is not installed (acl, attr)" % program)
            return []
    return undo.on_a_tmpfs(os.environ.get("TMPDIR"),
                           lambda top: stopped_and_undone_in(mpi, dustr, top, rounds))


def links(path):
    """The link count of path, 0 once it is gone."""
    try:
        return os.stat(path).st_nlink
    except FileNotFoundError:
        return 0


def stopped_and_undone_in(mpi, dustr, top, rounds):
    undo.build_wide_tree(top, WIDE)
    for i in range(0, WIDE // 1000):
        subprocess.run(["setfacl", "-m", "u:1234:rx,g:2345:rwx", os.path.join(top, "T/%d/7" % i)],
                       check=True)
    before = undo.tree_state(top)
    rng = random.Random(os.environ.get("DUSTR_SEED", "stopped"))
    problems, whole, part_way = [], None, 0
    # mpirun stops passing on what the ranks write once it is signalled:
    # rank 0 writes the lines to a file itself.
    listing = os.path.join(os.path.dirname(top), "listing")
    for number in range(rounds + 1):
        if os.path.exists(listing):
            os.remove(listing)
        child = mpirun(mpi, 4, ["--output=" + listing, "T"], top, env=HAND_OVER)
        # The moment falls after the first removal, within as long as the
        # sweep took the first time. A directory's link count is 2 and one
        # for each subdirectory.
        branches = [os.path.join(top, "T/%d" % i) for i in range(WIDE // 1000)]
        while child.poll() is None and all(links(b) == 1002 for b in branches):
            time.sleep(0.0005)
        started = time.monotonic()
        whom = "nobody"
        if whole is not None:
            time.sleep(rng.uniform(0, whole))
            whom = rng.choice([0, 1, 2, 3, None])
            target = child.pid if whom is None else rank_pid(child.pid, whom)
            if target is not None:
                os.kill(target, signal.SIGINT if whom is None else signal.SIGTERM)
            whom = "mpirun" if whom is None else "rank %d" % whom
        if whole is None:
            while child.poll() is None and any(os.path.isdir(b) for b in branches):
                time.sleep(0.0005)
            whole = time.monotonic() - started
        try:
            child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.terminate()
            child.communicate()
            return problems + ["round %d: still running after 60 s" % number]
        out = b""
        if os.path.exists(listing):
            with open(listing, "rb") as f:
                out = f.read()
        number = "%d (signal to %s)" % (number, whom)
        lines = out.split(b"\n")
        said = {line[len(b"Removed "):].decode() for line in lines[:-1]
                if line.startswith(b"Removed T/")}
        if lines[-1] != b"" or len(said) != len(lines) - 1:
            problems.append("round %s: lines that are not whole Removed lines: %r"
                            % (number, [l for l in lines if not l.startswith(b"Removed T/")][:3]))
        gone = {"T/%d/%d" % (i, j) for i in range(WIDE // 1000) for j in range(1000)}
        gone |= {"T/%d" % i for i in range(WIDE // 1000)}
        gone = {path for path in gone if not os.path.isdir(os.path.join(top, path))}
        if said != gone:
            problems.append("round %s: %d directories gone, %d Removed lines"
                            % (number, len(gone), len(said)))
        missing = {os.path.join(top, path) for path in gone} - last_run_removals()
        if missing:
            problems.append("round %s: %d removals not in the journal" % (number, len(missing)))
        if whom == "nobody" and (child.returncode != 0 or len(gone) != WIDE + WIDE // 1000):
            problems.append("the whole run: status %d, %d gone" % (child.returncode, len(gone)))
        part_way += 0 < len(gone) < WIDE + WIDE // 1000
        if gone:
            _, rc = dustr.run(["--undo"], "/")
            if rc != 0:
                problems.append("round %s: --undo: status %d, %r" % (number, rc,
                                                                     dustr.last_stderr[:200]))
        if undo.tree_state(top) != before:
            problems.append("round %s: the tree is not as it was" % number)
            return problems
    print("      runs stopped part way through the tree: %d of %d" % (part_way, rounds))
    return problems


def journal_not_shared(mpi):
    """Rank 1 with a journal directory of its own: refused, exit 2, nothing
    swept; with --no-undo or --restore-log the run goes on."""
    problems = []
    with Fixture(memory_backed()) as root:
        other = os.path.join(root, "other-state")
        prefix = ["-n", "1", mpi, "-v", "T", ":", "-n", "1", "env",
                  "XDG_STATE_HOME=" + other]
        for extra, want_rc in (([], 2), (["--no-undo"], 0), (["--restore-log=log"], 0)):
            build_tree(root, ["T/a/b/"])
            command = ["mpirun", "--oversubscribe"] + prefix[:3] + extra + prefix[3:] + \
                [mpi] + extra + ["-v", "T"]
            child = subprocess.run(command, cwd=root, capture_output=True,
                                   env=dict(os.environ, **ENV), timeout=60)
            err = MPIRUN_WORDS.sub(b"", child.stderr) if child.returncode else child.stderr
            gone = not os.path.exists(os.path.join(root, "T"))
            if child.returncode != want_rc or gone != (want_rc == 0):
                problems.append("%s: status %d (want %d), tree %s; error %r"
                                % (extra, child.returncode, want_rc,
                                   "gone" if gone else "kept", err[:300]))
            if want_rc == 2 and (child.stdout or not err.startswith(
                    b"dustr: the journal's directory ") or b"(rank 1 sees another)" not in err):
                problems.append("the refusal: output %r, error %r" % (child.stdout, err))
            shutil.rmtree(os.path.join(root, "T"), ignore_errors=True)
    return problems


def main():
    mpi, dustr = os.path.abspath(sys.argv[1]), Tool(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    if shutil.which("mpirun") is None or not os.access(mpi, os.X_OK):
        print("SKIP  needs mpirun and dustr-mpi")
        sys.exit(77)
    checks = rounds(mpi, dustr, count)
    checks.append(("ranks other than 0 remove, every subtree handed over",
                   lambda: other_ranks_remove(mpi, dustr)))
    checks += [("--output on %d processes" % k, lambda k=k: output_file(mpi, dustr, k))
               for k in (1, 3)]
    checks += [("SIGTERM to rank %d" % whom, lambda w=whom: interrupted(mpi, w))
               for whom in (0, 1)]
    checks.append(("SIGTERM to mpirun, as Ctrl-C makes it", lambda: interrupted(mpi, None)))
    checks.append(("a journal directory not every process's", lambda: journal_not_shared(mpi)))
    checks.append(("stopped at 20 random moments and undone",
                   lambda: stopped_and_undone(mpi, dustr, 20)))
    report(*run_checks(checks))


if __name__ == "__main__":
    main()
