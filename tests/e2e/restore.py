"""The restore log and the restore, end to end: a tree with every kind of
metadata removed with --restore-log and made again with --restore, field by
field the same, on tmpfs and on a small ext4 image (inode flags, project
ids); runs killed at random moments, restored whole; a log cut mid-line and
one with a line of garbage; a link planted in a logged path; a restore run
twice; a preview; the command line's refusals. Under Wine: what Wine keeps
(attributes, write times).

    python3 restore.py path/to/dustr

Runs in tests/sandbox.sh, as root: it mounts its own file systems there.
"""

import fcntl
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

from harness import (NOBODY, Fixture, RandomKills, Tool, build_tree, log_records,
                     memory_backed, needing, removals_held, report, run_checks, snapshot)

FS_IOC_GETFLAGS = 0x80086601
FS_IOC_FSGETXATTR = 0x801C581F
FS_NODUMP_FL = 0x40
FS_NOATIME_FL = 0x80


def inode_flags(path):
    """The inode flags and the project id, where the file system has them."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None, None
    try:
        try:
            flags = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 4))[0]
        except OSError:
            flags = None
        try:
            fsx = fcntl.ioctl(fd, FS_IOC_FSGETXATTR, b"\0" * 28)
            project = struct.unpack("IIIII8s", fsx)[3]
        except OSError:
            project = None
        return flags, project
    finally:
        os.close(fd)


def metadata(root):
    """Every field of every entry under root (root itself included): mode,
    owner, group, access and modification times to the nanosecond, each
    extended attribute (the ACLs among them), inode flags and project id,
    and a file's bytes."""
    found = {}
    for here, dirs, files in os.walk(root):
        for name in [None] + dirs + files:
            path = os.path.join(here, name) if name else here
            if name is None and here != root:
                continue
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                found[os.path.relpath(path, root)] = "link"
                continue
            xattrs = {n: os.getxattr(path, n, follow_symlinks=False)
                      for n in sorted(os.listxattr(path, follow_symlinks=False))}
            flags, project = inode_flags(path)
            entry = {"mode": oct(st.st_mode), "uid": st.st_uid, "gid": st.st_gid,
                     "atime": st.st_atime_ns, "mtime": st.st_mtime_ns,
                     "xattrs": xattrs, "flags": flags, "project": project}
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry["content"] = f.read()
            found[os.path.relpath(path, root)] = entry
    return found


def differences(want, got):
    problems = []
    for path in sorted(set(want) | set(got)):
        if path not in got:
            problems.append("missing after the restore: %s" % path)
        elif path not in want:
            problems.append("made but never there: %s" % path)
        elif want[path] != got[path]:
            for field in want[path]:
                if want[path][field] != got[path].get(field):
                    problems.append("%s: %s was %r, is %r" % (
                        path, field, want[path][field], got[path].get(field)))
    return problems


def mounted(kind, where, image=None):
    """A fresh file system at `where`, without access-time updates, so that
    reading the tree to compare it changes nothing. Whether it keeps project
    ids: ext4 does only with its quota feature, which not every kernel is
    built with (then it is made without, and says so); XFS always does."""
    os.makedirs(where, exist_ok=True)
    if kind == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "noatime,mode=0755", "restore-test",
                        where], check=True)
        return False
    makes = [["mkfs.ext4", "-q", "-F", "-O", "project,quota", "-E", "root_owner=0:0"],
             ["mkfs.ext4", "-q", "-F", "-E", "root_owner=0:0"]] if kind == "ext4" else \
        [["mkfs.xfs", "-q", "-f"]]
    for number, make in enumerate(makes):
        with open(image, "wb") as f:
            f.truncate((64 if kind == "ext4" else 300) << 20)
        subprocess.run(make + [image], check=True, stdout=subprocess.DEVNULL)
        done = subprocess.run(["mount", "-o", "loop,noatime", image, where],
                              stderr=subprocess.PIPE)
        if done.returncode == 0:
            break
        if number + 1 == len(makes):
            raise subprocess.CalledProcessError(done.returncode, "mount", stderr=done.stderr)
        print("note  this kernel can't mount ext4 with quotas: ext4 without project ids")
    if os.path.isdir(os.path.join(where, "lost+found")):
        os.rmdir(os.path.join(where, "lost+found"))
    return "project" in make or kind == "xfs"


