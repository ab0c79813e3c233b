"""The journal every removal run keeps, end to end: a tree rich in metadata
removed with no option and made again by --undo, every field compared with
getfacl, getfattr and stat, access times too (the removal and the undo on
a file system where every listing sets them); --undo=N, --history and a preview; a run killed
and run again, undone newest first; what is kept (20 runs, the bytes, never
a run's own journal nor one a run still writes); links planted in the way
and a HOME of another user's; and runs that can't keep a journal, which go
on with one line on standard error. Under Wine: /undo, /history and
/no-undo.

    python3 undo.py path/to/dustr

Runs in tests/sandbox.sh, as root: it mounts its own file systems there.
Every home it names is in its scratch directory.
"""

import json
import os
import pwd
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import restore
from harness import (NOBODY, Fixture, RandomKills, Skipped, Tool, build_tree, chown_tree,
                     home_of, journals, memory_backed, report, run_checks, snapshot)

NO_JOURNAL = "dustr: no undo journal for this run: %s (--no-undo goes without one)\n"
# --undo's value as it is refused, %s the option as written: a run's
# number, or runs N-M.
RUN_NUMBER = "dustr: option %s takes a run's number from 1 on, not %s\n"
RUN_RANGE = ("dustr: option %s takes a run's number N or runs N-M (N from 1 on, M from N on), "
             "not %s\n")


def store_of(home):
    return os.path.join(home, ".local", "state", "dustr")


def without_state(home):
    """The environment with HOME at home and no XDG_STATE_HOME."""
    env = dict(os.environ, HOME=home)
    env.pop("XDG_STATE_HOME", None)
    return env


def own_home(root):
    """A home of the run's own in `root`, and the environment that makes it
    the journal's (no XDG_STATE_HOME)."""
    home = os.path.join(root, "home")
    os.mkdir(home, 0o700)
    return home, {"HOME": home, "XDG_STATE_HOME": None}


def listing(where):
    return sorted(os.listdir(where)) if os.path.isdir(where) else []


def peers(top, paths):
    """What getfacl, getfattr and stat say of the paths (relative to top):
    the ACLs, every extended attribute, and mode, owner, group and
    modification time."""
    said = []
    for path in paths:
        full = os.path.join(top, path)
        for command in (["getfacl", "-p", "-n", full],
                        ["getfattr", "-h", "-d", "-m", "-", "-e", "hex", full],
                        ["stat", "-c", "%A %u %g %y", full]):
            done = subprocess.run(command, capture_output=True)
            said.append(b"%s: %s" % (" ".join(command[:-1]).encode(), done.stdout))
    return said


def round_trip(tool):
    """A tree rich in metadata, removed with no option but --junk, comes back
    with --undo, every field as getfacl, getfattr and stat see it, and the
    access times as they were, also those of the directories it kept and
    of those it listed before it removed them: the removal and the undo run
    on a mount where every listing would set them (strictatime); the tree
    is read to compare it with none (noatime). A second --undo does
    nothing; the history says it was undone."""
    def check():
        for program in ("getfacl", "getfattr", "setfacl"):
            if shutil.which(program) is None:
                print("SKIP  %s is not installed (acl, attr)" % program)
                return []
        return on_a_tmpfs(os.environ.get("TMPDIR"), lambda top: round_trip_in(tool, top))
    return check


def on_a_tmpfs(where, run):
    """run(top) on a tmpfs of its own (noatime) mounted at top in a new
    directory in where; what it returns."""
    base = tempfile.mkdtemp(dir=where)
    top = os.path.join(base, "mnt")
    try:
        restore.mounted("tmpfs", top)
        try:
            return run(top)
        finally:
            restore.unmount(top)
    finally:
        shutil.rmtree(base)


def round_trip_in(tool, top):
    restore.build_rich_tree(top, "tmpfs", False)
    before = restore.metadata(top)
    paths = sorted(before)
    seen = peers(top, paths)
    problems = []
    kept = journals()
    restore.remount(top, "strictatime")
    out, rc = tool.run(["--junk", "Thumbs.db", "T", "U"], top)
    restore.remount(top, "noatime")
    if rc != 0 or snapshot(top) != ["T/", "T/keep/", "T/keep/f"] or tool.last_stderr:
        return ["the removal: %r (%d) %r, left %r" % (out, rc, tool.last_stderr, snapshot(top))]
    new = [j for j in journals() if j not in kept]
    store = store_of(os.environ["HOME"])
    if len(new) != 1:
        return ["journals made: %r" % new]
    modes = (stat.S_IMODE(os.stat(os.path.join(store, new[0])).st_mode),
             stat.S_IMODE(os.stat(store).st_mode))
    if modes != (0o600, 0o700):
        problems.append("the journal's mode and its directory's: %o, %o" % modes)
    restore.remount(top, "strictatime")
    out, rc = tool.run(["--undo"], "/")
    restore.remount(top, "noatime")
    made = sorted(out.decode().splitlines())
    dirs = ["T/a", "T/a/b", "T/a/b/c", "T/d", "T/e", "T/g", "T/g/h", "U", "U/x", "U/x/y"]
    want = sorted(["Restored %s/%s" % (top, d) for d in dirs] +
                  ["Restored junk %s/%s" % (top, j) for j in ("T/a/b/c/Thumbs.db",
                                                              "T/g/h/Thumbs.db")])
    if rc != 0 or made != want:
        problems.append("--undo said %r (%d); want %r" % (made, rc, want))
    problems += restore.differences(before, restore.metadata(top))
    got = peers(top, paths)
    problems += ["%s\n    was %r" % (g, w) for w, g in zip(seen, got) if w != g]
    out, rc = tool.run(["--undo"], "/")
    if (out, rc) != (b"", 0):
        problems.append("a second --undo said %r (%d)" % (out, rc))
    out, rc = tool.run(["--history"], "/")
    last = out.decode().splitlines()[-1:] if out else []
    if rc != 0 or not last or not last[0].startswith("1  ") or \
            "  10 removed, 2 junk, undone  " not in last[0]:
        problems.append("--history: %r (%d)" % (out, rc))
    return problems


