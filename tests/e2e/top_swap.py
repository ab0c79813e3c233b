"""The path named on the command line is swapped while its tree is swept: a
component of it becomes a link to an outside tree. The top is removed only
if its name still leads to the directory that was swept, so the outside
directory of the same name stays. strace holds the sweep at its first
listing while the swap is made.

    python3 top_swap.py path/to/dustr

Exits 77 (skipped) when strace is not installed.
"""

import os
import subprocess
import sys
import time

from harness import (Fixture, Tool, build_tree, need_strace, report,
                     run_checks, snapshot)

HOLD_US = 400000


def wait_until_open(path, seconds=10):
    """Waits until some process holds a descriptor on path."""
    target = os.path.realpath(path)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                fds = os.listdir("/proc/%s/fd" % pid)
                if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) == target
                       for fd in fds):
                    return True
            except OSError:
                continue
        time.sleep(0.002)
    return False


def swapped_top(tool, args, want_out):
    with Fixture() as root:
        build_tree(root, ["x/t/e/", "outside/t/"])
        with open(os.path.join(root, "log"), "wb") as out:
            # Only the top's listing is held: -P leaves out every call on
            # anything else.
            child = subprocess.Popen(
                ["strace", "-f", "-o", "/dev/null", "-P", os.path.join(root, "x", "t"),
                 "-e", "trace=getdents64", "-e",
                 "inject=getdents64:delay_enter=%d:when=1" % HOLD_US,
                 tool.path] + tool.extra_args() + args, cwd=root, stdout=out)
            # Swap only once the top is open: swapped earlier, the path
            # would rightly name the outside directory.
            if not wait_until_open(os.path.join(root, "x", "t")):
                child.kill()
                child.wait()
                return ["the top was never seen open"]
            os.rename(os.path.join(root, "x"), os.path.join(root, "x.real"))
            os.symlink("outside", os.path.join(root, "x"))
            rc = child.wait(timeout=60)
        with open(os.path.join(root, "log"), "rb") as f:
            got = f.read()
        os.unlink(os.path.join(root, "log"))
        problems = []
        if got != want_out.encode():
            problems.append("output %r, want %r" % (got, want_out))
        if rc != 1:
            problems.append("exit status %d" % rc)
        left = snapshot(root)
        if "outside/t/" not in left:
            problems.append("the outside directory was removed: %r" % left)
        if "x.real/t/" not in left:
            problems.append("the swept top is gone too: %r" % left)
        return problems


def main():
    need_strace()
    tool = Tool(sys.argv[1])
    cases = ((["x/t"], "Removed x/t/e\nCan't return to x/t: moved during the sweep\n"),
             (["x/t/"], "Removed x/t//e\nCan't return to x/t/: moved during the sweep\n"))
    report(*run_checks((repr(args), lambda args=args, want=want:
                        swapped_top(tool, args, want)) for args, want in cases))


if __name__ == "__main__":
    main()