def unmount(where):
    subprocess.run(["umount", where], check=False)


def remount(where, atimes):
    """The mount at where, now with atimes ("strictatime": every read sets
    the access time; "noatime": none does)."""
    subprocess.run(["mount", "-o", "remount," + atimes, where], check=True)


NOTED_NO_ACLS = []


def build_rich_tree(top, kind, projects):
    """Directories of every mode, owner and time, with xattrs, ACLs and junk
    files; on ext4 and XFS inode flags too, and project ids where they are
    kept. T stays (it holds a
    file); U goes whole, so the mount's root gets its times back too."""
    build_tree(top, ["T/keep/f", "T/a/b/c/", "T/d/", "T/e/", "T/g/h/", "U/x/y/"])
    T = os.path.join(top, "T")
    with open(os.path.join(T, "a/b/c/Thumbs.db"), "wb") as f:
        f.write(b"junk\0bytes\xff")
    with open(os.path.join(T, "g/h/Thumbs.db"), "wb") as f:
        f.write(b"")
    junk = os.path.join(T, "a/b/c/Thumbs.db")
    os.chown(junk, 1234, 5678)
    os.chmod(junk, 0o640)
    os.setxattr(junk, "user.j", b"j\0")
    os.setxattr(os.path.join(T, "a"), "user.one", b"\0\xffbin")
    os.setxattr(os.path.join(T, "a"), "user.two", b"")
    os.setxattr(os.path.join(T, "e"), "user.big", bytes(range(256)) * 2)
    # As root: the trusted namespace, and a security label (any LSM's name).
    os.setxattr(os.path.join(T, "d"), "trusted.t", b"\xfe\n")
    os.setxattr(os.path.join(T, "g/h"), "security.dustr-test", b"label\0")
    if shutil.which("setfacl"):
        subprocess.run(["setfacl", "-m", "u:%d:rwx,g:%d:rx" % (NOBODY, NOBODY),
                        os.path.join(T, "a/b")], check=True)
        subprocess.run(["setfacl", "-d", "-m", "u:%d:rwx" % NOBODY,
                        os.path.join(T, "a/b")], check=True)
        subprocess.run(["setfacl", "-d", "-m", "g:%d:r-x" % NOBODY, os.path.join(T, "e")],
                       check=True)
    elif not NOTED_NO_ACLS:
        NOTED_NO_ACLS.append(True)
        print("note  setfacl (acl) is not installed: the round trips carry no ACLs")
    os.chown(os.path.join(T, "a"), 1234, 5678)
    os.chown(os.path.join(T, "a/b"), NOBODY, NOBODY)
    os.chown(os.path.join(top, "U/x"), 4321, 8765)
    for path, mode in (("T/a", 0o1777), ("T/a/b", 0o2775), ("T/a/b/c", 0o700),
                       ("T/d", 0o555), ("T/g", 0o711), ("U/x/y", 0o3750)):
        os.chmod(os.path.join(top, path), mode)
    if kind != "tmpfs":
        subprocess.run(["chattr", "+d", os.path.join(T, "a/b")], check=True)
        subprocess.run(["chattr", "+A", os.path.join(T, "e")], check=True)
    if projects:
        subprocess.run(["chattr", "-p", "42", os.path.join(T, "a")], check=True)
        subprocess.run(["chattr", "-p", "7", os.path.join(T, "a/b/c")], check=True)
    # Times last, deepest first: a child made or changed later would move
    # its parent's.
    paths = ["T/a/b/c/Thumbs.db", "T/g/h/Thumbs.db", "T/a/b/c", "T/a/b", "T/a", "T/d",
             "T/e", "T/g/h", "T/g", "T/keep", "U/x/y", "U/x", "U", "T", "."]
    for number, path in enumerate(paths):
        ns = 1_500_000_000_123_456_789 + number * 86_400_987_654_321
        os.utime(os.path.join(top, path), ns=(ns + 7_000_000_001, ns))