def history_and_numbers(tool):
    """Runs numbered newest first: --undo=2 undoes the one before the last,
    --undo=3 of two is refused, -n previews and marks nothing, and a run
    that removed nothing, a preview and a listing keep no journal."""
    def check():
        problems = []
        with Fixture() as root:
            home, env = own_home(root)
            build_tree(root, ["T/a/", "T/b/", "T/k/f"])
            for args in (["-n", "T"], ["-l", "T"], ["T/k"]):
                tool.run(args, root, env=env)
            if os.path.exists(os.path.join(home, ".local")) and listing(store_of(home)):
                problems.append("kept: %r" % listing(store_of(home)))
            tool.run(["T/a"], root, env=env)
            tool.run(["T/b"], root, env=env)
            out, rc = tool.run(["--history"], "/", env=env)
            lines = out.decode().splitlines()
            if rc != 0 or len(lines) != 2 or not lines[0].startswith("2  ") or \
                    not lines[0].endswith("  1 removed  %s T/a" % tool.path) or \
                    not lines[1].startswith("1  ") or not lines[1].endswith(" T/b"):
                problems.append("--history: %r (%d)" % (lines, rc))
            kept = listing(store_of(home))
            journal = os.path.join(store_of(home), kept[0]) if kept else None
            size = os.path.getsize(journal) if journal else 0
            out, rc = tool.run(["-n", "--undo=2"], "/", env=env)
            if (out.decode(), rc) != ("Would restore %s/T/a\n" % root, 0) or \
                    os.path.getsize(journal) != size or os.path.exists(root + "/T/a"):
                problems.append("-n --undo=2: %r (%d)" % (out, rc))
            out, rc = tool.run(["--undo=2"], "/", env=env)
            if (out.decode(), rc) != ("Restored %s/T/a\n" % root, 0) or \
                    os.path.exists(root + "/T/b"):
                problems.append("--undo=2: %r (%d)" % (out, rc))
            out, rc = tool.run(["--undo=3"], "/", env=env)
            if (out, rc) != (b"", 1) or tool.last_stderr != (
                    "dustr: no run 3 to undo: 2 kept in %s\n" % store_of(home)).encode():
                problems.append("--undo=3: %r (%d) %r" % (out, rc, tool.last_stderr))
            out, rc = tool.run(["--history"], "/", env=env)
            if [", undone" in l for l in out.decode().splitlines()] != [True, False]:
                problems.append("--history after --undo=2: %r" % out)
            cases = [(["--undo=0"], "takes a run's number from 1 on, not 0"),
                     (["--undo", "T"], "--undo takes no paths: T"),
                     (["--history", "--json"], "--history and --json can't be used together"),
                     (["--undo", "--restore", "x"], "can't be used together"),
                     (["--no-undo", "--restore-log", "x", "T"], "can't be used together")]
            for args, said in cases:
                out, rc = tool.run(args, root, env=env)
                if rc != 2 or said not in tool.last_stderr.decode() or out:
                    problems.append("%r: %r (%d) %r" % (args, out, rc, tool.last_stderr))
        with Fixture() as root:
            out, rc = tool.run(["--undo"], "/", env={"HOME": root, "XDG_STATE_HOME": None})
            if (out, rc) != (b"", 1) or tool.last_stderr != (
                    "dustr: no run to undo in %s\n" % store_of(root)).encode() or \
                    os.listdir(root):
                problems.append("--undo with no journal: %r (%d) %r" % (
                    out, rc, tool.last_stderr))
        return problems
    return check


def run_numbers(tool):
    """--undo=N and --undo=N-M take digits alone, as -j does: a sign, a
    space, 0, nothing at all, or N above M stop the run with exit 2 and
    two lines before anything is read or made. A range is taken: what
    stops such a run is the path it was given. Under Wine, /undo:N and
    /undo:N-M the same."""
    def check():
        problems = []
        with Fixture() as root:
            if tool.windows:
                store, env = os.path.join(tool.local_app_data, "dustr"), None
            else:
                home, env = own_home(root)
                store = store_of(home)
            build_tree(root, ["T/a/"])
            before = listing(store)
            tool.run(["T"], root, env=env)
            kept = [j for j in listing(store) if j not in before]
            if len(kept) != 1:
                return ["the run to undo kept %r" % kept]
            journal = os.path.join(store, kept[0])
            size = os.path.getsize(journal)
            option, try_help = ("/undo", "Try 'dustr /?'.\n") if tool.windows else \
                ("--undo", "Try 'dustr --help'.\n")
            given = option + (":" if tool.windows else "=")
            cases = [(v, RUN_NUMBER) for v in (" 1", "+1", "1 ", "0", "", "00", "1x", "0x1")] + \
                [(v, RUN_RANGE) for v in ("2-1", "0-1", "1-0", "1-", "-1", "-", "1- 2", "+1-2",
                                          " 1-2", "1-2-3", "1-99999999999999999999")]
            for value, said in cases:
                out, rc = tool.run([given + value], root, env=env)
                want = (said % (option, value)) + try_help
                if (out, rc, tool.last_stderr) != (b"", 2, want.encode()) or \
                        os.path.exists(os.path.join(root, "T")) or \
                        os.path.getsize(journal) != size:
                    problems.append("%r: %r (%d) %r" % (given + value, out, rc,
                                                        tool.last_stderr))
            for value in ("1-2", "2-2", "1-1", "007"):
                out, rc = tool.run([given + value, "T"], root, env=env)
                want = "dustr: %s takes no paths: T\n%s" % (option, try_help)
                if (out, rc, tool.last_stderr) != (b"", 2, want.encode()):
                    problems.append("%r T: %r (%d) %r" % (given + value, out, rc,
                                                          tool.last_stderr))
        return problems
    return check


def killed_and_run_again(tool, rounds):
    """A run killed (SIGKILL) at a random moment and run again to finish:
    two journals, undone newest first, give back every directory with the
    modification time it had before the first run."""
    def check():
        problems = []
        kills = RandomKills()
        tree = ["T/%d/%d/%d/" % (a, b, c) for a in range(6) for b in range(6)
                for c in range(6)] + ["T/f"]
        dirs = sorted({e.rstrip("/").rsplit("/", n)[0] for e in tree[:-1] for n in (0, 1, 2)})
        twice = 0
        for number in range(rounds + 1):
            with Fixture(os.environ.get("DUSTR_MEMORY_DIR")) as root:
                home, env = own_home(root)
                build_tree(root, tree)
                before = snapshot(root)
                restore.make_old(root, sorted(dirs, key=len, reverse=True))
                # Timed and killed from the journal's making on.
                if not kills.run([tool.path, "T"], root, lambda: listing(store_of(home)),
                                 env=without_state(home)):
                    continue
                tool.run(["T"], root, env=env)
                runs = len(listing(store_of(home)))
                twice += runs == 2
                for n in range(1, runs + 1):  # newest first
                    tool.run(["--undo=%d" % n] if n > 1 else ["--undo"], "/", env=env)
                left = [e for e in snapshot(root) if not e.startswith("home/")]
                if left != [e for e in before if not e.startswith("home/")]:
                    problems.append("round %d (%d runs): not whole again" % (number, runs))
                    continue
                problems += ["round %d (%d runs): %s" % (number, runs, p)
                             for p in restore.old_times_back(root, dirs)]
        print("note  %d of %d killed runs left a second run to undo" % (twice, rounds))
        return problems
    return check


def fnv1a(name):
    """The 64-bit FNV-1a hash of a name's bytes, as the restore takes it for
    the name it makes an entry under."""
    value = 14695981039346656037
    for byte in os.fsencode(name):
        value = ((value ^ byte) * 1099511628211) % (1 << 64)
    return value


def temporary(path):
    """Where a restore makes `path` before it names it."""
    parent, name = os.path.split(path)
    return os.path.join(parent, ".dustr-restoring-%016x" % fnv1a(name))


def tree_state(top):
    """Every directory and file under top (top included) as find prints it,
    mode, owner, group, access and modification time, and each one's
    extended attributes as getfattr dumps them (or, without getfattr, as
    Python lists them: slower)."""
    found = subprocess.run(["find", top, "-printf", "%p %m %U %G %A@ %T@\n"],
                           capture_output=True, check=True).stdout.decode().splitlines()
    if shutil.which("getfattr"):
        dumped = subprocess.run(["getfattr", "-R", "-d", "-m", "-", "-e", "hex",
                                 "--absolute-names", top], capture_output=True)
        return sorted(found) + sorted(dumped.stdout.decode().split("\n\n"))
    xattrs = []
    for here, _, _ in os.walk(top):
        names = os.listxattr(here, follow_symlinks=False)
        if names:
            xattrs.append("%s %r" % (here, sorted(
                (n, os.getxattr(here, n, follow_symlinks=False)) for n in names)))
    return sorted(found) + sorted(xattrs)


