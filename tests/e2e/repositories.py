"""Git repositories, however a sweep reaches them: a bare repository below
the path named, a repository's .git named as the path, a sweep started
from inside .git, a worktree and a submodule. Each is made by git itself,
with a commit and the empty directories git leaves (refs/tags,
objects/info, branches). After each sweep git fsck and git status (or
rev-parse on a bare repository) must succeed, and nothing of the
repository may have changed; with --no-default-excludes its empty
directories go.

    python3 repositories.py path/to/dustr

Skipped (77) where git is not installed.
"""

import os
import shutil
import subprocess
import sys

from harness import Fixture, Tool, again_on_wine_fault, report, run_checks, snapshot

SWEEPS_IT = "sweeps it\n"


class Git:
    def __init__(self, scratch):
        self.env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=scratch,
                        GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@b",
                        GIT_COMMITTER_NAME="a", GIT_COMMITTER_EMAIL="a@b")

    def __call__(self, cwd, *args):
        """Runs git; returns its exit status (its output is not wanted)."""
        return subprocess.run(["git", "-c", "init.defaultBranch=main",
                               "-c", "protocol.file.allow=always", *args], cwd=cwd,
                              env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode

    def repository(self, root, path, bare=False):
        """A repository at root/path with one commit; bare: a clone of one."""
        if bare:
            self.repository(root, path + ".origin")
            assert self(root, "clone", "-q", "--bare", path + ".origin", path) == 0
            shutil.rmtree(os.path.join(root, path + ".origin"))
            return
        assert self(root, "init", "-q", path) == 0
        with open(os.path.join(root, path, "file"), "w") as f:
            f.write("content\n")
        assert self(os.path.join(root, path), "add", "file") == 0
        assert self(os.path.join(root, path), "commit", "-q", "-m", "one") == 0


def form(tool, args):
    """Arguments as the program takes them: "-l" is "/l" on Windows."""
    if not tool.windows:
        return args
    return ["/" + a.lstrip("-") if a.startswith("-") else a.replace("/", "\\") for a in args]


def sweep_case(tool, git, name, build, args, cwd=".", rc=0, out=None, refused=None,
               unchanged=(), healthy=(), gone=()):
    """build(root) makes the tree; args run in root/cwd. refused: the path
    named that must be refused with one line on standard error. unchanged:
    directories whose whole trees must be as they were. healthy: (git
    directory, work tree or None) pairs git must find whole. gone: paths
    the run must have removed."""
    def check():
        with Fixture() as root:
            build(root)
            before = {d: snapshot(os.path.join(root, d)) for d in unchanged}
            got, got_rc = tool.run(form(tool, args), os.path.join(root, cwd))
            problems = []
            if got_rc != rc:
                problems.append("exit status %d, not %d; output %r, standard error %r"
                                % (got_rc, rc, got, tool.last_stderr))
            if out is not None and got != out:
                problems.append("output %r, not %r" % (got, out))
            if refused is not None:
                option = "/no-default-excludes" if tool.windows else "--no-default-excludes"
                line = "dustr: %s is version-control metadata, kept by default; %s %s" % (
                    form(tool, [refused])[0], option, SWEEPS_IT)
                if tool.last_stderr != line.encode():
                    problems.append("standard error %r, not %r" % (tool.last_stderr, line))
            elif tool.last_stderr:
                problems.append("standard error %r" % tool.last_stderr)
            for d in unchanged:
                if snapshot(os.path.join(root, d)) != before[d]:
                    problems.append("%s changed: %r" % (d, sorted(
                        set(before[d]) ^ set(snapshot(os.path.join(root, d))))))
            for git_dir, work_tree in healthy:
                git_dir = os.path.join(root, git_dir)
                if git(root, "--git-dir=" + git_dir, "fsck", "--strict") != 0:
                    problems.append("git fsck fails in %s" % git_dir)
                if work_tree is None:
                    if git(root, "--git-dir=" + git_dir, "rev-parse", "HEAD") != 0:
                        problems.append("git rev-parse fails in %s" % git_dir)
                elif git(os.path.join(root, work_tree), "status", "--porcelain") != 0:
                    problems.append("git status fails in %s" % work_tree)
            for path in gone:
                if os.path.lexists(os.path.join(root, path)):
                    problems.append("%s is still there" % path)
            return problems
    return name, lambda: again_on_wine_fault(check)


def main():
    if shutil.which("git") is None:
        print("git is not installed: skipped")
        sys.exit(77)
    tool = Tool(sys.argv[1])
    with Fixture() as scratch:
        git = Git(scratch)

        def bare(root):
            git.repository(root, "srv/proj.git", bare=True)
            os.makedirs(os.path.join(root, "srv/empty"))

        def plain(root):
            git.repository(root, "N")
            os.makedirs(os.path.join(root, "N/e"))

        def worktree(root):
            git.repository(root, "base/N")
            assert git(os.path.join(root, "base/N"), "worktree", "add", "-q", "../W") == 0
            os.makedirs(os.path.join(root, "base/W/e"))

        def submodule(root):
            git.repository(root, "S")
            git.repository(root, "N")
            assert git(os.path.join(root, "N"), "submodule", "add", "-q", "../S", "sub") == 0
            assert git(os.path.join(root, "N"), "commit", "-q", "-m", "sub") == 0
            os.makedirs(os.path.join(root, "N/sub/e"))

        checks = [
            sweep_case(tool, git, "a bare repository below the path is kept whole", bare,
                       ["srv"], out=form(tool, ["Removed srv/empty\n"])[0].encode(),
                       unchanged=["srv/proj.git"], healthy=[("srv/proj.git", None)]),
            sweep_case(tool, git, "a bare repository named as the path is not swept", bare,
                       ["srv/proj.git"], rc=1, out=b"", refused="srv/proj.git",
                       unchanged=["srv"], healthy=[("srv/proj.git", None)]),
            sweep_case(tool, git, "a directory inside a bare repository is not swept", bare,
                       ["-l", "srv/proj.git/refs"], rc=1, out=b"",
                       refused="srv/proj.git/refs", unchanged=["srv"],
                       healthy=[("srv/proj.git", None)]),
            sweep_case(tool, git, "a repository's .git named as the path is not swept", plain,
                       ["-v", "N/.git"], rc=1, out=b"", refused="N/.git", unchanged=["N"],
                       healthy=[("N/.git", "N")]),
            sweep_case(tool, git, "nor is a directory inside it, previewed", plain,
                       ["-n", "N/.git/refs/tags"], rc=1, out=b"", refused="N/.git/refs/tags",
                       unchanged=["N"], healthy=[("N/.git", "N")]),
            sweep_case(tool, git, "a sweep started from inside .git sweeps nothing", plain,
                       ["."], cwd="N/.git", rc=1, out=b"", refused=".", unchanged=["N"],
                       healthy=[("N/.git", "N")]),
            sweep_case(tool, git, "nor one started from deeper inside", plain,
                       ["-d", "."], cwd="N/.git/objects", rc=1,
                       out=b"MAXLEVEL=0 MAXPATH=0 ERROR=0\n"
                           b"defned MAXPATH=260 MAXDIR=256 MAXFILE=256\n",
                       refused=".", unchanged=["N"], healthy=[("N/.git", "N")]),
            sweep_case(tool, git, "the work tree is swept around its .git", plain,
                       ["N"], out=form(tool, ["Removed N/e\n"])[0].encode(),
                       unchanged=["N/.git"], healthy=[("N/.git", "N")], gone=["N/e"]),
            sweep_case(tool, git, "a worktree and its repository are kept", worktree,
                       ["base"], out=form(tool, ["Removed base/W/e\n"])[0].encode(),
                       unchanged=["base/N/.git"],
                       healthy=[("base/N/.git", "base/N"), ("base/N/.git", "base/W")]),
            sweep_case(tool, git, "a worktree's metadata named as the path is not swept",
                       worktree, ["base/N/.git/worktrees/W"], rc=1, out=b"",
                       refused="base/N/.git/worktrees/W", unchanged=["base"],
                       healthy=[("base/N/.git", "base/W")]),
            sweep_case(tool, git, "a submodule and its metadata are kept", submodule,
                       ["N"], out=form(tool, ["Removed N/sub/e\n"])[0].encode(),
                       unchanged=["N/.git"],
                       healthy=[("N/.git", "N"), ("N/.git/modules/sub", "N/sub")]),
            sweep_case(tool, git, "--no-default-excludes sweeps a bare repository's empty "
                       "directories", bare, ["--no-default-excludes", "srv/proj.git"],
                       gone=["srv/proj.git/refs/tags", "srv/proj.git/objects/info",
                             "srv/proj.git/branches"]),
            sweep_case(tool, git, "--no-default-excludes sweeps inside .git too", plain,
                       ["--no-default-excludes", "N/.git"],
                       gone=["N/.git/refs/tags", "N/.git/objects/info"]),
        ]
        try:
            passed, failed = run_checks(checks)
        finally:
            tool.close()
    report(passed, failed)


if __name__ == "__main__":
    main()
