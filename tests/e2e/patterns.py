"""Patterns against git itself: random trees of empty directories (names
with wildcard characters and non-ASCII letters among them) and random
pattern lists, negations, escapes, "**", sets and malformed patterns
included. git check-ignore --no-index says which paths of each tree the list
ignores; a sweep must leave exactly those and every directory above them.

The patterns reach dustr as --exclude-from files, written as git would read
them (CR LF line ends, a byte order mark, comments, blank lines and trailing
spaces among them), or, now and then, as --exclude arguments.

With --linux LINUX_DUSTR the program under test is the Windows one, run
under Wine, and the Linux program sweeps the same trees with the same
patterns beside it: both must leave what git says. Names and patterns are
then in lower case, since Windows ignores case and git here does not.

    python3 patterns.py path/to/dustr [--linux path/to/linux/dustr] [rounds] [seed]

The seed is printed first; pass it back to replay a failure. Skipped (77)
where git is not installed.
"""

import os
import random
import shutil
import subprocess
import sys
import time

from harness import Fixture, Tool, again_on_wine_fault, report, snapshot

# What names are made of: wildcard characters, a space, and letters of
# other scripts, so that "?" and sets meet names of several bytes. In lower
# case, but for the Linux program alone: Windows ignores case, and git here
# does not.
NAME_CHARACTERS = ["a", "b", "c", "a", "b", "a", "b", "0", ".", "-", "_", " ", "[", "]",
                   "!", "#", "\u00e9", "\u00fc", "\u00df", "\u65e5", "\u03bb"]
# What patterns are made of, besides the wildcards.
LITERALS = ["a", "b", "a", "b", "c", "ab", ".", "-", "_", " ", "\u00e9", "\u65e5", "0"]
SET_ITEMS = ["a", "b", "c", "a-c", "0-9", "\u00e9", "[:alpha:]", "[:digit:]",
             "[:space:]", "[:punct:]", "[:alnum:]", "\\]", "-", "!", ".", "]", "/",
             "[:", "[:]", "\\-", "!-/"]
ESCAPED = ["\\*", "\\?", "\\[", "\\]", "\\!", "\\#", "\\ ", "\\/", "***"]
# Where case counts: capitals, and the sets of one case.
CASED_NAME_CHARACTERS = ["A", "B"]
CASED_SET_ITEMS = ["[:upper:]", "[:lower:]", "A-Z", "B"]
ROUNDS = 200
TREES_PER_RUN = 4


def random_name(rng, characters):
    while True:
        name = "".join(rng.choice(characters) for _ in range(rng.choice([1, 1, 2, 2, 3])))
        # Names Windows can hold: none ends in a dot or a space.
        if name not in (".", "..") and not name.endswith((".", " ")):
            return name


def random_tree(rng, linux_only):
    """Directories only, in the harness notation, below T/."""
    entries = []
    characters = NAME_CHARACTERS + (CASED_NAME_CHARACTERS if linux_only else [])

    def grow(path, depth):
        used = set()
        for _ in range(rng.randint(0, 4 if depth < 2 else 2)):
            name = random_name(rng, characters)
            if name in used:
                continue
            used.add(name)
            entries.append(path + name + "/")
            if depth < 4 and rng.random() < 0.5:
                grow(path + name + "/", depth + 1)

    grow("", 1)
    return entries


def random_set(rng, linux_only):
    items = SET_ITEMS + (CASED_SET_ITEMS if linux_only else [])
    text = "[" + rng.choice(["", "", "!", "^"])
    text += "".join(rng.choice(items) for _ in range(rng.randint(1, 3)))
    roll = rng.random()
    if roll < 0.08:
        return text  # never closed
    if roll < 0.12:
        return text + "[:nothing:]]"
    return text + "]"


def random_pattern(rng, names, linux_only):
    """A pattern whose plain parts are often names of the trees, so that
    it matches some of them."""
    parts = []
    for _ in range(rng.choice([1, 1, 2, 2, 3, 4])):
        roll = rng.random()
        if roll < 0.25 and names:
            parts.append(rng.choice(names))
        elif roll < 0.35:
            parts.append(rng.choice(LITERALS))
        elif roll < 0.45:
            parts.append("?")
        elif roll < 0.57:
            parts.append("*")
        elif roll < 0.65:
            parts.append("**")
        elif roll < 0.78:
            parts.append("/")
        elif roll < 0.9:
            parts.append(random_set(rng, linux_only))
        else:
            parts.append(rng.choice(ESCAPED))
    text = "".join(parts)
    if rng.random() < 0.15:
        text = "/" + text
    if rng.random() < 0.15:
        text += "/"
    if rng.random() < 0.25:
        text = "!" + text
    elif rng.random() < 0.05:
        text = "\\!" + text
    if linux_only and rng.random() < 0.05:
        text += rng.choice(["\\", "\\a", "\\\\"])
    return text


def pattern_file(rng, patterns):
    """The bytes of a file of these patterns as git reads it."""
    lines = []
    if rng.random() < 0.2:
        lines.append("# a comment")
    for pattern in patterns:
        if rng.random() < 0.1:
            lines.append("")
        lines.append(pattern + " " * rng.choice([0, 0, 0, 1, 2]))
    ending = "\r\n" if rng.random() < 0.3 else "\n"
    text = ending.join(lines) + (ending if rng.random() < 0.8 else "")
    bom = b"\xef\xbb\xbf" if rng.random() < 0.2 else b""
    return bom + text.encode()


def for_command_line(patterns):
    """Whether each pattern reads the same as an argument: there no line
    is a comment and no trailing space goes, and an empty one is refused."""
    return all(p and not p.startswith("#") and not p.endswith(" ")
               and p.lstrip("!").strip("/") for p in patterns)


