"""Shared pieces of the end-to-end tests: fixture trees, snapshots of what a
run left on disk, and running the built tool natively or under Wine.

A tree is a list of entries, one string each, relative to the fixture root:
    "a/b/"          a directory
    "a/f"           a regular file (a name starting with "." is a hidden one)
    "a/ln -> t"     a symbolic link to t
    "a/p|"          a fifo
    "a/d/ 000"      a directory with mode 000, set after the tree is built
    "a/f #4096"     a regular file of 4096 bytes
Parents are created as needed. Names are str; bytes that are not UTF-8 are
written with surrogate escapes ("\\udcff" is the byte 0xff).
"""

import atexit
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

NOBODY = 65534


def project_version():
    """The version, as the project states it once: in CMakeLists.txt."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    with open(os.path.join(top, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(dustr VERSION "):
                return line.split()[2]
    raise RuntimeError("CMakeLists.txt states no version")


VERSION = project_version()


def _scratch_homes():
    """Every removal run of the tool keeps a journal in its user's state
    directory. The tests' runs keep theirs in a scratch directory instead:
    HOME and XDG_STATE_HOME point there for this process and every process
    it starts, so that no test writes a real user's files. It is readable by
    others, for the homes of the users the tests switch to
    (home_of)."""
    base = tempfile.mkdtemp(prefix="dustr-homes-")
    os.chmod(base, 0o755)
    atexit.register(shutil.rmtree, base, True)
    home = os.path.join(base, "root")
    os.mkdir(home, 0o700)
    os.environ["HOME"] = home
    os.environ["XDG_STATE_HOME"] = os.path.join(home, ".local", "state")
    return base


HOMES = _scratch_homes()


def home_of(uid):
    """A scratch home of the user uid's own, and the environment that
    names it."""
    if uid is None or uid == os.geteuid():
        home = os.environ["HOME"]
    else:
        home = os.path.join(HOMES, "u%d" % uid)
        if not os.path.isdir(home):
            os.mkdir(home, 0o700)
            os.chown(home, uid, uid)
    return home, {"HOME": home, "XDG_STATE_HOME": os.path.join(home, ".local", "state")}


def journals(uid=None):
    """The journals the tool kept for the user uid, by name, oldest first."""
    where = os.path.join(home_of(uid)[0], ".local", "state", "dustr")
    return sorted(os.listdir(where)) if os.path.isdir(where) else []


def newest_journal(uid=None):
    """The path of the journal the user uid's last run kept, or None."""
    names = journals(uid)
    if not names:
        return None
    return os.path.join(home_of(uid)[0], ".local", "state", "dustr", names[-1])


def removals_held(path):
    """The paths whose removal the log at path holds: each directory or junk
    record that no "kept" note for the same path follows."""
    with open(path, "rb") as f:
        records = log_records(f.read().decode("utf-8"))
    held = set()
    for record in records:
        if record["record"] in ("directory", "junk"):
            held.add(record["path"])
        elif record["record"] == "kept":
            held.discard(record["path"])
    return held


def log_records(data):
    """A restore log's records, one dict a line, each with its whole "path":
    a "below" joined to the path of the tree line before it, as dustr reads
    it."""
    records, tree = [], None
    for line in data.splitlines():
        record = json.loads(line)
        if record.get("record") in ("header", "tree"):
            tree = record.get("path")
        if "below" in record:
            record["path"] = tree + record["below"]
        records.append(record)
    return records


def flat_tree(root, count):
    """root/T with `count` empty subdirectories, d0 to d<count - 1>; its path."""
    top = os.path.join(root, "T")
    os.mkdir(top)
    for i in range(count):
        os.mkdir(os.path.join(top, "d%d" % i))
    return top


def build_tree(root, entries):
    modes = []
    for entry in entries:
        if " -> " in entry:
            name, target = entry.split(" -> ", 1)
            _parent(root, name)
            os.symlink(os.fsencode(target), _path(root, name))
        elif entry.endswith("|"):
            _parent(root, entry[:-1])
            os.mkfifo(_path(root, entry[:-1]))
        elif "/ " in entry:
            name, mode = entry.rsplit(" ", 1)
            os.makedirs(_path(root, name), exist_ok=True)
            modes.append((name, int(mode, 8)))
        elif " #" in entry:
            name, size = entry.rsplit(" #", 1)
            _parent(root, name)
            with open(_path(root, name), "wb") as f:
                f.truncate(int(size))
        elif entry.endswith("/"):
            os.makedirs(_path(root, entry), exist_ok=True)
        else:
            _parent(root, entry)
            with open(_path(root, entry), "wb"):
                pass
    for name, mode in sorted(modes, key=lambda m: -len(m[0])):
        os.chmod(_path(root, name), mode)