def round_trip(tool, kind):
    """Removed with the log, then restored: every field as it was."""
    def check():
        base = tempfile.mkdtemp(dir=os.environ.get("TMPDIR"))
        top = os.path.join(base, "mnt")
        log = os.path.join(base, "restore.log")
        try:
            projects = mounted(kind, top, os.path.join(base, "image"))
        except (subprocess.CalledProcessError, FileNotFoundError) as e:
            shutil.rmtree(base)
            return ["can't mount %s: %s" % (kind, e)]
        try:
            return round_trip_in(tool, top, log, kind, projects)
        finally:
            unmount(top)
            shutil.rmtree(base)
    return check


def round_trip_in(tool, top, log, kind, projects):
    build_rich_tree(top, kind, projects)
    before = metadata(top)
    problems = []
    out, rc = tool.run(["--restore-log", log, "--junk", "Thumbs.db", "T", "U"], top)
    if rc != 0 or snapshot(top) != ["T/", "T/keep/", "T/keep/f"]:
        return ["the removal: %r (%d), left %r" % (out, rc, snapshot(top))]
    if stat.S_IMODE(os.stat(log).st_mode) != 0o600:
        problems.append("the log's mode is %o, not 600" % stat.S_IMODE(os.stat(log).st_mode))
    out, rc = tool.run(["--restore", log], "/")
    made = sorted(out.decode().splitlines())
    dirs = ["T/a", "T/a/b", "T/a/b/c", "T/d", "T/e", "T/g", "T/g/h", "U", "U/x", "U/x/y"]
    want = sorted(["Restored %s/%s" % (top, d) for d in dirs] +
                  ["Restored junk %s/%s" % (top, j) for j in ("T/a/b/c/Thumbs.db",
                                                              "T/g/h/Thumbs.db")])
    if rc != 0 or made != want:
        problems.append("the restore said %r (%d); want %r" % (made, rc, want))
    problems += differences(before, metadata(top))
    if kind != "tmpfs" and before["T/a/b"]["flags"] & FS_NODUMP_FL == 0:
        problems.append("the flags were not set up: %r" % before["T/a/b"]["flags"])
    if projects and before["T/a"]["project"] != 42:
        problems.append("the project id was not set up: %r" % before["T/a"]["project"])
    out, rc = tool.run(["--restore", log], "/")
    if (out, rc) != (b"", 0):
        problems.append("a second restore said %r (%d)" % (out, rc))
    return problems


def kill_rounds(tool, rounds):
    """Runs with the log killed (SIGKILL) at random moments: the restore
    makes every directory that was removed again, each time."""
    def check():
        kills = RandomKills()
        problems = []
        memory = os.environ.get("DUSTR_MEMORY_DIR")
        killed_mid = cut = 0
        tree = ["T/%d/%d/%d/" % (a, b, c) for a in range(10) for b in range(10)
                for c in range(10)] + ["T/3/3/f", "T/5/f"]
        final = ["T/", "T/3/", "T/3/3/", "T/3/3/f", "T/5/", "T/5/f"]
        for number in range(rounds + 1):
            with Fixture(memory) as root:
                build_tree(root, tree)
                before = snapshot(root)
                log = os.path.join(root, "log")
                if not kills.run([tool.path, "--restore-log", log, "T"], root,
                                 lambda: os.path.exists(log)):
                    continue
                if [e for e in snapshot(root) if e != "log"] not in (before, final):
                    killed_mid += 1
                if os.path.exists(log):
                    with open(log, "rb") as f:
                        cut += not f.read().endswith(b"\n")
                    out, rc = tool.run(["--restore", log], "/")
                    if rc != 0:
                        problems.append("round %d: the restore said %r (%d): %r" % (
                            number, out[-300:], rc, tool.last_stderr))
                after = [e for e in snapshot(root) if e != "log"]
                if after != before:
                    problems.append("round %d: not whole again: missing %r" % (
                        number, sorted(set(before) - set(after))))
        print("note  %d of %d runs were killed during the sweep; %d logs ended in a cut line"
              % (killed_mid, rounds, cut))
        if killed_mid < rounds // 4:
            problems.append("too few runs were killed during the sweep: %d" % killed_mid)
        return problems
    return check