def git_ignored(root, tree, pattern_bytes, scratch):
    """The paths of `tree` (below root/T) that git's reading of the
    patterns ignores, as git check-ignore --no-index tells."""
    git_dir = os.path.join(scratch, "git")
    with open(os.path.join(git_dir, "info", "exclude"), "wb") as f:
        f.write(pattern_bytes)
    paths = [e.rstrip("/") for e in tree]
    if not paths:
        return set()
    env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=scratch,
               GIT_CONFIG_NOSYSTEM="1")
    answer = subprocess.run(
        ["git", "-c", "core.ignorecase=false", "--git-dir=" + git_dir,
         "--work-tree=.", "check-ignore", "--no-index", "--stdin", "-z"],
        cwd=os.path.join(root, "T"), input=b"\0".join(os.fsencode(p) for p in paths) + b"\0",
        capture_output=True, env=env)
    if answer.returncode not in (0, 1):
        raise RuntimeError("git check-ignore: %r" % answer.stderr)
    return {os.fsdecode(p) for p in answer.stdout.split(b"\0") if p}


def expected_after(tree, ignored, top):
    """What must stand: the ignored paths, and the directories above them."""
    standing = set()
    for path in ignored:
        parts = path.split("/")
        for i in range(1, len(parts) + 1):
            standing.add("/".join(parts[:i]) + "/")
    if not standing:
        return []
    return sorted([top + "/"] + [top + "/" + p for p in standing])


def pattern_arguments(rng, tool, patterns, pattern_bytes, root):
    """--exclude-from a file beside the trees, or the patterns as --exclude
    arguments; in the form the program takes."""
    if for_command_line(patterns) and rng.random() < 0.3:
        if tool.windows:
            return ["/exclude:" + p for p in patterns]
        return ["--exclude=" + p for p in patterns]
    with open(os.path.join(root, "pats"), "wb") as f:
        f.write(pattern_bytes)
    return ["/exclude-from:pats" if tool.windows else "--exclude-from=pats"]


def sweep(tool, trees, arguments):
    """Sweeps copies of the trees (T0, T1, ...) in one run; returns the
    tree left of each, the output and the exit status."""
    with Fixture() as root:
        for number, tree in enumerate(trees):
            build(root, "T%d" % number, tree)
        args = arguments(root) + ["T%d" % n for n in range(len(trees))]
        out, rc = tool.run(args, root)
        left = snapshot(root)
        return [[e for e in left if e.split("/")[0] == "T%d" % n]
                for n in range(len(trees))], out, rc, tool.last_stderr, args


def build(root, top, tree):
    os.mkdir(os.path.join(root, top))
    for entry in tree:
        os.makedirs(os.fsencode(os.path.join(root, top, entry)), exist_ok=True)


def check_round(tool, linux, rng, scratch):
    trees = [random_tree(rng, not tool.windows) for _ in range(TREES_PER_RUN)]
    names = sorted({name for tree in trees for entry in tree for name in entry.split("/") if name})
    patterns = [random_pattern(rng, names, not tool.windows) for _ in range(rng.randint(1, 4))]
    pattern_bytes = pattern_file(rng, patterns)
    use_arguments = rng.random()
    wanted = []
    for number, tree in enumerate(trees):
        with Fixture() as root:
            build(root, "T", tree)
            ignored = git_ignored(root, tree, pattern_bytes, scratch)
        wanted.append(expected_after(tree, ignored, "T%d" % number))
    problems = []
    for program in [tool] + ([linux] if linux else []):
        def arguments(root, program=program):
            return pattern_arguments(random.Random(use_arguments), program, patterns,
                                     pattern_bytes, root)
        left, out, rc, err, args = again_on_wine_fault(lambda: sweep(program, trees, arguments))
        name = "the Windows program" if program.windows else "the Linux program"
        if rc != 0 or err:
            problems.append("%s: exit status %d, standard error %r" % (name, rc, err))
        for number, (got, want) in enumerate(zip(left, wanted)):
            if got != want:
                problems.append("%s, T%d:\n    tree %r\n    want %r\n    got  %r"
                                % (name, number, trees[number], want, got))
        if problems:
            problems.insert(0, "patterns %r (file %r), run as %r" % (patterns, pattern_bytes,
                                                                    args))
            break
    return problems


def main():
    if shutil.which("git") is None:
        print("git is not installed: skipped")
        sys.exit(77)
    args = sys.argv[1:]
    tool = Tool(args.pop(0))
    linux = None
    if args[:1] == ["--linux"]:
        args.pop(0)
        path = args.pop(0)
        if not os.path.exists(path):
            print("the Linux program %s is not built: skipped" % path)
            tool.close()
            sys.exit(77)
        linux = Tool(path)
    rounds = int(args[0]) if args else ROUNDS
    seed = int(args[1]) if len(args) > 1 else \
        int(os.environ.get("DUSTR_SEED", time.time_ns() % 2**32))
    print("seed %d (replay: patterns.py TOOL%s %d %d)"
          % (seed, " --linux LINUX" if linux else "", rounds, seed))
    rng = random.Random(seed)
    passed = failed = 0
    with Fixture() as scratch:
        subprocess.run(["git", "init", "-q", "--bare", os.path.join(scratch, "git")],
                       check=True, env=dict(os.environ, HOME=scratch))
        os.makedirs(os.path.join(scratch, "git", "info"), exist_ok=True)
        try:
            for number in range(rounds):
                problems = check_round(tool, linux, rng, scratch)
                if problems:
                    failed += 1
                    print("FAIL round %d (seed %d)" % (number, seed))
                    for p in problems:
                        print("  " + p)
                else:
                    passed += 1
        finally:
            tool.close()
    report(passed, failed)


if __name__ == "__main__":
    main()
