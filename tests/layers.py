"""The layers of src/ include only downwards: each folder's files include
headers of their own folder and of the folders below it, never above, so
that the architecture can be read from the layout. From the bottom:

    base < rules < engine < output < journal < cli < cluster < platform

cluster/ is dustr-mpi's: the run of cli/ on the processes of an MPI job.
A platform's folder implements the seams the others declare, and includes
from any of them. Also: no two files include each other in a circle.

    python3 layers.py SRC_DIR
"""

import os
import re
import sys

ORDER = ["base", "rules", "engine", "output", "journal", "cli", "cluster", "platform"]
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def layer_of(path):
    return ORDER.index(path.split("/")[0])


def includes(src):
    found = {}
    for root, _, files in os.walk(src):
        for name in files:
            if name.endswith((".h", ".cpp")):
                path = os.path.relpath(os.path.join(root, name), src)
                with open(os.path.join(root, name)) as f:
                    found[path] = INCLUDE.findall(f.read())
    return found


def upward(found):
    problems = []
    for path, headers in sorted(found.items()):
        for header in headers:
            if header not in found:
                problems.append("%s includes %s, which is not in src/" % (path, header))
            elif layer_of(header) > layer_of(path):
                problems.append("%s includes %s, a layer above it" % (path, header))
    return problems


def circles(found):
    """Files whose includes lead back to them."""
    problems, state = [], {}

    def visit(path, trail):
        state[path] = "open"
        for header in found.get(path, []):
            if state.get(header) == "open":
                problems.append("a circle: " + " -> ".join(trail[trail.index(header):] + [header]))
            elif header in found and header not in state:
                visit(header, trail + [header])
        state[path] = "done"

    for path in sorted(found):
        if path not in state:
            visit(path, [path])
    return problems


def main():
    found = includes(sys.argv[1])
    unknown = sorted({p.split("/")[0] for p in found} - set(ORDER))
    problems = ["%s/ is no layer" % u for u in unknown] + upward(found) + circles(found)
    for problem in problems:
        print("FAIL  " + problem)
    print("%d files, %d problems" % (len(found), len(problems)))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