OLD = 978_307_200_000_000_000  # 2001-01-01, in nanoseconds


def make_old(root, paths):
    for path in paths:
        os.utime(os.path.join(root, path), ns=(OLD, OLD))


def old_times_back(root, paths):
    """The paths whose modification time is not OLD."""
    return ["%s: %d" % (p, os.stat(os.path.join(root, p)).st_mtime_ns) for p in paths
            if os.stat(os.path.join(root, p)).st_mtime_ns != OLD]


def runs_one_log(tool, rounds):
    """Two runs appended to one log (the second finds the parent the first
    changed), and runs killed (SIGKILL) at random moments and run again to
    finish: the restore gives back the tree as it was before the first run,
    each directory's modification time included."""
    def check():
        problems = []
        with Fixture() as root:
            build_tree(root, ["T/a/b/", "T/k/f"])
            make_old(root, ["T/a/b", "T/a", "T/k", "T"])
            log = os.path.join(root, "log")
            for _ in range(2):
                tool.run(["--restore-log", log, "T"], root)
            out, rc = tool.run(["--restore", log], "/")
            if rc != 0 or snapshot(root) != ["T/", "T/a/", "T/a/b/", "T/k/", "T/k/f", "log"]:
                problems.append("two runs: %r (%d), left %r" % (out, rc, snapshot(root)))
            problems += ["two runs: " + p for p in old_times_back(root, ["T/a/b", "T/a", "T"])]
        kills = RandomKills()
        tree = ["T/%d/%d/%d/" % (a, b, c) for a in range(6) for b in range(6)
                for c in range(6)] + ["T/f"]
        dirs = sorted({e.rstrip("/").rsplit("/", n)[0] for e in tree[:-1] for n in (0, 1, 2)})
        for number in range(rounds + 1):
            with Fixture(os.environ.get("DUSTR_MEMORY_DIR")) as root:
                build_tree(root, tree)
                before = snapshot(root)
                make_old(root, sorted(dirs, key=len, reverse=True))
                log = os.path.join(root, "log")
                if not kills.run([tool.path, "--restore-log", log, "T"], root,
                                 lambda: os.path.exists(log)):
                    continue
                tool.run(["--restore-log", log, "T"], root)
                out, rc = tool.run(["--restore", log], "/")
                if rc != 0 or [e for e in snapshot(root) if e != "log"] != before:
                    problems.append("round %d: %r (%d)" % (number, out[-200:], rc))
                    continue
                problems += ["round %d: %s" % (number, p) for p in old_times_back(root, dirs)]
        return problems
    return check


def logged(tool, root, tree, top="T"):
    """A tree removed with the log; the log's lines."""
    build_tree(root, tree)
    log = os.path.join(root, "log")
    out, rc = tool.run(["--restore-log", log, top], root)
    assert rc == 0, (out, rc)
    with open(log, "rb") as f:
        return log, f.read().split(b"\n")[:-1]


def logged_below(log, root):
    """The directories below T whose removal the log holds (a removal tried
    before opening is recorded, and where the directory held something, a
    "kept" note follows), sorted."""
    return sorted(os.path.relpath(p, root + "/T") for p in removals_held(log)
                  if p.startswith(root + "/T/"))


