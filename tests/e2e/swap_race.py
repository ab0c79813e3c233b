"""Stress: while dustr sweeps a tree, another thread swaps its subdirectories,
again and again, for links to an outside tree of empty directories with the
same names. However the race falls, no outside directory may disappear.

    python3 swap_race.py path/to/dustr [rounds]

Under Wine one way out remains that no Windows program can close: Wine
carries out a delete disposition when the handle is closed, by the path the
handle was opened by, checking the file's identity and then removing by that
path (two steps, a window between them). Windows removes the file object the
handle holds. dustr.exe checks afterwards that its own directory is gone and
reports "Can't remove [206]" when it is not; a lost outside directory is
accepted under Wine only with such a line for the same name in the same run.
"""

import os
import shutil
import sys
import threading

from harness import Fixture, Tool, build_tree, memory_backed, report

BRANCHES = 40
LEAVES = ["s%d" % i for i in range(6)]
OUTSIDE = ["O/a/%s/" % leaf for leaf in LEAVES]


def swapper(root, stop):
    """Moves each T/kN/a aside and puts a link to the outside tree in its
    place, then puts it back, until told to stop."""
    while not stop.is_set():
        for k in range(BRANCHES):
            real = os.path.join(root, "T", "k%d" % k, "a")
            aside = real + ".real"
            try:
                os.rename(real, aside)
            except OSError:
                continue
            try:
                os.symlink("../../O/a", real)
                os.unlink(real)
            except OSError:
                pass
            try:
                os.rename(aside, real)
            except OSError:
                pass


def wine_delete_missed(out, leaf):
    """Whether dustr.exe reported that a removal of a directory named leaf
    was accepted and did not happen: Wine removed by path, elsewhere."""
    return any(line.startswith(b"Can't remove [206] T\\k") and
               line.endswith(b"\\a\\" + leaf.encode())
               for line in out.split(b"\n"))


def outside_left(root):
    return [leaf for leaf in LEAVES
            if os.path.isdir(os.path.join(root, "O", "a", leaf))]


def main():
    tool = Tool(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    tree = OUTSIDE + ["T/k%d/a/%s/" % (k, leaf)
                      for k in range(BRANCHES) for leaf in LEAVES]
    passed = failed = 0
    refused = wine_losses = 0
    with Fixture(memory_backed()) as root:
        build_tree(root, OUTSIDE)
        for round_number in range(rounds):
            build_tree(root, tree)
            stop = threading.Event()
            thread = threading.Thread(target=swapper, args=(root, stop))
            thread.start()
            list_switch = "/l" if tool.windows else "-l"
            args = [list_switch, "T"] if round_number % 4 == 3 else ["T"]
            out, _ = tool.run(args, root)
            stop.set()
            thread.join()
            refused += out.count(b"Can't")
            lost = sorted(set(LEAVES) - set(outside_left(root)))
            unexplained = [leaf for leaf in lost
                           if not (tool.windows and wine_delete_missed(out, leaf))]
            wine_losses += len(lost) - len(unexplained)
            if unexplained:
                failed += 1
                print("FAIL round %d: outside directories removed: %r"
                      % (round_number, unexplained))
            else:
                passed += 1
            if lost:
                build_tree(root, OUTSIDE)
            shutil.rmtree(os.path.join(root, "T"), ignore_errors=True)
    print("the swap was met %d times (a refused open or removal)" % refused)
    if tool.windows:
        print("outside directories lost to Wine's delete by path, each reported"
              " by dustr.exe: %d" % wine_losses)
    tool.close()
    report(passed, failed)


if __name__ == "__main__":
    main()
