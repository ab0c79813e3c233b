"""What users need kept, on real trees: a repository's metadata survives a
sweep (and goes with --no-default-excludes), a file made while a junk-only
directory is being cleared keeps it standing and stays intact, and
--min-age leaves young directories and their ancestors while an old chain
goes whole, though its own removals touch its parents; and the directories a
sweep keeps keep their access times, though it lists them.

    python3 keeping.py path/to/dustr
"""

import os
import shutil
import subprocess
import sys
import time

import model
from harness import (NOBODY, Fixture, Skipped, Tool, build_tree, chown_tree, need_strace,
                     report, run_checks, snapshot)


def git_repository_survives(tool):
    if shutil.which("git") is None:
        print("  (git is not installed: not run)")
        return []
    problems = []
    with Fixture() as root:
        repo = os.path.join(root, "R")
        subprocess.run(["git", "init", "-q", repo], check=True)
        git_dirs = sorted(p for p in snapshot(root) if p.startswith("R/.git/") and p.endswith("/"))
        empty = [p for p in git_dirs if not os.listdir(os.path.join(root, p))]
        out, rc = tool.run(["R"], root)
        status = subprocess.run(["git", "-C", repo, "status", "--short"],
                                capture_output=True)
        if out != b"" or rc != 0 or status.returncode != 0:
            problems.append("dustr R: %r (%d); git status: %r"
                            % (out, rc, status.stderr))
        if not empty:
            problems.append("git init made no empty directory to test with")
        out, rc = tool.run(["--no-default-excludes", "R"], root)
        left = snapshot(root)
        gone = [p for p in empty if p not in left]
        if rc not in (0, 1) or gone != empty:
            problems.append("--no-default-excludes left %r of %r"
                            % ([p for p in empty if p in left], empty))
    return problems


def file_made_while_junk_goes_stays(tool):
    """strace holds the junk file's removal; meanwhile a real file appears
    beside it. The directory's removal is then refused, and the file is
    intact."""
    need_strace()
    with Fixture() as root:
        build_tree(root, ["T/j/Thumbs.db"])
        log = os.path.join(root, "log")
        env = dict(os.environ, DUSTR_OPTIMISTIC="never")
        with open(log, "wb") as out:
            child = subprocess.Popen(
                ["strace", "-f", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                 "inject=unlinkat:delay_enter=500000:when=1", tool.path,
                 "--junk", "Thumbs.db", "T"], cwd=root, stdout=out, env=env)
            time.sleep(0.25)
            with open(os.path.join(root, "T", "j", "new.txt"), "w") as f:
                f.write("keep me")
            rc = child.wait(timeout=60)
        with open(log, "rb") as f:
            got = f.read()
        os.unlink(log)
        want = b"Removed junk T/j/Thumbs.db\nCan't remove [39] T/j\n"
        left = snapshot(root)
        with open(os.path.join(root, "T", "j", "new.txt")) as f:
            content = f.read()
    if got != want or rc != 1 or left != ["T/", "T/j/", "T/j/new.txt"] or content != "keep me":
        return ["output %r (%d), left %r, file %r" % (got, rc, left, content)]
    return []


AGED = ["A/b/c/d/", "B/x/y/", "C/old/young/e/", "D/e/", "E/"]
YOUNG = ["B/x/y", "C/old/young", "E"]
AGE_WANTS = {
    # The old chain goes whole; a young leaf keeps its ancestors; an old
    # directory below a young one goes, the young one stands, and so does
    # everything above it.
    (): "Removed A/b/c/d\nRemoved A/b/c\nRemoved A/b\nRemoved A\n"
        "Removed C/old/young/e\nRemoved D/e\nRemoved D\n",
    ("-n",): "Would remove A/b/c/d\nWould remove A/b/c\nWould remove A/b\n"
             "Would remove A\nWould remove C/old/young/e\nWould remove D/e\n"
             "Would remove D\n",
    ("-l",): "Found empty A/b/c/d\nFound empty C/old/young/e\nFound empty D/e\n",
}