def damaged_logs(tool):
    """A log whose last line is cut: all before it is restored, and one line
    on standard error names the cut; a log with a line of garbage: what is
    before it is restored, nothing after, exit status 2."""
    def check():
        problems = []
        with Fixture() as root:
            log, lines = logged(tool, root, ["T/a/b/", "T/c/", "T/k/f"])
            # The record of T/c, cut in half, last: as a kill in its write.
            records = log_records(b"\n".join(lines))
            c = [l for l, r in zip(lines, records) if r.get("path") == root + "/T/c"][-1]
            lines = [l for l in lines if l != c]
            with open(log, "wb") as f:
                f.write(b"\n".join(lines) + b"\n" + c[:len(c) // 2])
            lines.append(c)
            out, rc = tool.run(["--restore", log], "/")
            restored = sorted(out.decode().splitlines())
            want = ["Restored %s/T/a" % root, "Restored %s/T/a/b" % root]
            err = tool.last_stderr.decode()
            if rc != 0 or restored != want or err.count("\n") != 1 or \
                    "line %d is cut" % len(lines) not in err:
                problems.append("cut: %r (%d) %r; want %r" % (restored, rc, err, want))
        with Fixture() as root:
            log, lines = logged(tool, root, ["T/a/", "T/b/", "T/k/f"])
            # Between the records of the two directories removed. (T/k's
            # removal may have been tried before opening, and recorded,
            # before either, as the file system lists them.)
            records = log_records(b"\n".join(lines))
            directories = [i for i, r in enumerate(records) if r["record"] == "directory" and
                           not os.path.isdir(r["path"])]
            at = directories[1]
            with open(log, "wb") as f:
                f.write(b"\n".join(lines[:at] + [b"{\"record\":\"directory\",\"pa"] +
                                   lines[at:]) + b"\n")
            first = records[directories[0]]["path"]
            out, rc = tool.run(["--restore", log], "/")
            err = tool.last_stderr.decode()
            if rc != 2 or out.decode() != "Restored %s\n" % first or \
                    "line %d is not a restore record" % (at + 1) not in err:
                problems.append("garbage: %r (%d) %r" % (out, rc, err))
            if sorted(snapshot(root)) != sorted(["T/", "T/k/", "T/k/f", "log",
                                                 os.path.relpath(first, root) + "/"]):
                problems.append("garbage: left %r" % snapshot(root))
        return problems
    return check


def planted_link(tool):
    """The top swapped for a link to an outside tree, and a removed
    directory's place taken by a link: those records stop with a line, and
    nothing is made outside."""
    def check():
        problems = []
        with Fixture() as root:
            log, _ = logged(tool, root, ["T/a/b/", "T/k/f", "outside/"])
            os.rename(os.path.join(root, "T"), os.path.join(root, "T.real"))
            os.symlink("outside", os.path.join(root, "T"))
            out, rc = tool.run(["--restore", log], "/")
            lines = sorted(out.decode().splitlines())
            want = ["Can't restore [40] %s/T/%s" % (root, p) for p in logged_below(log, root)]
            if (lines, rc) != (want, 1):
                problems.append("top swapped: %r (%d)" % (out, rc))
            if os.listdir(os.path.join(root, "outside")):
                problems.append("made outside: %r" % os.listdir(os.path.join(root, "outside")))
        with Fixture() as root:
            log, _ = logged(tool, root, ["T/a/b/c/", "T/k/f", "outside/"])
            os.symlink("../outside", os.path.join(root, "T/a"))
            out, rc = tool.run(["--restore", log], "/")
            lines = sorted(out.decode().splitlines())
            want = ["Can't restore [40] %s/T/%s" % (root, p) for p in ("a", "a/b", "a/b/c")]
            if (lines, rc) != (want, 1) or os.listdir(os.path.join(root, "outside")):
                problems.append("parent swapped: %r (%d), outside %r" % (
                    out, rc, os.listdir(os.path.join(root, "outside"))))
        return problems
    return check


def outside_the_trees(tool):
    """Records a log holds beside those of its run: a directory elsewhere
    (by its whole path), a sibling whose name starts like the tree's
    (T2 beside T), and one reached through "..": none is made (Can't restore
    [1] for the first two, [22] for ".."), the exit status is 1, and what
    lies within the tree is restored. The same log previewed says the
    same."""
    def check():
        problems = []
        with Fixture() as root:
            log, lines = logged(tool, root, ["T/a/b/", "T/k/f", "outside/"])
            extra = [{"record": "directory", "path": root + "/outside/x", "mode": "0777"},
                     {"record": "directory", "path": root + "/T2", "mode": "0777"},
                     {"record": "directory", "below": "/../escape", "mode": "0777"},
                     {"record": "times", "path": root + "/outside", "atime": 0, "mtime": 0}]
            with open(log, "ab") as f:
                f.write(b"".join(json.dumps(r).encode() + b"\n" for r in extra))
            want = sorted(["Restored %s/T/a" % root, "Restored %s/T/a/b" % root,
                           "Can't restore [1] %s/outside/x" % root,
                           "Can't restore [1] %s/T2" % root,
                           "Can't restore [22] %s/T/../escape" % root,
                           "Can't restore [1] %s/outside" % root])
            for preview in (True, False):
                out, rc = tool.run((["-n"] if preview else []) + ["--restore", log], "/")
                got = sorted(out.decode().splitlines())
                if preview:
                    got = [l.replace("Would restore", "Restored") for l in got]
                if (got, rc) != (want, 1):
                    problems.append("%s: %r (%d)" % ("-n" if preview else "restore", got, rc))
            if snapshot(root) != ["T/", "T/a/", "T/a/b/", "T/k/", "T/k/f", "log", "outside/"] or \
                    os.stat(root + "/outside").st_mtime_ns == 0:
                problems.append("left %r" % snapshot(root))
        return problems
    return check


def preview_and_json(tool):
    """-n says what the restore would make and makes nothing; --json
    reports the restore as events."""
    def check():
        problems = []
        with Fixture() as root:
            log, _ = logged(tool, root, ["T/a/b/", "T/k/f"])
            out, rc = tool.run(["-n", "--restore", log], "/")
            want = "Would restore %s/T/a\nWould restore %s/T/a/b\n" % (root, root)
            if (out.decode(), rc) != (want, 0) or snapshot(root) != ["T/", "T/k/", "T/k/f",
                                                                     "log"]:
                problems.append("preview: %r (%d), left %r" % (out, rc, snapshot(root)))
            out, rc = tool.run(["--json", "--restore", log], "/")
            objects = [json.loads(l) for l in out.decode().splitlines()]
            if rc != 0 or [(o["event"], o.get("path")) for o in objects[:-1]] != [
                    ("restored", root + "/T/a"), ("restored", root + "/T/a/b")] or \
                    objects[-1]["event"] != "summary" or objects[-1]["restored"] != 2:
                problems.append("json: %r (%d)" % (objects, rc))
        return problems
    return check


def refusals(tool):
    """What the command line can't ask, and logs that can't be read."""
    def check():
        problems = []
        with Fixture() as root:
            cases = [(["--restore", "x", "T"], 2, "--restore takes no paths: T"),
                     (["--restore", "x", "--restore-log", "y"], 2, "can't be used together"),
                     (["--restore", "x", "-l"], 2, "can't be used together"),
                     (["--restore="], 2, "needs a value"),
                     (["--restore", "missing"], 2, "can't read the restore log missing"),
                     (["--restore-log", "no/such/dir/log", "T"], 2,
                      "can't open the restore log [2] no/such/dir/log")]
            os.mkdir(os.path.join(root, "T"))
            for args, status, said in cases:
                out, rc = tool.run(args, root)
                if rc != status or said not in tool.last_stderr.decode() or out:
                    problems.append("%r: %r (%d) %r" % (args, out, rc, tool.last_stderr))
            if snapshot(root) != ["T/"]:
                problems.append("a refused run changed the tree: %r" % snapshot(root))
            for args in (["-l", "--restore-log", "log", "T"], ["-n", "--restore-log", "log", "T"]):
                tool.run(args, root)
                if os.path.exists(os.path.join(root, "log")):
                    problems.append("%r wrote a log" % args)
        return problems
    return check


def full_log(tool):
    """A log on a full file system: each directory whose record can't be
    written stands, with a line, and so does all above it; what was
    recorded before is restored."""
    def check():
        problems = []
        with Fixture() as root:
            logs = os.path.join(root, "logs")
            os.mkdir(logs)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "full", logs], check=True)
            try:
                build_tree(root, ["T/%02d/" % n for n in range(60)])
                log = os.path.join(logs, "log")
                out, rc = tool.run(["--restore-log", log, "T"], root)
                lines = out.decode().splitlines()
                removed = [l for l in lines if l.startswith("Removed ")]
                refused = [l for l in lines if l.startswith("Can't record [28] ")]
                left = [e for e in snapshot(root) if e.startswith("T/") and e != "T/"]
                if rc != 1 or not removed or not refused or \
                        len(removed) + len(refused) != len(lines) or \
                        sorted(e[:-1] for e in left) != sorted(l[18:] for l in refused):
                    problems.append("full: %r (%d), left %r" % (lines, rc, left))
                out, rc = tool.run(["--restore", log], "/")
                if rc != 0 or len(out.decode().splitlines()) != len(removed) or \
                        len(snapshot(os.path.join(root, "T"))) != 60:
                    problems.append("restore: %r (%d) %r" % (out, rc, tool.last_stderr))
            finally:
                subprocess.run(["umount", logs], check=False)
        return problems
    return check


