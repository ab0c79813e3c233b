"""Stress: while dustr sweeps a tree, another thread swaps its subdirectories,
again and again, for links to an outside tree of empty directories with the
same names. However the race falls, no outside directory may disappear.

    python3 swap_race.py path/to/dustr [rounds]

Under Wine one way out remains that no Windows program can close: Wine
carries out a delete disposition when the handle is closed, by the path the
handle was opened by, checking the file's identity and then removing by that
path (two steps, a window between them), and it opens relative to a handle
by path text as well. Windows removes the file object the handle holds.
Under Wine the test therefore measures how often a round loses an outside
directory, and fails when that is more than WINE_LOSS_LIMIT of the rounds:
the handle-based program loses about one round in twenty to Wine, where a
program that removes by path lost about one in four.
"""

import os
import shutil
import sys
import threading

from harness import Fixture, Tool, WineFault, build_tree, memory_backed, report

BRANCHES = 40
WINE_LOSS_LIMIT = 0.12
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


def outside_left(root):
    return [leaf for leaf in LEAVES
            if os.path.isdir(os.path.join(root, "O", "a", leaf))]


def main():
    tool = Tool(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    tree = OUTSIDE + ["T/k%d/a/%s/" % (k, leaf)
                      for k in range(BRANCHES) for leaf in LEAVES]
    passed = failed = 0
    refused = losing_rounds = 0
    with Fixture(memory_backed()) as root:
        build_tree(root, OUTSIDE)
        for round_number in range(rounds):
            build_tree(root, tree)
            stop = threading.Event()
            thread = threading.Thread(target=swapper, args=(root, stop))
            thread.start()
            list_switch = "/l" if tool.windows else "-l"
            args = [list_switch, "T"] if round_number % 4 == 3 else ["T"]
            try:
                out, _ = tool.run(args, root)
            except WineFault as fault:  # what the tree holds still counts
                fault.note()
                out = fault.output
            stop.set()
            thread.join()
            refused += out.count(b"Can't")
            lost = sorted(set(LEAVES) - set(outside_left(root)))
            if lost:
                losing_rounds += 1
                build_tree(root, OUTSIDE)
            if lost and not tool.windows:
                failed += 1
                print("FAIL round %d: outside directories removed: %r"
                      % (round_number, lost))
            else:
                passed += 1
            shutil.rmtree(os.path.join(root, "T"), ignore_errors=True)
    print("the swap was met %d times (a refused open or removal)" % refused)
    if tool.windows:
        print("rounds that lost an outside directory under Wine: %d of %d"
              % (losing_rounds, rounds))
        if losing_rounds > WINE_LOSS_LIMIT * rounds:
            print("FAIL  more than %d%% of the rounds" % (WINE_LOSS_LIMIT * 100))
            failed += 1
    tool.close()
    report(passed, failed)


if __name__ == "__main__":
    main()
