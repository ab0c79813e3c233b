"""Trees deeper than the open-file limit, with paths far longer than PATH_MAX.

    python3 deep_trees.py path/to/dustr
"""

import os
import resource
import sys

from harness import (Fixture, Tool, again_on_wine_fault, memory_backed, report,
                     run_checks, snapshot)

FLAGS = os.O_RDONLY | os.O_DIRECTORY


def make_chain(root, top, name, depth):
    """top/name/name/... with `depth` directories below top, made through
    descriptors since the paths outgrow what one system call takes."""
    os.mkdir(os.path.join(root, top))
    fd = os.open(os.path.join(root, top), FLAGS)
    for _ in range(depth):
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, FLAGS, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


def remove_chain(root, top, name, depth):
    fd = os.open(os.path.join(root, top), FLAGS)
    for _ in range(depth - 1):
        below = os.open(name, FLAGS, dir_fd=fd)
        os.close(fd)
        fd = below
    for _ in range(depth):
        os.rmdir(name, dir_fd=fd)
        up = os.open("..", FLAGS, dir_fd=fd)
        os.close(fd)
        fd = up
    os.close(fd)
    os.rmdir(os.path.join(root, top))


def limit_open_files(n):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return apply


def removal_deeper_than_the_open_file_limit(tool):
    depth, name = 3000, "dd"
    with Fixture(memory_backed()) as root:
        make_chain(root, "T", name, depth)
        out, rc = tool.run(["T"], root, preexec=limit_open_files(64))
        paths = ["T" + ("/" + name) * level for level in range(depth, -1, -1)]
        want = "".join("Removed %s\n" % p for p in paths).encode()
        problems = []
        if len(paths[0]) <= 6000:
            problems.append("the chain's path is only %d bytes" % len(paths[0]))
        if out != want:
            lines = out.split(b"\n")
            problems.append("output: %d lines, want %d; first %r"
                            % (len(lines) - 1, len(paths), lines[0][:80]))
        if rc != 0:
            problems.append("exit status %d" % rc)
        if snapshot(root):
            problems.append("tree left: %r" % snapshot(root)[:3])
        return problems


def list_mode_far_below_the_limits(tool):
    depth, name = 100000, "d"
    with Fixture(memory_backed()) as root:
        make_chain(root, "T", name, depth)
        try:
            out, rc = tool.run(["-l", "T"], root, preexec=limit_open_files(64))
            want = ("Found empty T" + "/d" * depth + "\n").encode()
            problems = []
            if out != want:
                problems.append("output: %r... (%d bytes), want one Found empty"
                                " line of %d bytes" % (out[:60], len(out), len(want)))
            if rc != 0:
                problems.append("exit status %d" % rc)
        finally:
            remove_chain(root, "T", name, depth)
        return problems


def removal_under_a_small_descriptor_limit(tool, inherited=0):
    """A chain deeper than the limit goes whole, also when the program is
    started with descriptors open besides the standard streams."""
    depth, name = 200, "d"
    with Fixture(memory_backed()) as root:
        make_chain(root, "T", name, depth)
        extra = [os.open(os.devnull, os.O_RDONLY) for _ in range(inherited)]
        try:
            out, rc = tool.run(["T"], root, preexec=limit_open_files(16),
                               pass_fds=extra)
        finally:
            for fd in extra:
                os.close(fd)
        want = "".join("Removed T%s\n" % (("/" + name) * level)
                       for level in range(depth, -1, -1)).encode()
        problems = []
        if out != want:
            problems.append("output: %r..., want %d Removed lines"
                            % (out[:80], depth + 1))
        if rc != 0:
            problems.append("exit status %d" % rc)
        if snapshot(root):
            problems.append("tree left: %r" % snapshot(root)[:3])
        return problems


def removal_with_five_inherited_descriptors(tool):
    return removal_under_a_small_descriptor_limit(tool, inherited=5)


def descriptors_run_out(tool):
    """With room for only one directory open, the child (which holds another,
    so that it can't simply be removed unopened) can't be opened: the code
    said is the one that stopped the sweep, in both modes."""
    problems = []
    if os.environ.get("DUSTR_SANITIZERS"):
        print("  (sanitizers need more descriptors to start: not run)")
        return problems
    for args, line in ((["T"], "Can't remove [24] T/a\n"),
                       (["-l", "T"], "Can't scan [24] T/a\n")):
        with Fixture() as root:
            make_chain(root, "T", "a", 2)
            out, rc = tool.run(args, root, preexec=limit_open_files(4))
            if out != line.encode() or rc != 1:
                problems.append("%r: output %r, exit status %d" % (args, out, rc))
            if snapshot(root) != ["T/", "T/a/", "T/a/a/"]:
                problems.append("%r: tree left %r" % (args, snapshot(root)))
    return problems


def windows_chain_far_past_max_path(tool):
    """Under Wine every open relative to a parent slows with depth, so the
    Windows program gets a chain of 400: paths of 1,200 bytes and more."""
    depth, name = 400, "dd"
    paths = ["T" + ("\\" + name) * level for level in range(depth, -1, -1)]
    problems = []
    for args, want in ((["/l", "T"], "Found empty %s\n" % paths[0]),
                       (["T"], "".join("Removed %s\n" % p for p in paths))):
        with Fixture(memory_backed()) as root:
            make_chain(root, "T", name, depth)
            out, rc = tool.run(args, root)
            if out != want.encode():
                lines = out.split(b"\n")
                problems.append("%r: %d lines, want %d; first %r"
                                % (args, len(lines) - 1, want.count("\n"),
                                   lines[0][:80]))
            if rc != 0:
                problems.append("%r: exit status %d" % (args, rc))
            left = snapshot(root)
            if (left != []) != (args[0] == "/l"):
                problems.append("%r: %d entries left" % (args, len(left)))
            if left:
                remove_chain(root, "T", name, depth)
    return problems


def main():
    tool = Tool(sys.argv[1])
    tests = (removal_deeper_than_the_open_file_limit,
             list_mode_far_below_the_limits,
             removal_under_a_small_descriptor_limit,
             removal_with_five_inherited_descriptors,
             descriptors_run_out)
    if tool.windows:
        tests = (windows_chain_far_past_max_path,)
    passed, failed = run_checks(
        (test.__name__, lambda test=test: again_on_wine_fault(lambda: test(tool)))
        for test in tests)
    tool.close()
    report(passed, failed)


if __name__ == "__main__":
    main()