def wine_round_trip(tool):
    """Under Wine: the write times and the attributes come back, a junk file
    with its content, and a second restore says nothing. Wine keeps a file's
    DOS attributes in the xattr user.DOSATTRIB; T/a/b is made hidden (2)
    there. The tree lies beyond a mount point (the sandbox's tmpfs), and so
    does the log's every path."""
    def check():
        problems = []
        memory = memory_backed()
        if memory is None or not os.path.ismount(memory):
            return ["no tmpfs mounted for the trees (run in tests/sandbox.sh)"]
        with Fixture(memory) as root:
            build_tree(root, ["T/a/b/", "T/c/", "T/k/f"])
            hidden = os.path.join(root, "T/a/b")
            os.setxattr(hidden, "user.DOSATTRIB", b"0x2")
            junk = os.path.join(root, "T/c/Thumbs.db")
            with open(junk, "wb") as f:
                f.write(b"\0junk\r\n" * 100)
            for number, path in enumerate(["T/a/b", "T/a", "T/c", "T"]):
                ns = 1_500_000_000_123_456_700 + number * 86_400_000_000_000
                os.utime(os.path.join(root, path), ns=(ns, ns))
            want = {p: os.stat(os.path.join(root, p)).st_mtime_ns
                    for p in ("T/a/b", "T/a", "T/c", "T")}
            out, rc = tool.run(["/restore-log:log", "/junk:Thumbs.db", "T"], root)
            if rc != 0 or snapshot(root) != ["T/", "T/k/", "T/k/f", "log"]:
                return ["the removal: %r (%d) %r" % (out, rc, snapshot(root))]
            with open(os.path.join(root, "log"), "rb") as f:
                records = log_records(f.read())
            attributes = {r["path"].rsplit("\\", 2)[-1]: r.get("attributes") for r in records
                          if r["record"] == "directory"}
            if attributes.get("b") != 0x12 or attributes.get("c") != 0x10:
                problems.append("the attributes recorded: %r" % attributes)
            out, rc = tool.run(["/restore:log"], root)
            made = sorted(l.rsplit("\\", 2)[-2:] for l in out.decode().splitlines())
            if rc != 0 or made != [["T", "a"], ["T", "c"], ["a", "b"], ["c", "Thumbs.db"]]:
                problems.append("the restore said %r (%d)" % (out, rc))
            if not os.path.isfile(junk) or open(junk, "rb").read() != b"\0junk\r\n" * 100:
                problems.append("the junk file is not as it was")
            got = {p: os.stat(os.path.join(root, p)).st_mtime_ns if
                   os.path.isdir(os.path.join(root, p)) else None for p in want}
            if got != want:
                problems.append("write times: want %r, got %r" % (want, got))
            if os.path.isdir(hidden) and \
                    os.getxattr(hidden, "user.DOSATTRIB").rstrip(b"\0") != b"0x2":
                problems.append("T/a/b is not hidden again: %r"
                                % os.getxattr(hidden, "user.DOSATTRIB"))
            out, rc = tool.run(["/restore:log"], root)
            if (out, rc) != (b"", 0):
                problems.append("a second restore said %r (%d)" % (out, rc))
        return problems
    return check


