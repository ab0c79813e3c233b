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


def swapped_top(tool, args, want_out):
    with Fixture() as root:
        build_tree(root, ["x/t/e/", "outside/t/"])
        with open(os.path.join(root, "log"), "wb") as out:
            child = subprocess.Popen(
                ["strace", "-o", "/dev/null", "-e", "trace=getdents64", "-e",
                 "inject=getdents64:delay_enter=%d:when=1" % HOLD_US,
                 tool.path] + args, cwd=root, stdout=out)
            time.sleep(HOLD_US / 1e6 / 4)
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