def build_wide_tree(top, count):
    """count directories T/I/J below top, 1,000 to a parent, each with a mode,
    owner, group and times of its own, every 50th with an extended attribute,
    and a file that keeps T."""
    rng = random.Random(31)
    modes = [0o700, 0o711, 0o750, 0o751, 0o755, 0o775, 0o2775, 0o1777, 0o3750]
    paths = ["T/%d/%d" % (i, j) for i in range(count // 1000) for j in range(1000)]
    for path in paths:
        os.makedirs(os.path.join(top, path))
    with open(os.path.join(top, "T/keep"), "w"):
        pass
    for number, path in enumerate(paths):
        full = os.path.join(top, path)
        if number % 7 == 0:
            os.chown(full, 1000 + number % 5, 2000 + number % 3)
        os.chmod(full, rng.choice(modes))
        if number % 50 == 0:
            os.setxattr(full, "user.n", b"%d\0" % number)
    for path in paths + ["T/%d" % i for i in range(count // 1000)] + ["T"]:
        ns = rng.randrange(10 ** 18, 17 * 10 ** 17)
        os.utime(os.path.join(top, path), ns=(ns + rng.randrange(10 ** 12), ns))


def interrupted_undos(tool, rounds, count=20000):
    """20,000 directories with modes, owners, times and extended attributes
    of their own, on a tmpfs of the sandbox's (noatime, so that reading the
    tree changes nothing), removed; the undo interrupted at a random moment
    within its measured time by SIGINT, SIGTERM and SIGKILL, rounds of each,
    then run again, which exits 0 and marks the run undone. An undo ended by
    SIGINT or SIGTERM ends by the signal and leaves no entry under a
    temporary name, nor the run undone unless all was back. The tree is
    built once: each round removes it again, and so the journal of each
    round records what the round before gave back. A field given back wrong
    would thus be recorded and given back so again: the tree compared with
    the one built after each signal's rounds (every field of every
    directory, xattrs too) holds for every round, at a fraction of the
    cost."""
    def check():
        return on_a_tmpfs(beyond_a_mount_point(),
                          lambda top: interrupted_undos_in(tool, top, rounds, count))
    return check


def undone(tool, env):
    """Whether --history says the last run was undone."""
    out, _ = tool.run(["--history"], "/", env=env)
    lines = out.decode().splitlines()
    return bool(lines) and ", undone  " in lines[-1]


def quietly(tool, args, cwd, home):
    """Runs the tool without keeping its output; its exit status."""
    return subprocess.run([tool.path] + args, cwd=cwd, env=without_state(home),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def interrupted_undos_in(tool, top, rounds, count):
    build_wide_tree(top, count)
    home, env = own_home(top)
    before = tree_state(top + "/T")
    if quietly(tool, ["T"], top, home) != 0 or snapshot(top + "/T") != ["keep"]:
        return ["the removal failed or left %r" % snapshot(top + "/T")[:4]]
    started = time.perf_counter()
    rc = quietly(tool, ["--undo"], "/", home)
    whole = time.perf_counter() - started
    if rc != 0 or tree_state(top + "/T") != before:
        return ["the undo that was timed (%d) left another tree" % rc]
    rng = random.Random(os.environ.get("DUSTR_SEED"))
    problems = []
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
        name = signal.Signals(sig).name
        stopped = 0
        for number in range(rounds):
            quietly(tool, ["T"], top, home)
            undo = subprocess.Popen([tool.path, "--undo"], cwd="/", env=without_state(home),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, whole))
            undo.send_signal(sig)
            rc = undo.wait()
            stopped += rc == -sig
            where = "%s round %d" % (name, number)
            if rc not in (0, -sig):
                problems.append("%s: the undo ended with %d" % (where, rc))
            if rc == -sig and sig != signal.SIGKILL:
                left = subprocess.run(["find", top + "/T", "-name", ".dustr-restoring-*"],
                                      capture_output=True).stdout.decode().split()
                if left or (undone(tool, env) and tree_state(top + "/T") != before):
                    problems.append("%s: left %r, or undone and not whole" % (where, left[:3]))
            rc = quietly(tool, ["--undo"], "/", home)
            if rc != 0 or not undone(tool, env):
                problems.append("%s: run again: %d, undone %s" % (where, rc, undone(tool, env)))
        after = tree_state(top + "/T")
        if after != before:
            differ = sorted(set(after) ^ set(before))
            return problems + ["after %s's rounds, %d lines differ: %r" % (
                name, len(differ), differ[:4])]
        print("note  %s stopped %d of %d undos before their end (%.2f s each)" % (
            name, stopped, rounds, whole))
        if stopped < rounds // 4:
            problems.append("%s stopped too few undos: %d" % (name, stopped))
    return problems


def write_journal(home, records, name="run-20240101T000000.000000000Z-1.jsonl"):
    """A journal in the store of `home`, one line a record, as a run writes
    it; its path."""
    store = store_of(home)
    os.makedirs(store, 0o700, exist_ok=True)
    path = os.path.join(store, name)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write("".join(json.dumps(r) + "\n" for r in records))
    return path


def as_before(root, modes, others):
    """What differs from the modes given, and from the old modification
    time (restore.OLD) of those paths and of `others`."""
    problems = ["%s: mode %o" % (p, stat.S_IMODE(os.stat(os.path.join(root, p)).st_mode))
                for p, mode in modes.items()
                if stat.S_IMODE(os.stat(os.path.join(root, p)).st_mode) != mode]
    return problems + restore.old_times_back(root, list(modes) + others)


def kept_notes(tool):
    """A journal whose kept notes say which recorded removals did not
    happen (refused, gone already, recorded again): -n --undo says it would
    make the others alone, --undo makes exactly those, with their metadata,
    and the run is undone. (On the sandbox's tmpfs, where a new directory
    has no inode flags, as the journal says of these.)"""
    def check():
        problems = []
        with Fixture(beyond_a_mount_point()) as root:
            home, env = own_home(root)
            build_tree(root, ["T/k/f"])
            old = restore.OLD

            def entry(kind, below, **fields):
                return dict({"record": kind, "below": below}, **fields)
            write_journal(home, [
                {"record": "header", "version": 3, "time": "2024-01-01T00:00:00.000000000Z",
                 "host": "h", "command": ["dustr", "T"]},
                {"record": "tree", "path": root + "/T"},
                entry("times", "", atime=old, mtime=old),
                entry("directory", "/a", mode="0751", uid=0, gid=0, atime=old, mtime=old),
                entry("directory", "/b", mode="0755"), entry("kept", "/b"),
                entry("directory", "/c", mode="0755"), entry("kept", "/c"),
                entry("directory", "/c", mode="0700", uid=0, gid=0, atime=old, mtime=old),
                entry("junk", "/k/j", content=""), entry("kept", "/k/j"),
                {"record": "end", "time": "2024-01-01T00:00:01.000000000Z", "removed": 2,
                 "removed_junk": 0}])
            out, rc = tool.run(["-n", "--undo"], "/", env=env)
            want = "Would restore %s/T/a\nWould restore %s/T/c\n" % (root, root)
            if (out.decode(), rc) != (want, 0):
                problems.append("-n --undo: %r (%d)" % (out, rc))
            out, rc = tool.run(["--undo"], "/", env=env)
            want = "Restored %s/T/a\nRestored %s/T/c\n" % (root, root)
            if (out.decode(), rc) != (want, 0) or not undone(tool, env):
                problems.append("--undo: %r (%d) %r" % (out, rc, tool.last_stderr))
            left = [e for e in snapshot(root) if not e.startswith("home/")]
            if left != ["T/", "T/a/", "T/c/", "T/k/", "T/k/f"]:
                problems.append("left %r" % left)
            problems += as_before(root, {"T/a": 0o751, "T/c": 0o700}, ["T"])
        return problems
    return check


def history_at_once(tool):
    """Runs that ran at the same time (one started before another ended)
    show in --history with the range --undo=N-M gives them back with; a
    run alone shows none."""
    def check():
        with Fixture() as root:
            home, env = own_home(root)
            spans = [("01", "04"), ("03", "05"), ("07", "08")]
            for number, (start, end) in enumerate(spans):
                write_journal(home, [
                    {"record": "header", "version": 3, "time": "2024-01-01T00:00:%s.5Z" % start,
                     "host": "h", "command": ["dustr", "T%d" % number]},
                    {"record": "end", "time": "2024-01-01T00:00:%s.5Z" % end, "removed": 1,
                     "removed_junk": 0}], "run-20240101T0000%s.500000000Z-1.jsonl" % start)
            out, rc = tool.run(["--history"], "/", env=env)
            want = ["3  2024-01-01T00:00:01Z  1 removed, at once 2-3  dustr T0",
                    "2  2024-01-01T00:00:03Z  1 removed, at once 2-3  dustr T1",
                    "1  2024-01-01T00:00:07Z  1 removed  dustr T2"]
            if (out.decode().splitlines(), rc) != (want, 0):
                return ["--history: %r (%d)" % (out, rc)]
        return []
    return check


def runs_that_met(tool):
    """One run removes T/a/b, the next T/a. The first alone can't be undone
    (its parent is gone: Can't restore [2], exit 1, nothing marked);
    -n --undo=1-2 says what the two would make together and writes nothing;
    --undo=1-2 gives both back as one, every mode and time as before the
    first, and marks both undone. (Skipped where the build does not read
    --undo=N-M.)"""
    def check():
        problems = []
        with Fixture() as root:
            home, env = own_home(root)
            build_tree(root, ["T/a/b/", "T/k/f"])
            os.chmod(root + "/T/a", 0o751)
            os.chmod(root + "/T/a/b", 0o700)
            restore.make_old(root, ["T/a/b", "T/a", "T"])
            for top in ("T/a/b", "T/a"):
                tool.run([top], root, env=env)
            store = store_of(home)
            sizes = lambda: [os.path.getsize(os.path.join(store, j)) for j in listing(store)]
            kept = sizes()
            out, rc = tool.run(["--undo=2"], "/", env=env)
            if (out.decode(), rc) != ("Can't restore [2] %s/T/a/b\n" % root, 1) or \
                    sizes() != kept:
                problems.append("--undo=2: %r (%d), journals %r of %r" % (out, rc, sizes(), kept))
            out, rc = tool.run(["-n", "--undo=1-2"], "/", env=env)
            if rc == 2 and b"--undo" in tool.last_stderr:
                return problems or Skipped("this build does not read --undo=N-M")
            want = "Would restore %s/T/a\nWould restore %s/T/a/b\n" % (root, root)
            if (out.decode(), rc) != (want, 0) or sizes() != kept:
                problems.append("-n --undo=1-2: %r (%d) %r" % (out, rc, tool.last_stderr))
            out, rc = tool.run(["--undo=1-2"], "/", env=env)
            want = "Restored %s/T/a\nRestored %s/T/a/b\n" % (root, root)
            history, _ = tool.run(["--history"], "/", env=env)
            if (out.decode(), rc) != (want, 0) or history.decode().count(", undone  ") != 2:
                problems.append("--undo=1-2: %r (%d), history %r" % (out, rc, history))
            problems += as_before(root, {"T/a": 0o751, "T/a/b": 0o700}, ["T"])
        return problems
    return check


def journal_parts(tool):
    """A run kept in parts, as dustr-mpi's processes keep it: two runs on
    T/a and T/b, the second's journal renamed a part of the first's
    (run-TIME-PID.part-1.jsonl). --history shows one run with what both
    removed; --undo gives back both parts' directories, every mode and time
    as before, and marks both journals; the run counts once and is pruned
    whole, its part with it; a part whose run's journal is gone is still
    that run."""
    def check():
        problems = []
        with Fixture() as root:
            home, env = own_home(root)
            store = store_of(home)
            build_tree(root, ["T/a/x/", "T/b/y/", "T/b/z/", "T/k/f"])
            modes = {"T/a": 0o751, "T/a/x": 0o700, "T/b": 0o711, "T/b/y": 0o755,
                     "T/b/z": 0o750}
            for path, mode in modes.items():
                os.chmod(os.path.join(root, path), mode)
            restore.make_old(root, list(modes) + ["T"])
            for top in ("T/a", "T/b"):
                tool.run([top], root, env=env)
            first, second = listing(store)
            part = first[:-len(".jsonl")] + ".part-1.jsonl"
            os.rename(os.path.join(store, second), os.path.join(store, part))
            lines = history_lines(tool, env)
            if len(lines) != 1 or not lines[0].startswith("1  ") or \
                    not lines[0].endswith("Z  5 removed  %s T/a" % tool.path):
                problems.append("--history: %r" % lines)
            out, rc = tool.run(["--undo"], "/", env=env)
            want = "".join("Restored %s/%s\n" % (root, p)
                           for p in ("T/a", "T/b", "T/a/x", "T/b/y", "T/b/z"))
            lines = history_lines(tool, env)
            if (out.decode(), rc) != (want, 0) or len(lines) != 1 or \
                    ", undone  " not in lines[0]:
                return problems + ["--undo: %r (%d) %r, history %r" % (
                    out, rc, tool.last_stderr, lines)]
            for journal in (first, part):
                with open(os.path.join(store, journal)) as f:
                    marks = [json.loads(l)["record"] for l in f][-2:]
                if marks != ["undoing", "undone"]:
                    problems.append("%s ends %r" % (journal, marks))
            problems += as_before(root, modes, ["T"])
            # Two runs kept: the one in parts and one more; a third prunes
            # the oldest, its part with it.
            build_tree(root, ["T/c/", "T/d/"])
            tool.run(["T/c"], root, env=dict(env, DUSTR_JOURNAL_RUNS="2"))
            kept = listing(store)
            if len(kept) != 3 or kept[:2] != [first, part]:
                problems.append("within 2 runs: %r" % kept)
            tool.run(["T/d"], root, env=dict(env, DUSTR_JOURNAL_RUNS="2"))
            left = listing(store)
            if len(left) != 2 or left[0] != kept[2] or first in left or part in left:
                problems.append("the run in parts not pruned whole: %r of %r" % (left, kept))
            # The part of a run whose own journal is gone.
            os.rename(os.path.join(store, left[1]),
                      os.path.join(store, left[0][:-len(".jsonl")] + ".part-2.jsonl"))
            os.remove(os.path.join(store, left[0]))
            lines = history_lines(tool, env)
            out, rc = tool.run(["--undo"], "/", env=env)
            if len(lines) != 1 or not lines[0].endswith("Z  1 removed  %s T/d" % tool.path) or \
                    (out.decode(), rc) != ("Restored %s/T/d\n" % root, 0):
                problems.append("a part alone: history %r, --undo %r (%d)" % (lines, out, rc))
        return problems
    return check


def leftovers(tool):
    """What an undo killed between making a directory and naming it leaves:
    an empty directory under the temporary name, which the next undo takes
    over: the directory comes back with all it had, and nothing is left
    under that name. A directory there that holds something, or a link, is
    not taken: Can't restore [39] and [40], exit 1, the run not undone, and
    what the link leads to is left alone."""
    def check():
        problems = []
        with Fixture() as root:
            home, env = own_home(root)
            build_tree(root, ["T/a/", "T/b/", "T/c/", "T/k/f", "outside/"])
            T = root + "/T"
            os.chmod(T + "/a", 0o751)
            os.setxattr(T + "/a", "user.x", b"1")
            restore.make_old(root, ["T/a", "T/b", "T/c", "T"])
            out, rc = tool.run(["T"], root, env=env)
            if rc != 0 or snapshot(T) != ["k/", "k/f"]:
                return ["the removal: %r (%d)" % (out, rc)]
            os.mkdir(temporary(T + "/a"), 0o700)
            os.mkdir(temporary(T + "/b"))
            build_tree(temporary(T + "/b"), ["x"])
            os.symlink(root + "/outside", temporary(T + "/c"))
            out, rc = tool.run(["--undo"], "/", env=env)
            want = ["Can't restore [39] %s/b" % T, "Can't restore [40] %s/c" % T,
                    "Restored %s/a" % T]
            if (sorted(out.decode().splitlines()), rc) != (want, 1) or undone(tool, env):
                problems.append("--undo: %r (%d)" % (out, rc))
            st = os.stat(T + "/a")
            if (stat.S_IMODE(st.st_mode), st.st_mtime_ns, os.getxattr(T + "/a", "user.x")) != \
                    (0o751, restore.OLD, b"1") or os.path.lexists(temporary(T + "/a")):
                problems.append("T/a: %o %d, left under its temporary name: %s" % (
                    st.st_mode, st.st_mtime_ns, os.path.lexists(temporary(T + "/a"))))
            if os.listdir(root + "/outside") or not os.path.islink(temporary(T + "/c")) or \
                    os.listdir(temporary(T + "/b")) != ["x"]:
                problems.append("what was not taken was changed")
            problems += restore.old_times_back(root, ["T"])
        return problems
    return check


def retention(tool):
    """25 runs leave the last 20; a byte bound keeps the newest that fit;
    a run's own journal stays even when it alone is past the bound; a
    journal a stopped run still holds is never pruned."""
    def check():
        problems = []
        with Fixture() as root:
            home, env = own_home(root)
            build_tree(root, ["T/%02d/" % n for n in range(25)] + ["T/k/f"])
            made = []
            for n in range(25):
                tool.run(["T/%02d" % n], root, env=env)
                made += [j for j in listing(store_of(home)) if j not in made]
            if len(made) != 25 or listing(store_of(home)) != made[5:]:
                problems.append("25 runs kept %d: %r" % (len(listing(store_of(home))),
                                                          listing(store_of(home))))
            sizes = [os.path.getsize(os.path.join(store_of(home), j)) for j in made[5:]]
            bound = sum(sizes[-3:]) + 1
            os.mkdir(os.path.join(root, "T/x"))
            tool.run(["T/x"], root, env=dict(env, DUSTR_JOURNAL_BYTES=str(bound)))
            kept = listing(store_of(home))
            total = sum(os.path.getsize(os.path.join(store_of(home), j)) for j in kept)
            if total > bound or kept[:-1] != made[-(len(kept) - 1):] or len(kept) < 3:
                problems.append("bytes: %d kept, %d bytes, bound %d: %r" % (
                    len(kept), total, bound, kept))
            os.mkdir(os.path.join(root, "T/y"))
            tool.run(["T/y"], root, env=dict(env, DUSTR_JOURNAL_BYTES="1"))
            kept = listing(store_of(home))
            if len(kept) != 1 or kept[0] in made or os.path.isdir(root + "/T/y"):
                problems.append("its own, past the bound: %r" % kept)
            # A run stopped while it writes holds its journal.
            build_tree(root, ["S/%d/%d/" % (a, b) for a in range(30) for b in range(30)])
            stopped = subprocess.Popen(
                ["strace", "-f", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                 "inject=unlinkat:delay_enter=200000", tool.path, "-j1", "S"],
                cwd=root, stdout=subprocess.DEVNULL, env=without_state(home),
                start_new_session=True) if shutil.which("strace") else None
            if stopped:
                deadline = time.time() + 20
                while len(listing(store_of(home))) < 2 and time.time() < deadline:
                    time.sleep(0.01)
                os.mkdir(os.path.join(root, "T/z"))
                tool.run(["T/z"], root, env=dict(env, DUSTR_JOURNAL_RUNS="1"))
                held = listing(store_of(home))
                os.killpg(stopped.pid, signal.SIGKILL)
                stopped.wait()
                if len(held) != 2:
                    problems.append("a journal still written was pruned: %r" % held)
            else:
                print("  (strace is not installed: the held journal not tried)")
        return problems
    return check


def history_lines(tool, env):
    out, rc = tool.run(["--history"], "/", env=env)
    return out.decode().splitlines() if rc == 0 else ["(%d) %r" % (rc, tool.last_stderr)]


def only_kept_runs_count(tool):
    """A run that removes nothing prunes nothing and takes no place: three
    runs kept within DUSTR_JOURNAL_RUNS=3 stay through one that removes
    nothing, and so do 20 within the default bounds after a 21st. A run
    stopped (SIGINT) once it removed something keeps its journal and
    prunes as one that ends."""
    def check():
        problems = []
        with Fixture() as root:
            home, env = own_home(root)
            build_tree(root, ["T/%02d/" % n for n in range(24)] + ["T/k/f"])
            three = dict(env, DUSTR_JOURNAL_RUNS="3")
            for n in range(3):
                tool.run(["T/%02d" % n], root, env=three)
            kept = listing(store_of(home))
            out, rc = tool.run(["T/k"], root, env=three)
            lines = history_lines(tool, env)
            if (out, rc) != (b"", 0) or len(kept) != 3 or listing(store_of(home)) != kept or \
                    len(lines) != 3 or not lines[0].endswith(" T/00"):
                problems.append("3 kept, then a run that removed nothing: %r (%d), kept %r "
                                "of %r, history %r" % (out, rc, listing(store_of(home)), kept,
                                                       lines))
            for n in range(3, 21):
                tool.run(["T/%02d" % n], root, env=env)
            kept = listing(store_of(home))
            tool.run(["T/k"], root, env=env)
            lines = history_lines(tool, env)
            if len(kept) != 20 or listing(store_of(home)) != kept or len(lines) != 20 or \
                    not lines[0].endswith(" T/01"):
                problems.append("21 runs, then one that removed nothing: kept %d of %d, "
                                "history from %r" % (len(listing(store_of(home))), len(kept),
                                                     lines[:1]))
            problems += stopped_run_prunes(tool, root, home, env)
        return problems
    return check


def stopped_run_prunes(tool, root, home, env):
    """A run slowed down (strace makes each removal wait) and stopped by
    SIGINT once it removed something: its journal stays, and only one
    other within DUSTR_JOURNAL_RUNS=2."""
    if shutil.which("strace") is None:
        print("  (strace is not installed: the stopped run not tried)")
        return []
    build_tree(root, ["S/%d/" % n for n in range(50)])
    before = listing(store_of(home))
    stopped = subprocess.Popen(
        ["strace", "-f", "-o", "/dev/null", "-e", "trace=unlinkat,rmdir", "-e",
         "inject=unlinkat,rmdir:delay_exit=100000", tool.path, "-j1", "S"],
        cwd=root, stdout=subprocess.PIPE, env=dict(without_state(home), DUSTR_JOURNAL_RUNS="2"),
        start_new_session=True)
    deadline = time.time() + 20
    while len(os.listdir(os.path.join(root, "S"))) == 50 and time.time() < deadline:
        time.sleep(0.005)
    os.killpg(stopped.pid, signal.SIGINT)  # strace, running a program, lets it through
    out = stopped.communicate()[0]
    kept = listing(store_of(home))
    last = history_lines(tool, env)[-1]
    if not out.startswith(b"Removed S/") or len(out.splitlines()) > 10 or len(kept) != 2 or \
            kept[0] != before[-1] or kept[1] in before or not last.startswith("1  ") or \
            "Z  stopped  " not in last:
        return ["a stopped run: said %r; kept %r, before %r, history ends %r" % (
            out, kept, before[-3:], last)]
    return []


def full_state(tool):
    """A journal that can't start, its file system full: no file is left,
    one line on standard error says why, and the run goes on with its
    output and exit status. Under Wine, the store itself is that file
    system (mounted over it for the check)."""
    def check():
        problems = []
        with Fixture() as root:
            state = os.path.join(tool.local_app_data, "dustr") if tool.windows else \
                os.path.join(root, "state")
            os.makedirs(state, exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "full-state",
                            state], check=True)
            try:
                store = state if tool.windows else os.path.join(state, "dustr")
                os.makedirs(store, 0o700, exist_ok=True)
                fill(os.path.join(state, "filling"))
                if tool.windows:
                    return full_store_on_windows(tool, root, store)
                env = {"XDG_STATE_HOME": state}
                why = "%s/dustr: %s" % (state, os.strerror(28))
                problems += state_runs(tool, root, env, None, why, store, None)
                out, rc = tool.run(["--history"], "/", env=env)
                if (out, rc) != (b"", 0):
                    problems.append("--history: %r (%d) %r" % (out, rc, tool.last_stderr))
            finally:
                subprocess.run(["umount", state], check=False)
        return problems
    return check


def fill(path):
    """A file that takes what room is left."""
    filling = os.open(path, os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(filling, b"x" * 4096):
            pass
    except OSError:
        pass
    os.close(filling)


def full_store_on_windows(tool, root, store):
    build_tree(root, ["T/a/"])
    out, rc = tool.run(["T"], root)
    said = tool.last_stderr.decode(errors="replace")
    if rc != 0 or len(out.splitlines()) != 2 or os.path.exists(os.path.join(root, "T")) or \
            not said.startswith("dustr: no undo journal for this run: ") or \
            not said.endswith(" (/no-undo goes without one)\n") or said.count("\n") != 1 or \
            [j for j in listing(store) if j != "filling"]:
        return ["%r (%d) %r, left %r" % (out, rc, said, listing(store))]
    return []


def planted_links(tool):
    """The store, or a directory above it, a link to a directory elsewhere:
    nothing is written there, one line says why, the run goes on. A link or
    a directory with a journal's name in the store is neither read nor
    pruned, nor what it leads to. A step of another user's, or one that
    others may write, is refused the same way."""
    def check():
        problems = []
        with Fixture() as root:
            home = os.path.join(root, "home")
            outside = os.path.join(root, "outside")
            os.makedirs(os.path.join(home, ".local", "state"), 0o700)
            os.makedirs(os.path.join(outside, "dustr"))
            env = {"HOME": home, "XDG_STATE_HOME": None}
            state = os.path.join(home, ".local", "state")
            for planted in (os.path.join(state, "dustr"), os.path.join(home, ".local")):
                if planted.endswith(".local"):
                    shutil.rmtree(planted)
                os.symlink(outside if planted.endswith(".local") else
                           os.path.join(outside, "dustr"), planted)
                build_tree(root, ["T/a/"])
                out, rc = tool.run(["T"], root, env=env)
                want = NO_JOURNAL % ("%s is a link" % planted)
                if (out, rc) != (b"Removed T/a\nRemoved T\n", 0) or \
                        tool.last_stderr != want.encode() or \
                        os.listdir(os.path.join(outside, "dustr")):
                    problems.append("%s a link: %r (%d) %r, outside %r" % (
                        planted, out, rc, tool.last_stderr, os.listdir(outside)))
                os.unlink(planted)
                os.makedirs(state, 0o700, exist_ok=True)
            store = store_of(home)
            os.mkdir(store, 0o700)
            secret = os.path.join(outside, "secret")
            with open(secret, "w") as f:
                f.write("keep")
            name = "run-20000101T000000.000000000Z-%d.jsonl"
            os.symlink(secret, os.path.join(store, name % 1))
            os.mkdir(os.path.join(store, name % 2))
            with open(os.path.join(store, "notes"), "w") as f:
                f.write("mine")
            build_tree(root, ["T/a/"])
            out, rc = tool.run(["T"], root, env=dict(env, DUSTR_JOURNAL_RUNS="1"))
            out2, rc2 = tool.run(["--history"], root, env=env)
            if rc != 0 or tool.last_stderr or len(listing(store)) != 4 or \
                    open(secret).read() != "keep" or len(out2.splitlines()) != 1:
                problems.append("links in the store: %r (%d), kept %r, history %r" % (
                    out, rc, listing(store), out2))
            for change, said in ((lambda p: os.chown(p, NOBODY, NOBODY),
                                  "%s belongs to user %d" % (store, NOBODY)),
                                 (lambda p: os.chmod(p, 0o770),
                                  "%s may be written by others than its owner" % store)):
                change(store)
                build_tree(root, ["T/a/"])
                before = listing(store)
                out, rc = tool.run(["T"], root, env=env)
                if rc != 0 or tool.last_stderr != (NO_JOURNAL % said).encode() or \
                        listing(store) != before:
                    problems.append("%s: %r (%d) %r" % (said, out, rc, tool.last_stderr))
                os.chown(store, 0, 0)
                os.chmod(store, 0o700)
        return problems
    return check


def state_above(tool):
    """Every directory from the root down to the store must be the
    effective user's or root's, and writable by no one else, also those
    above XDG_STATE_HOME (or the home), wherever a link led; a root-owned
    one with the sticky bit (as /tmp) may be writable by others, but not
    the store itself. Otherwise: no journal, no directory made there, one
    line that says why, and the run as it would be. As root, then as an
    unprivileged user, who may only search some directories above."""
    def check():
        problems = []
        with Fixture() as root:
            def made(path, mode, owner=0):
                os.makedirs(path, exist_ok=True)
                os.chown(path, owner, owner)
                os.chmod(path, mode)
                return path
            theirs = made(os.path.join(root, "theirs"), 0o755, NOBODY)
            deep = made(os.path.join(root, "deep"), 0o755, NOBODY)
            made(os.path.join(deep, "mid"), 0o700)
            group = made(os.path.join(root, "group"), 0o775)
            sticky = made(os.path.join(root, "sticky"), 0o1777)
            their_sticky = made(os.path.join(root, "their-sticky"), 0o1777, NOBODY)
            store_sticky = made(os.path.join(root, "store-sticky", "dustr"), 0o1777)
            os.symlink(deep, os.path.join(root, "link"))
            owner, writable = "%s belongs to user %d", "%s may be written by others than its owner"
            cases = [  # XDG_STATE_HOME, why (None: a journal), the directory where nothing is made
                (theirs + "/state", owner % (theirs, NOBODY), theirs),
                (deep + "/mid/state", owner % (deep, NOBODY), deep + "/mid"),
                (root + "/link/mid/state", owner % (deep, NOBODY), deep + "/mid"),
                (group + "/state", writable % group, group),
                (their_sticky + "/state", owner % (their_sticky, NOBODY), their_sticky),
                (os.path.dirname(store_sticky), writable % store_sticky, store_sticky),
                (sticky + "/state", None, None),
            ]
            for state, why, untouched in cases:
                problems += state_runs(tool, root, {"XDG_STATE_HOME": state}, None, why,
                                       untouched, os.path.join(state, "dustr"))
            made(os.path.join(theirs, "state"), 0o700)
            problems += state_runs(tool, root, {"XDG_STATE_HOME": theirs + "/state"}, None,
                                   owner % (theirs, NOBODY), theirs + "/state",
                                   theirs + "/state/dustr")
            problems += state_above_unprivileged(tool, root, made)
        return problems
    return check


def state_above_unprivileged(tool, root, made):
    """As nobody: a home below a directory it may only search keeps its
    journal; one below a directory anyone may write, or another user's,
    keeps none."""
    search_only = made(os.path.join(root, "search-only"), 0o711)
    home = made(os.path.join(search_only, "home"), 0o700, NOBODY)
    open_to_all = made(os.path.join(root, "open-to-all"), 0o777)
    made(os.path.join(open_to_all, "state"), 0o700, NOBODY)
    other = made(os.path.join(root, "other"), 0o755, NOBODY - 1)
    made(os.path.join(other, "state"), 0o700, NOBODY)
    trees = made(os.path.join(root, "trees"), 0o755, NOBODY)
    problems = []
    for env, why, untouched, store in (
            ({"HOME": home, "XDG_STATE_HOME": None}, None, None, store_of(home)),
            ({"XDG_STATE_HOME": open_to_all + "/state"},
             "%s may be written by others than its owner" % open_to_all,
             open_to_all + "/state", None),
            ({"XDG_STATE_HOME": other + "/state"}, "%s belongs to user %d" % (other, NOBODY - 1),
             other + "/state", None)):
        problems += ["as nobody: " + p for p in
                     state_runs(tool, trees, env, NOBODY, why, untouched, store)]
    return problems


def state_runs(tool, root, env, user, why, untouched, store):
    """Two runs in `root` with `env`, one that fails: their output and exit
    status as ever; with `why`, that line and nothing made in `untouched`,
    else a journal each in `store` and not a word."""
    problems = []
    before = listing(untouched) if untouched else []
    kept = listing(store) if store else []
    for args, rc_want, out_want in (
            (["T"], 0, "Removed T/a\nRemoved T\n"),
            (["T", "missing"], 1, "Removed T/a\nRemoved T\nCan't remove [2] missing\n")):
        build_tree(root, ["T/a/"])
        if user is not None:
            chown_tree(os.path.join(root, "T"), user)
        out, rc = tool.run(args, root, user=user, env=env)
        said = (NO_JOURNAL % why).encode() if why else b""
        if (out.decode(), rc, tool.last_stderr) != (out_want, rc_want, said):
            problems.append("%r %r: %r (%d) %r" % (env, args, out, rc, tool.last_stderr))
    if why and listing(untouched) != before:
        problems.append("%r: made %r in %s" % (env, listing(untouched), untouched))
    if not why and len(listing(store)) != len(kept) + 2:
        problems.append("%r: journals %r" % (env, listing(store)))
    return problems


def foreign_home(tool):
    """Root running with the HOME (and XDG_STATE_HOME) of another user, as
    sudo may keep them: nothing is written in that home, and the journal
    goes to root's own home from the password database (here a scratch
    directory mounted there, in the sandbox's own mount namespace)."""
    def check():
        problems = []
        own = pwd.getpwuid(os.geteuid()).pw_dir
        with Fixture() as root:
            theirs = home_of(NOBODY)[0]
            build_tree(root, ["T/a/", "mine/"])
            mine = os.path.join(root, "mine")
            os.chmod(mine, 0o700)
            if subprocess.run(["mount", "--bind", mine, own]).returncode != 0:
                return ["can't mount a scratch home on %s" % own]
            try:
                env = {"HOME": theirs,
                       "XDG_STATE_HOME": os.path.join(theirs, ".local", "state")}
                out, rc = tool.run(["T"], root, env=env)
                if (out, rc) != (b"Removed T/a\nRemoved T\n", 0) or tool.last_stderr or \
                        os.listdir(theirs) or len(listing(store_of(own))) != 1:
                    problems.append("%r (%d) %r; in their home %r, in root's %r" % (
                        out, rc, tool.last_stderr, os.listdir(theirs),
                        listing(store_of(own))))
                out, rc = tool.run(["--undo"], "/", env=env)
                if rc != 0 or not os.path.isdir(os.path.join(root, "T/a")):
                    problems.append("--undo from root's home: %r (%d)" % (out, rc))
            finally:
                subprocess.run(["umount", own], check=False)
        return problems
    return check


def no_journal(tool):
    """A read-only XDG_STATE_HOME, or no HOME: one line on standard error,
    the run goes on, and its exit status is what it would be."""
    def check():
        problems = []
        with Fixture() as root:
            state = os.path.join(root, "state")
            os.mkdir(state)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,mode=0755", "ro-state", state],
                           check=True)
            try:
                cases = [({"XDG_STATE_HOME": state},
                          "%s/dustr: Read-only file system" % state),
                         ({"HOME": None, "XDG_STATE_HOME": None}, "HOME is not set")]
                for env, why in cases:
                    for args, rc_want, out_want in (
                            (["T"], 0, "Removed T/a\nRemoved T\n"),
                            (["T", "missing"], 1,
                             "Removed T/a\nRemoved T\nCan't remove [2] missing\n")):
                        build_tree(root, ["T/a/"])
                        out, rc = tool.run(args, root, env=env)
                        if (out.decode(), rc) != (out_want, rc_want) or \
                                tool.last_stderr != (NO_JOURNAL % why).encode():
                            problems.append("%s: %r (%d) %r" % (why, out, rc, tool.last_stderr))
                        shutil.rmtree(os.path.join(root, "T"), ignore_errors=True)
                    out, rc = tool.run(["--no-undo", "T"], root, env=env)
                    if tool.last_stderr:
                        problems.append("--no-undo said %r" % tool.last_stderr)
            finally:
                subprocess.run(["umount", state], check=False)
        return problems
    return check


def wine_undo(tool):
    """Under Wine: the journal goes to %LOCALAPPDATA%\\dustr, /undo makes the
    tree again with its write times, /history lists the run, /no-undo keeps
    none. The tree lies on a tmpfs of its own (the sandbox's), so its path
    crosses a mount point, which the removal crossed too."""
    def check():
        problems = []
        store = os.path.join(tool.local_app_data, "dustr")
        with Fixture(beyond_a_mount_point()) as root:
            build_tree(root, ["T/a/b/", "T/k/f"])
            for number, path in enumerate(["T/a/b", "T/a", "T"]):
                ns = 1_500_000_000_123_456_700 + number * 86_400_000_000_000
                os.utime(os.path.join(root, path), ns=(ns, ns))
            want = {p: os.stat(os.path.join(root, p)).st_mtime_ns for p in ("T/a/b", "T/a", "T")}
            kept = listing(store)
            out, rc = tool.run(["T", "/no-undo"], root)
            if listing(store) != kept:
                problems.append("/no-undo kept a journal")
            build_tree(root, ["T/a/b/"])
            for path, ns in want.items():
                os.utime(os.path.join(root, path), ns=(ns, ns))
            out, rc = tool.run(["T"], root)
            if rc != 0 or tool.last_stderr or len(listing(store)) != len(kept) + 1:
                return ["the removal: %r (%d) %r, kept %r" % (out, rc, tool.last_stderr,
                                                               listing(store))]
            out, rc = tool.run(["/history"], root)
            if rc != 0 or not out.decode().splitlines()[-1].startswith("1  ") or \
                    "  2 removed  " not in out.decode():
                problems.append("/history: %r (%d)" % (out, rc))
            out, rc = tool.run(["/undo"], root)
            made = sorted(l.rsplit("\\", 2)[-2:] for l in out.decode().splitlines())
            if rc != 0 or made != [["T", "a"], ["a", "b"]]:
                problems.append("/undo said %r (%d)" % (out, rc))
            got = {p: os.stat(os.path.join(root, p)).st_mtime_ns if
                   os.path.isdir(os.path.join(root, p)) else None for p in want}
            if got != want:
                problems.append("write times: want %r, got %r" % (want, got))
            out, rc = tool.run(["/undo:1"], root)
            if (out, rc) != (b"", 0):
                problems.append("a second /undo said %r (%d)" % (out, rc))
        return problems
    return check


def wine_interrupted_undos(tool, rounds):
    """Under Wine: 2,000 directories with write times of their own, removed;
    /undo interrupted at a random moment within its measured time, by
    SIGINT (which Wine hands the program as Ctrl+C) and by SIGKILL, rounds
    of each, then run again: every directory is back with its write time,
    and nothing is left under a temporary name. Ctrl+C ends the undo
    between two entries, with exit status 130."""
    def check():
        problems = []
        with Fixture(beyond_a_mount_point()) as root:
            dirs = ["T/%d/%d" % (i, j) for i in range(4) for j in range(500)]
            build_tree(root, [d + "/" for d in dirs] + ["T/k/f"])
            dirs += ["T/%d" % i for i in range(4)] + ["T"]
            rng = random.Random(os.environ.get("DUSTR_SEED"))
            for path in dirs:
                ns = rng.randrange(10 ** 16, 17 * 10 ** 15) * 100
                os.utime(os.path.join(root, path), ns=(ns, ns))
            times = lambda: {p: os.stat(os.path.join(root, p)).st_mtime_ns
                             if os.path.isdir(os.path.join(root, p)) else None for p in dirs}
            want = times()
            tool.run(["T"], root)
            started = time.perf_counter()
            out, rc = tool.run(["/undo"], root)
            whole = time.perf_counter() - started
            if rc != 0 or times() != want:
                return ["the timed /undo: %d" % rc]
            for sig in (signal.SIGINT, signal.SIGKILL):
                for number in range(rounds):
                    problems += wine_undo_round(tool, root, sig, rng.uniform(0, whole))
                    if times() != want:
                        return problems + ["%s round %d: the write times are not as they were"
                                           % (signal.Signals(sig).name, number)]
        return problems
    return check


def wine_undo_round(tool, root, sig, after):
    """One round of wine_interrupted_undos: what went wrong."""
    tool.run(["T"], root)
    with tempfile.TemporaryFile() as out:
        undo = subprocess.Popen([tool.wine, tool.path, "/undo"], cwd=root, env=tool.env,
                                stdout=out, stderr=subprocess.STDOUT)
        time.sleep(after)
        undo.send_signal(sig)
        rc = undo.wait()
        out.seek(0)
        lines = out.read().replace(b"\r\n", b"\n").decode(errors="replace").splitlines()
    problems = []
    where = "%s after %.2f s" % (signal.Signals(sig).name, after)
    if sig == signal.SIGINT and (rc not in (0, 130) or
                                 any(not l.startswith("Restored ") for l in lines)):
        problems.append("%s: %d, %r" % (where, rc, lines[-2:]))
    if sig == signal.SIGINT:
        left = subprocess.run(["find", root + "/T", "-name", ".dustr-restoring-*"],
                              capture_output=True).stdout.decode().split()
        if left:
            problems.append("%s: left %r" % (where, left[:3]))
    out, rc = tool.run(["/undo"], root)
    if rc != 0:
        problems.append("%s: run again: %r (%d)" % (where, out[-200:], rc))
    return problems


def wine_leftover(tool):
    """Under Wine: an empty directory under the name an undo makes T/a
    under, as an undo killed before its rename leaves it, is taken over by
    /undo: T/a comes back with its write time, and nothing is left under
    that name."""
    def check():
        with Fixture(beyond_a_mount_point()) as root:
            build_tree(root, ["T/a/", "T/k/f"])
            ns = 1_500_000_000_123_456_700
            os.utime(os.path.join(root, "T/a"), ns=(ns, ns))
            tool.run(["T"], root)
            os.mkdir(temporary(os.path.join(root, "T/a")))
            out, rc = tool.run(["/undo"], root)
            a = os.path.join(root, "T/a")
            if rc != 0 or not out.decode().endswith("\\T\\a\n") or \
                    os.path.lexists(temporary(a)) or os.stat(a).st_mtime_ns != ns:
                return ["/undo: %r (%d), left %r" % (out, rc, snapshot(root + "/T"))]
        return []
    return check


def beyond_a_mount_point():
    """A directory whose path crosses a mount point: the sandbox's tmpfs."""
    memory = memory_backed()
    if memory is None or not os.path.ismount(memory):
        raise RuntimeError("no tmpfs mounted for the trees (run in tests/sandbox.sh)")
    return memory


def main():
    tool = Tool(sys.argv[1])
    if tool.windows:
        checks = [("under Wine: /undo, /history, /no-undo", wine_undo(tool)),
                  ("/undo:N and /undo:N-M take digits alone", run_numbers(tool)),
                  ("a journal that can't start on a full file system leaves no file",
                   full_state(tool)),
                  ("under Wine: /undo interrupted by Ctrl+C (SIGINT) and SIGKILL, run again",
                   wine_interrupted_undos(tool, 3)),
                  ("under Wine: what a killed undo left under a temporary name is finished",
                   wine_leftover(tool))]
    else:
        checks = [
            ("a rich tree removed with no option comes back with --undo", round_trip(tool)),
            ("--undo=N, --history, previews, and runs that keep no journal",
             history_and_numbers(tool)),
            ("--undo=N and --undo=N-M take digits alone, as -j does", run_numbers(tool)),
            ("a run killed and run again, undone newest first, as before the first",
             killed_and_run_again(tool, 8)),
            ("undos interrupted at random by SIGINT, SIGTERM and SIGKILL, run again: the "
             "tree exactly as before",
             interrupted_undos(tool, 5 if os.environ.get("DUSTR_SANITIZERS") else 20)),
            ("kept notes: the undo makes only what the run removed", kept_notes(tool)),
            ("runs that met: one alone can't be undone, --undo=1-2 gives both back",
             runs_that_met(tool)),
            ("--history shows the runs that ran at once", history_at_once(tool)),
            ("a run kept in parts: one in --history, undone and pruned whole",
             journal_parts(tool)),
            ("what a killed undo left under a temporary name is finished, or refused",
             leftovers(tool)),
            ("the last 20 runs and the bytes are kept, never a run's own journal",
             retention(tool)),
            ("only runs that keep their journals prune, and count", only_kept_runs_count(tool)),
            ("a journal that can't start on a full file system leaves no file",
             full_state(tool)),
            ("links planted in the way, steps of others: nothing written or pruned there",
             planted_links(tool)),
            ("every directory above the store is checked, from the root down",
             state_above(tool)),
            ("root with another user's HOME keeps its journal in its own home",
             foreign_home(tool)),
            ("no journal possible: one line, the run goes on", no_journal(tool)),
        ]
    passed, failed = run_checks(checks)
    tool.close()
    report(passed, failed)


if __name__ == "__main__":
    main()