def wine_planted_link(tool):
    """Under Wine: the top swapped for a link to an outside tree since the
    removal (beyond the sandbox's mount point, which the restore crosses):
    every record stops with a line, and nothing is made outside."""
    def check():
        memory = memory_backed()
        if memory is None or not os.path.ismount(memory):
            return ["no tmpfs mounted for the trees (run in tests/sandbox.sh)"]
        with Fixture(memory) as root:
            build_tree(root, ["T/a/b/", "T/k/f", "outside/"])
            out, rc = tool.run(["/restore-log:log", "T"], root)
            if rc != 0:
                return ["the removal: %r (%d)" % (out, rc)]
            logged = sorted(removals_held(os.path.join(root, "log")))
            os.rename(os.path.join(root, "T"), os.path.join(root, "T.real"))
            os.symlink("outside", os.path.join(root, "T"))
            out, rc = tool.run(["/restore:log"], root)
            want = ["Can't restore [1920] %s" % p for p in logged]
            if (sorted(out.decode().splitlines()), rc) != (want, 1) or \
                    os.listdir(os.path.join(root, "outside")):
                return ["%r (%d), want %r; outside %r" % (
                    out, rc, want, os.listdir(os.path.join(root, "outside")))]
        return []
    return check


def wine_outside_the_trees(tool):
    """Under Wine: a record of a directory outside the trees of its run (by
    its whole path, beside the tree) is not made: Can't restore [5], exit
    status 1; what lies within the tree is restored."""
    def check():
        memory = memory_backed()
        if memory is None or not os.path.ismount(memory):
            return ["no tmpfs mounted for the trees (run in tests/sandbox.sh)"]
        with Fixture(memory) as root:
            build_tree(root, ["T/a/", "T/k/f"])
            out, rc = tool.run(["/restore-log:log", "T"], root)
            with open(os.path.join(root, "log"), "rb") as f:
                tree = [r["path"] for r in log_records(f.read()) if r["record"] == "tree"]
            if rc != 0 or not tree:
                return ["the removal: %r (%d), trees %r" % (out, rc, tree)]
            outside = tree[0].rsplit("\\", 1)[0] + "\\outside"
            with open(os.path.join(root, "log"), "ab") as f:
                f.write(json.dumps({"record": "directory", "path": outside}).encode() + b"\n")
            out, rc = tool.run(["/restore:log"], root)
            want = ["Can't restore [5] %s" % outside, "Restored %s\\a" % tree[0]]
            if (sorted(out.decode().splitlines()), rc) != (want, 1) or \
                    os.path.exists(os.path.join(root, "outside")):
                return ["%r (%d), want %r" % (out, rc, want)]
        return []
    return check