def min_age_judges_times_from_before_the_run(tool):
    """Trees left to age for 4 s, then some of their directories touched:
    --min-age=2s keeps what was touched and all above it."""
    problems = []
    roots = []
    with Fixture() as base:
        for mode in AGE_WANTS:
            root = os.path.join(base, "m%d" % len(roots))
            os.mkdir(root)
            build_tree(root, AGED)
            roots.append((mode, root))
        time.sleep(4)
        for mode, root in roots:
            for path in YOUNG:
                os.utime(os.path.join(root, path))
            args = ["--min-age=2s"] + list(mode) + ["A", "B", "C", "D", "E"]
            want = AGE_WANTS[mode]
            modelled = model.predict(root, args, young=YOUNG)
            out, rc = tool.run(args, root)
            if out != want.encode() or rc != 0 or modelled[0] != want:
                problems.append("%r: output %r (%d), want %r (the model says %r)"
                                % (args, out, rc, want, modelled[0]))
            left = snapshot(root)
            if mode == () and left != ["B/", "B/x/", "B/x/y/", "C/", "C/old/",
                                       "C/old/young/", "E/"]:
                problems.append("tree left: %r" % left)
    return problems


OLD = 978_307_200_000_000_000  # 2001-01-01, in nanoseconds
ATIME_TREE = ["K/f", "K/a/", "K/b/f", "K/b/c/", "K/d/e/f"]
ATIME_KEPT = ["K", "K/b", "K/d", "K/d/e"]
ATIME_MODES = {(): ["K/", "K/b/", "K/b/f", "K/d/", "K/d/e/", "K/d/e/f", "K/f"],
               ("--no-undo",): ["K/", "K/b/", "K/b/f", "K/d/", "K/d/e/", "K/d/e/f", "K/f"],
               ("-n",): sorted(ATIME_TREE + ["K/", "K/b/", "K/d/", "K/d/e/"]),
               ("-l",): sorted(ATIME_TREE + ["K/", "K/b/", "K/d/", "K/d/e/"])}


def listing_keeps_access_times(tool):
    """Directories a sweep keeps, with access times older than their
    change times, on a tmpfs mounted strictatime (where every listing would
    set the access time): in every mode their access times stay as they
    were, whether root runs it or the tree's owner. A sweep of a tree of
    another user's still works (its listings then set the access times, as
    any reader's would)."""
    if os.geteuid() != 0:
        return Skipped("needs root, to mount a tmpfs")
    problems = []
    users = [None] + ([NOBODY] if shutil.which("setpriv") else [])
    if len(users) == 1:
        print("  (setpriv is not installed: the owner without root not tried)")
    with Fixture() as base:
        mount = os.path.join(base, "m")
        os.mkdir(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "strictatime,mode=0755", "atime-test",
                        mount], check=True)
        try:
            for user in users:
                for mode, left_want in ATIME_MODES.items():
                    root = os.path.join(mount, "r")
                    os.mkdir(root)
                    build_tree(root, ATIME_TREE)
                    if user is not None:
                        chown_tree(root, user)
                    for path in ATIME_KEPT:
                        os.utime(os.path.join(root, path), ns=(OLD, OLD))
                    out, rc = tool.run(list(mode) + ["K"], root, user=user)
                    who = "as %s, %r" % ("root" if user is None else "its owner", list(mode))
                    # Before the snapshot, whose listings set them.
                    changed = ["%s %d" % (p, os.stat(os.path.join(root, p)).st_atime_ns)
                               for p in ATIME_KEPT
                               if os.stat(os.path.join(root, p)).st_atime_ns != OLD]
                    if changed:
                        problems.append("%s: access times changed: %s" % (who, ", ".join(changed)))
                    if rc != 0 or snapshot(root) != left_want:
                        problems.append("%s: %r (%d) %r, left %r" % (
                            who, out, rc, tool.last_stderr, snapshot(root)))
                    shutil.rmtree(root)
            if len(users) > 1:
                root = os.path.join(mount, "r")
                os.mkdir(root)
                build_tree(root, ["K/f", "K/a/"])
                os.chmod(os.path.join(root, "K"), 0o777)
                out, rc = tool.run(["K"], root, user=NOBODY)
                if (out, rc) != (b"Removed K/a\n", 0) or snapshot(root) != ["K/", "K/f"]:
                    problems.append("another user's tree: %r (%d) %r" % (
                        out, rc, tool.last_stderr))
        finally:
            subprocess.run(["umount", mount], check=False)
    return problems


def main():
    tool = Tool(sys.argv[1])
    report(*run_checks((check.__name__, lambda check=check: check(tool))
                       for check in (git_repository_survives,
                                     file_made_while_junk_goes_stays,
                                     min_age_judges_times_from_before_the_run,
                                     listing_keeps_access_times)))


if __name__ == "__main__":
    main()