def _path(root, name):
    return os.path.join(os.fsencode(root), os.fsencode(name))


def _parent(root, name):
    parent = os.path.dirname(name.rstrip("/"))
    if parent:
        os.makedirs(_path(root, parent), exist_ok=True)


def snapshot(root):
    """The tree under root in the notation above, sorted, without modes."""
    found = []
    root_bytes = os.fsencode(root)

    def walk(rel):
        here = os.path.join(root_bytes, rel) if rel else root_bytes
        for entry in os.scandir(here):
            name = os.path.join(rel, entry.name) if rel else entry.name
            text = os.fsdecode(name)
            if entry.is_symlink():
                found.append(text + " -> " + os.fsdecode(os.readlink(entry.path)))
            elif entry.is_dir():
                found.append(text + "/")
                walk(name)
            elif stat.S_ISFIFO(entry.stat(follow_symlinks=False).st_mode):
                found.append(text + "|")
            else:
                found.append(text)

    walk(b"")
    return sorted(found)


def unlock(root):
    """Gives every directory under root its permissions back, for cleanup."""
    for here, dirs, _ in os.walk(os.fsencode(root)):
        for d in dirs:
            p = os.path.join(here, d)
            if not os.path.islink(p):
                os.chmod(p, 0o755)


def remove_tree(root):
    unlock(root)
    shutil.rmtree(root)


class Fixture:
    """A fresh directory for one case, readable by an unprivileged user."""

    def __init__(self, base=None):
        self.base = base

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="dustr-e2e-", dir=self.base)
        os.chmod(self.root, 0o755)
        return self.root

    def __exit__(self, *exc):
        remove_tree(self.root)


class WineFault(Exception):
    """Wine failed around the program: it never ran, or its exit crashed.
    Here that happens about once in a few thousand runs."""

    def __init__(self, what, output):
        super().__init__(what)
        self.output = output

    def note(self):
        print("note  Wine failed around the program (%s)" % self)


def wine_fault(output, error, rc):
    """What went wrong in Wine rather than in the program, or None. The
    program never ends with a failure without a line saying why."""
    if b"Inconsistency detected by ld.so" in error:
        return "ld.so: " + error.decode(errors="replace").strip()
    if rc != 0 and not output and not error:
        return "exit status %d and not a word" % rc
    return None


def again_on_wine_fault(attempt):
    """Runs attempt(), which builds its own fixtures, and once more if Wine
    failed around the program. A fault of the program's own shows both
    times; a second Wine fault ends the test."""
    try:
        return attempt()
    except WineFault as fault:
        fault.note()
        return attempt()