def main():
    tool = Tool(sys.argv[1])
    if tool.windows:
        checks = [("round trip under Wine: attributes and write times", wine_round_trip(tool)),
                  ("under Wine, a link planted in a logged path leads nowhere",
                   wine_planted_link(tool)),
                  ("under Wine, a record outside its run's trees is not made",
                   wine_outside_the_trees(tool))]
    else:
        checks = [
            ("round trip on tmpfs: every field, the parents' times too",
             round_trip(tool, "tmpfs")),
            ("round trip on ext4: inode flags too, and project ids where the kernel has "
             "ext4's quotas", needing(["mkfs.ext4", "chattr"], round_trip(tool, "ext4"))),
            ("round trip on XFS: inode flags and project ids too",
             needing(["mkfs.xfs", "chattr"], round_trip(tool, "xfs"))),
            ("runs killed at random moments are restored whole", kill_rounds(tool, 40)),
            ("two runs in one log, and runs killed and run again, are restored as they "
             "were before the first", runs_one_log(tool, 6)),
            ("a cut last line, a line of garbage", damaged_logs(tool)),
            ("a link planted in a logged path leads nowhere", planted_link(tool)),
            ("records outside their run's trees are not made", outside_the_trees(tool)),
            ("a preview, and the events in JSON", preview_and_json(tool)),
            ("the command line's refusals", refusals(tool)),
            ("a log on a full file system", full_log(tool)),
        ]
    passed, failed = run_checks(checks)
    tool.close()
    report(passed, failed)


if __name__ == "__main__":
    main()