class Tool:
    """The built dustr, run natively or, for a .exe, under Wine."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.windows = self.path.endswith(".exe")
        self.env = dict(os.environ)
        if self.windows:
            self.wine = os.environ.get("DUSTR_WINE") or "wine64"
            if shutil.which(self.wine) is None:
                print("Wine (wine64) is not installed: skipped")
                sys.exit(77)
            self.env.setdefault("WINEPREFIX", os.path.join(
                os.path.dirname(self.path), "wineprefix"))
            self.env["WINEDEBUG"] = "-all"
            # Wine reads arguments and Unix file names in the locale's code.
            self.env["LC_ALL"] = "C.UTF-8"
            server = os.environ.get("DUSTR_WINESERVER") or "wineserver"
            self.server = server
            # Make the prefix first, so that Wine's words about making it
            # don't land in a run's standard error; then keep one server.
            prefix = self.env["WINEPREFIX"]
            if not os.path.exists(os.path.join(prefix, "system.reg")):
                subprocess.run([self.wine, "wineboot", "--init"], env=self.env,
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=False)
                subprocess.run([server, "-w"], env=self.env, check=False)
            subprocess.run([server, "-p"], env=self.env, check=False)
            self.serving = True
            # Wine takes LOCALAPPDATA from the prefix's registry, not from
            # the environment: there it names the scratch home too, for
            # this server's life.
            self.local_app_data = os.path.join(os.environ["HOME"], "AppData", "Local")
            os.makedirs(self.local_app_data, exist_ok=True)
            subprocess.run([self.wine, "reg", "add", r"HKCU\Volatile Environment", "/v",
                            "LOCALAPPDATA", "/d", "Z:" + self.local_app_data.replace("/", "\\"),
                            "/f"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            # The server goes even when a test ends in an exception.
            atexit.register(self.close)

    def close(self):
        if self.windows and self.serving:
            subprocess.run([self.server, "-k"], env=self.env, check=False)
            self.serving = False

    def extra_args(self):
        """What every run of the tool gets first: DUSTR_TEST_JOBS runs every
        case on that many threads."""
        jobs = os.environ.get("DUSTR_TEST_JOBS")
        if not jobs:
            return []
        return ["/jobs:" + jobs if self.windows else "--jobs=" + jobs]

    def run(self, args, cwd, user=None, preexec=None, stdout=None, pass_fds=(), env=None):
        """Runs the tool in cwd; returns (output bytes, exit status). With
        stdout, a path, the output goes there instead and None is returned;
        pass_fds are descriptors it inherits; env changes the environment
        (a value of None takes the variable away). Raises WineFault where
        Wine, not the program, failed."""
        command = [self.path] + [os.fsencode(a) for a in self.extra_args() + list(args)]
        if self.windows:
            command = [self.wine] + command
        changes = env or {}
        env = self.env
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
                       "--clear-groups"] + command
            env = dict(self.env, **home_of(user)[1])
        if changes:
            env = {k: v for k, v in dict(env, **changes).items() if v is not None}
        # Wine's helper processes inherit a pipe and keep it open: use files.
        with (open(stdout, "wb") if stdout else tempfile.TemporaryFile()) as out, \
                tempfile.TemporaryFile() as err:
            rc = subprocess.run(command, cwd=cwd, stdout=out, stderr=err,
                                env=env, preexec_fn=preexec,
                                pass_fds=pass_fds, timeout=600).returncode
            err.seek(0)
            self.last_stderr = err.read()
            if stdout:
                return None, rc
            out.seek(0)
            output = out.read()
        if self.windows:
            output = output.replace(b"\r\n", b"\n")
            self.last_stderr = self.last_stderr.replace(b"\r\n", b"\n")
            fault = wine_fault(output, self.last_stderr, rc)
            if fault:
                raise WineFault(fault, output)
        return output, rc


class RandomKills:
    """Runs of the tool killed (SIGKILL) at random moments of their sweep.
    The first run is not killed but timed, from the moment begun() first
    holds (the log's or the journal's first line: a sanitized build takes
    longer to start than to sweep a small tree); each later run is killed
    at a moment drawn from that time. The draws follow DUSTR_SEED."""

    def __init__(self):
        self.rng = random.Random(os.environ.get("DUSTR_SEED"))
        self.whole_run = None

    def run(self, command, cwd, begun, env=None):
        """Runs command in cwd; True when it was killed, False for the
        timed run."""
        process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, env=env)
        while not begun() and process.poll() is None:
            time.sleep(0.0002)
        started = time.perf_counter()
        if self.whole_run is None:
            process.wait()
            self.whole_run = time.perf_counter() - started
            return False
        time.sleep(self.rng.uniform(0, self.whole_run))
        process.send_signal(signal.SIGKILL)
        process.wait()
        return True


def memory_backed():
    """A tmpfs for trees too large to build quickly on disk, if there is one:
    the one tests/sandbox.sh makes for the run, or else /dev/shm."""
    if "DUSTR_MEMORY_DIR" in os.environ:
        return os.environ["DUSTR_MEMORY_DIR"]
    return "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


def chown_tree(root, uid):
    os.chown(root, uid, uid)
    for here, dirs, files in os.walk(os.fsencode(root)):
        for name in dirs + files:
            os.chown(os.path.join(here, name), uid, uid, follow_symlinks=False)


def need_strace():
    """Skips the test (exit 77) where strace is not installed."""
    if shutil.which("strace") is None:
        print("strace is not installed: skipped")
        sys.exit(77)


class Skipped(list):
    """What a check returns when it can't run here: no problems, and why."""

    def __init__(self, why):
        super().__init__()
        self.why = why


SKIPPED = []  # the checks run_checks() skipped, for report()


def needing(tools, check):
    """The check, or where one of the programs `tools` is not installed, a
    skip that names them."""
    def checked():
        missing = [t for t in tools if shutil.which(t) is None]
        if missing:
            return Skipped("needs %s, not installed" % ", ".join(missing))
        return check()
    return checked


def run_checks(checks):
    """Runs (name, check) pairs, each check returning a list of problems, or
    Skipped; prints one line per check and returns (passed, failed)."""
    passed = failed = 0
    for name, check in checks:
        problems = check()
        if isinstance(problems, Skipped):
            SKIPPED.append(name)
            print("SKIP  %s (%s)" % (name, problems.why))
        elif problems:
            failed += 1
            print("FAIL  " + name)
            for p in problems:
                print("  " + p)
        else:
            passed += 1
            print("ok    " + name)
    return passed, failed


def report(passed, failed, skipped=0):
    skipped += len(SKIPPED)
    line = "%d passed, %d failed" % (passed, failed)
    if skipped:
        line += ", %d skipped" % skipped
    print(line)
    sys.exit(1 if failed else 0)
