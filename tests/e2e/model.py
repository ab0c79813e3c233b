"""An independent model of a dustr run on POSIX: it copies a tree into memory
(in the order the file system lists it), plays the command line over that
copy and predicts the exact output, the exit status and the tree left.

It follows the tool's rules as its users see them, not its code: options as
GNU tools read them (the Windows program's switches in WindowsRun); only
real directories are
descended into; a directory goes when nothing but removed directories was
in it; a path named on the command line is opened as given (links followed)
and removed as given (so a link there is refused).
"""

import errno
import fnmatch
import os
import re
import stat

from harness import VERSION

LIMITS = "defned MAXPATH=260 MAXDIR=256 MAXFILE=256\n"
TITLE = "DUSTR Ver.%s  Copyright (c) the dustr developers\n\n" % VERSION
USAGE = (TITLE +
         "dustr [-v] [-l] path\n"
         "  -l  list empty directory\n"
         "  -v  view scaning path\n"
         "\n"
         "  -l, --list                 list the empty directories; remove nothing\n"
         "  -n, --dry-run              say what would be removed; remove nothing\n"
         "  -k, --keep-top             keep each named directory itself; sweep what is below it\n"
         "  -v, --verbose              print each directory as it is entered\n"
         "  -d                         print a level trace and, at the end, a summary\n"
         "      --json                 write every event as a JSON object on a line of its own\n"
         "  -0, --null                 write only the paths of the result, each ended by NUL\n"
         "      --exclude=PATTERN      leave what PATTERN matches alone (a .gitignore line)\n"
         "      --exclude-from=FILE    the same for every pattern in FILE, one a line\n"
         "      --no-default-excludes  sweep .git and git directories, .hg, .svn, .bzr, _darcs and CVS too (kept by default)\n"
         "      --junk=PATTERN         files so named (at most 1 MiB) go with their directory\n"
         "      --min-age=DURATION     leave directories changed within it (90s, 30m, 2h, 7d)\n"
         "  -j, --jobs=N               sweep on N threads (by default as many as pay)\n"
         "      --restore-log=FILE     before each removal, append to FILE what it loses\n"
         "      --restore=FILE         make again what the removals logged in FILE took\n"
         "      --undo[=N[-M]]         make again what the last run (or the N-th last, or runs N to M) removed\n"
         "      --history              list the runs kept for --undo\n"
         "      --no-undo              remove without keeping a journal for --undo\n"
         "  -h, -?, --help             print this help and end\n"
         "      --version              print the version and end\n"
         "      --                     every later argument is a path\n")
USAGE_WINDOWS = (TITLE +
                 "dustr [/v] [/l] path\n"
                 "  /l  list empty directory\n"
                 "  /v  view scaning path\n"
                 "\n"
                 "  /l                         list the empty directories; remove nothing\n"
                 "  /n                         say what would be removed; remove nothing\n"
                 "  /k                         keep each named directory itself; sweep what is below it\n"
                 "  /v                         print each directory as it is entered\n"
                 "  /d                         print a level trace and, at the end, a summary\n"
                 "  /json                      write every event as a JSON object on a line of its own\n"
                 "  /null                      write only the paths of the result, each ended by NUL\n"
                 "  /exclude:PATTERN           leave what PATTERN matches alone (a .gitignore line)\n"
                 "  /exclude-from:FILE         the same for every pattern in FILE, one a line\n"
                 "  /no-default-excludes       sweep .git and git directories, .hg, .svn, .bzr, _darcs, CVS, System Volume Information and $RECYCLE.BIN too (kept by default)\n"
                 "  /junk:PATTERN              files so named (at most 1 MiB) go with their directory\n"
                 "  /min-age:DURATION          leave directories changed within it (90s, 30m, 2h, 7d)\n"
                 "  /jobs:N                    sweep on N threads (by default as many as pay)\n"
                 "  /restore-log:FILE          before each removal, append to FILE what it loses\n"
                 "  /restore:FILE              make again what the removals logged in FILE took\n"
                 "  /undo[:N[-M]]              make again what the last run (or the N-th last, or runs N to M) removed\n"
                 "  /history                   list the runs kept for /undo\n"
                 "  /no-undo                   remove without keeping a journal for /undo\n"
                 "  /?                         print this help and end\n"
                 "  /version                   print the version and end\n")


class Dir:
    def __init__(self):
        self.children = {}  # name (bytes) -> node, in listing order


class Link:
    def __init__(self, target):
        self.target = target


class Other:  # a file, hidden or not, or a fifo
    def __init__(self, kind, size=0):
        self.kind = kind
        self.size = size


def load(path, in_order=None):
    """The tree at path; in_order, if given, orders each directory's names
    as the platform's listing does."""
    node = Dir()
    listed = list(os.scandir(path))
    if in_order:
        listed = in_order(listed)
    for entry in listed:
        if entry.is_symlink():
            node.children[entry.name] = Link(os.readlink(entry.path))
        elif entry.is_dir(follow_symlinks=False):
            node.children[entry.name] = load(entry.path, in_order)
        else:
            st = entry.stat(follow_symlinks=False)
            kind = "fifo" if stat.S_ISFIFO(st.st_mode) else "file"
            node.children[entry.name] = Other(kind, st.st_size)
    return node


def entries(node, prefix=b""):
    """The tree in the test harness's notation, sorted."""
    found = []
    for name, child in node.children.items():
        text = os.fsdecode(prefix + name)
        if isinstance(child, Dir):
            found.append(text + "/")
            found.extend(entries(child, prefix + name + b"/"))
        elif isinstance(child, Link):
            found.append(text + " -> " + os.fsdecode(child.target))
        else:
            found.append(text + ("|" if child.kind == "fifo" else ""))
    return sorted(found)


MOST_JUNK_BYTES = 1 << 20
DEFAULT_EXCLUDES = [".git", ".hg", ".svn", ".bzr", "_darcs", "CVS"]


class Pattern:
    """One pattern as gitignore writes it: a name at any depth, or with a
    "/" anchored at the path named; "**" across levels; a trailing "/" for
    directories only."""

    def __init__(self, text, ignore_case=False):
        self.directories_only = text.endswith("/")
        text = text.rstrip("/")
        self.anchored = "/" in text
        self.segments = [s for s in text.split("/") if s]
        self.ignore_case = ignore_case

    def name_matches(self, pattern, name):
        if self.ignore_case:
            return fnmatch.fnmatchcase(name.lower(), pattern.lower())
        return fnmatch.fnmatchcase(name, pattern)

    def matches(self, names, directory):
        """names: the entry's path below the named directory, as str."""
        if not self.segments or (self.directories_only and not directory):
            return False
        if not self.anchored:
            return self.name_matches(self.segments[0], names[-1])
        return self.match_segments(self.segments, names)

    def match_segments(self, segments, names):
        if not segments:
            return not names
        if segments[0] == "**":
            if len(segments) == 1:
                return len(names) >= 1
            return any(self.match_segments(segments[1:], names[skip:])
                       for skip in range(len(names) + 1))
        return bool(names) and self.name_matches(segments[0], names[0]) and \
            self.match_segments(segments[1:], names[1:])


class Resolver:
    """Path lookup over the copy, as the kernel does it relative to cwd."""

    def __init__(self, root):
        self.root = root

    def walk(self, path, follow_last, base=None, hops=0):
        """Returns (parent, name, node) for path; node is None when the last
        component is missing. Raises OSError for a broken walk."""
        stack = list(base) if base else [self.root]
        parts = path.split(b"/")
        trailing = path.endswith(b"/")
        parts = [p for p in parts if p not in (b"", b".")]
        parent, name, node = None, None, stack[-1]
        for i, part in enumerate(parts):
            last = i == len(parts) - 1
            here = stack[-1]
            if not isinstance(here, Dir):
                raise OSError(errno.ENOTDIR, "")
            if part == b"..":
                if len(stack) > 1:
                    stack.pop()
                parent, name, node = None, part, stack[-1]
                continue
            parent, name, node = here, part, here.children.get(part)
            if node is None:
                if last:
                    return parent, name, None
                raise OSError(errno.ENOENT, "")
            if isinstance(node, Link) and (not last or follow_last or trailing):
                if hops >= 40:
                    raise OSError(errno.ELOOP, "")
                target = node.target
                sub = [self.root] if target.startswith(b"/") else stack
                _, _, t = self.walk(target, True, sub, hops + 1)
                if t is None:
                    raise OSError(errno.ENOENT, "")
                node = t
                stack = self._stack_of(t) or stack + [t]
                continue
            stack.append(node)
        return parent, name, node

    def _stack_of(self, target):
        def find(node, stack):
            if node is target:
                return stack
            if isinstance(node, Dir):
                for child in node.children.values():
                    if isinstance(child, Dir):
                        found = find(child, stack + [child])
                        if found:
                            return found
            return None
        return find(self.root, [self.root])


class Run:
    USAGE = USAGE
    # The codes a failed open (for the listing) and a failed removal of a
    # path named on the command line give, by the errno POSIX gives.
    codes_open = {}
    codes_remove = {}

    def __init__(self, root):
        self.root = root
        self.resolver = Resolver(root)
        self.out = []
        self.list_only = self.view = self.diag = False
        self.dry_run = self.keep_top = False
        self.level = self.max_level = self.max_path = 0
        self.errors = self.failures = 0
        self.ended = None  # "mistake", "usage" or "version" before the end
        self.summarized = False  # the text ends in the summary
        self.exclude = []  # Pattern
        self.junk = []  # Pattern
        self.min_age = False
        self.young = []  # the Dir nodes changed within --min-age

    def say(self, text):
        self.out.append(text)

    def listed(self, node):
        """The entries a listing of node shows, in order."""
        return list(node.children.items())

    def open_top(self, path):
        """The directory a path on the command line opens, or an errno."""
        try:
            _, _, node = self.resolver.walk(path, follow_last=True)
        except OSError as e:
            return self.code_open(e.errno)
        if node is None:
            return self.code_open(errno.ENOENT)
        return node if isinstance(node, Dir) else self.code_open(errno.ENOTDIR)

    def code_open(self, error):
        return self.codes_open.get(error, error)

    def code_remove(self, error):
        return self.codes_remove.get(error, error)

    def rmdir_top(self, path, predict=False):
        return self.code_remove(self.rmdir_top_errno(path, predict))

    def rmdir_top_errno(self, path, predict=False):
        """The errno of removing path, named on the command line; with
        dry_run (or predict) only whether its name leads to a directory."""
        try:
            parent, name, node = self.resolver.walk(path.rstrip(b"/"),
                                                    follow_last=False)
        except OSError as e:
            return e.errno
        if node is None:
            return errno.ENOENT
        if not isinstance(node, Dir):
            return errno.ENOTDIR
        if self.dry_run or predict:
            return 0
        if node.children:
            return errno.ENOTEMPTY
        del parent.children[name]
        return 0

    def excluded(self, names, directory):
        text = [os.fsdecode(n) for n in names]
        return any(p.matches(text, directory) for p in self.exclude)

    def is_junk(self, name, child, names):
        return isinstance(child, Other) and child.kind == "file" and \
            child.size <= MOST_JUNK_BYTES and \
            any(not p.anchored and p.matches([os.fsdecode(name)], False)
                for p in self.junk) and not self.excluded(names, False)

    def sweep(self, shown, node, parent=None, name=None, below=()):
        """below: the names from the path named down to this directory."""
        self.level += 1
        text = os.fsdecode(shown)
        if self.diag:
            self.say("Scaning level:%d lengs:%d path:%s\n"
                     % (self.level, len(shown), text))
            self.max_level = max(self.max_level, self.level)
            self.max_path = max(self.max_path, len(shown))
        elif self.view:
            self.say("Scaning %s\n" % text)
        unreadable = not isinstance(node, Dir)
        young = self.min_age and (unreadable or any(node is y for y in self.young))
        remains = 0
        junk = []
        if not unreadable:
            for sub, child in self.listed(node):
                names = list(below) + [sub]
                if isinstance(child, Dir):
                    if self.excluded(names, True):
                        remains = 1
                    elif self.sweep(shown + b"/" + sub, child, node, sub, names):
                        remains = 1
                elif self.is_junk(sub, child, names):
                    junk.append(sub)
                else:
                    remains = 1
        # A last component "." or ".." can't be removed by that name: such a
        # path is kept, as -k keeps one.
        keep = parent is None and (self.keep_top or
                                   shown.rstrip(b"/").split(b"/")[-1] in (b".", b".."))
        if keep or self.list_only:
            if unreadable:
                self.cant_scan(node, text)
            elif not keep and not remains and not young:
                self.say("Found empty %s\n" % text)
            remains = 1
        elif unreadable and (self.dry_run or self.min_age):
            # A preview still tells a refusal that holds whatever the
            # directory holds: a path that is not a directory at all.
            refusal = self.rmdir_top(shown, predict=True)
            if refusal:
                self.say("Can't remove [%d] %s\n" % (refusal, text))
                self.errors += 1
                self.failures += 1
            else:
                self.cant_scan(node, text)
            remains = 1
        elif not remains and young:
            remains = 1
        elif not remains:
            for j in junk:
                self.say("%s junk %s\n" % ("Would remove" if self.dry_run else "Removed",
                                            os.fsdecode(shown + b"/" + j)))
                if not self.dry_run:
                    del node.children[j]
            if parent is None:
                error = self.rmdir_top(shown)
            elif node.children and not self.dry_run:  # what the listing hid
                error = self.code_remove(errno.ENOTEMPTY)
            else:
                if not self.dry_run:
                    del parent.children[name]
                error = 0
            if error:
                self.say("Can't remove [%d] %s\n" % (error, text))
                self.errors += 1
                self.failures += 1
                remains = 1
            else:
                self.say("%s %s\n" % ("Would remove" if self.dry_run else "Removed",
                                      text))
        if self.diag:
            self.say("Return from %d\n" % self.level)
        self.level -= 1
        return remains

    def cant_scan(self, node, text):
        self.say("Can't scan [%d] %s\n" % (node, text))
        self.errors += 1
        self.failures += 1

    def path_argument(self, arg):
        if arg == b"":
            self.say("Ignored empty path\n")
            self.failures += 1
        else:
            self.sweep(arg, self.open_top(arg))

    LONG = {b"list": "l", b"verbose": "v", b"dry-run": "n", b"keep-top": "k",
            b"help": "?", b"version": "version", b"json": "json", b"null": "0",
            b"no-default-excludes": "no-default-excludes"}
    VALUED = (b"exclude", b"exclude-from", b"junk", b"min-age", b"jobs")
    SHORT = "lnkvd0"
    WHOLE_RUN = "nk"
    DEFAULTS = DEFAULT_EXCLUDES
    ignore_case = False
    cwd = "."

    def take(self, option, value):
        """What an option with a value does; False for a mistake."""
        text = os.fsdecode(value)
        if option == b"exclude":
            self.exclude.append(Pattern(text, self.ignore_case))
        elif option == b"junk":
            self.junk.append(Pattern(text, self.ignore_case))
        elif option == b"exclude-from":
            try:
                with open(os.path.join(self.cwd, text), encoding="utf-8",
                          errors="surrogateescape") as f:
                    lines = f.read().splitlines()
            except OSError:
                return False
            self.exclude += [Pattern(line, self.ignore_case) for line in lines
                             if line and not line.startswith("#")]
        elif option == b"min-age":
            if not re.fullmatch(r"\d+[smhd]", text):
                return False
            self.min_age = True
        elif option == b"jobs":
            return re.fullmatch(r"\d+", text) is not None and 1 <= int(text) <= 256
        return True

    def read(self, args):
        """The command line as GNU tools read it: every option holds for
        every path, short options bundle, long ones may be abbreviated, "--"
        ends them, a long option's value is after "=" or the next argument.
        Returns 2 for a mistake, or the steps: ("path", arg, switches) or
        ("?",) or ("version",), and the switches at the end."""
        switches, paths, ended = set(), [], False
        names = list(self.LONG) + list(self.VALUED)
        at = 0
        while at < len(args):
            arg = args[at]
            at += 1
            if ended or not arg.startswith(b"-") or arg == b"-":
                paths.append(arg)
            elif arg == b"--":
                ended = True
            elif arg.startswith(b"--"):
                name, equals, value = arg[2:].partition(b"=")
                matches = [n for n in names if n == name] or \
                    [n for n in names if n.startswith(name)]
                if len(matches) != 1:
                    return 2, None
                if matches[0] in self.VALUED:
                    if not equals:
                        if at == len(args):
                            return 2, None
                        value = args[at]
                        at += 1
                    if not self.take(matches[0], value):
                        return 2, None
                    continue
                if equals:
                    return 2, None
                what = self.LONG[matches[0]]
                if what in ("?", "version"):
                    return [(what,)], switches
                switches.add(what)
            else:
                letters = arg[1:]
                for i, letter in enumerate(letters.decode("latin-1")):
                    if letter == "j":  # its value: the rest, or the next argument
                        value = letters[i + 1:]
                        if not value:
                            if at == len(args):
                                return 2, None
                            value = args[at]
                            at += 1
                        if not self.take(b"jobs", value):
                            return 2, None
                        break
                    if letter in "?h":
                        return [("?",)], switches
                    if letter not in self.SHORT:
                        return 2, None
                    switches.add(letter)
        if "json" in switches and "0" in switches:
            return 2, None
        return [("path", p, switches) for p in paths], switches

    def command_line(self, args):
        """Plays the arguments; returns the exit status when the run ends
        before any sweep (2, a mistake on the command line)."""
        steps, final = self.read(args)
        if steps == 2:
            self.ended = "mistake"
            return 2
        whole = final  # the whole-run switches are the same in every step
        self.dry_run = "n" in whole
        self.keep_top = "k" in whole
        if "no-default-excludes" not in whole:
            self.exclude += [Pattern(name, self.ignore_case) for name in self.DEFAULTS]
        for step in steps:
            if step[0] == "?":
                self.say(self.USAGE)
                self.ended = "usage"
                return None
            if step[0] == "version":
                self.say("dustr %s\n" % VERSION)
                self.ended = "version"
                return None
            _, path, switches = step
            self.list_only = "l" in switches
            self.view = "v" in switches
            self.diag = "d" in switches
            self.path_argument(path)
        self.summarized = "d" in final
        if self.summarized:
            self.say("MAXLEVEL=%d MAXPATH=%d ERROR=%d\n"
                     % (self.max_level, self.max_path, self.errors) + LIMITS)
        return None


class WindowsRun(Run):
    """The Windows program under Wine, with its arguments and lines in POSIX
    form (the caller translates them): Win32 codes, no "--" or "-h", and
    Wine's listings, which leave out links that lead nowhere; the removal of
    a directory that holds only such a link is refused."""
    codes_open = {errno.ENOENT: 3, errno.ENOTDIR: 267}
    codes_remove = {errno.ENOENT: 2, errno.ENOTDIR: 267, errno.ENOTEMPTY: 145}
    USAGE = USAGE_WINDOWS

    DEFAULTS = DEFAULT_EXCLUDES + ["System Volume Information", "$RECYCLE.BIN"]
    ignore_case = True
    WORDS = (b"version", b"json", b"null", b"no-default-excludes") + Run.VALUED

    def word(self, arg):
        """The whole word a switch names, and its value, or (None, None)."""
        name, colon, value = arg[1:].partition(b":")
        if name.lower() not in self.WORDS:
            return None, None
        return name.lower(), value if colon else None

    def read(self, args):
        """The Windows program's reading, with the switches in POSIX form
        ("-l" for "/l"): /l, /v and /d from left to right by their second
        letter, /? where it stands; /n, /k and the whole words (/json,
        /exclude:PATTERN, ...) for the whole run; a bare prefix and unknown
        letters passed over."""
        whole = set()
        for arg in args:
            if not arg.startswith(b"-") or len(arg) == 1:
                continue
            word, value = self.word(arg)
            if word in self.VALUED:
                if value is None or not self.take(word, value):
                    return 2, None
            elif word is not None:
                if value is not None:
                    return 2, None
                if word == b"version":
                    return [("version",)], whole
                whole.add(word.decode())
            else:
                letter = arg[1:2].decode("latin-1").lower()
                if letter in self.WHOLE_RUN:
                    whole.add(letter)
        if "json" in whole and "null" in whole:
            return 2, None
        steps, switches = [], set(whole)
        for arg in args:
            if not arg.startswith(b"-"):
                steps.append(("path", arg, set(switches)))
                continue
            if self.word(arg)[0] is not None:
                continue
            letter = arg[1:2].decode("latin-1").lower()
            if letter == "?":
                steps.append(("?",))
                break
            if letter in "lvd":
                switches.add(letter)
        return steps, switches

    def listed(self, node):
        stack = self.resolver._stack_of(node)
        return [(name, child) for name, child in node.children.items()
                if not (isinstance(child, Link) and self.dangling(child, stack))]

    def dangling(self, link, stack):
        try:
            _, _, target = self.resolver.walk(link.target, True, stack)
        except OSError:
            return True
        return target is None

    def rmdir_top(self, path, predict=False):
        """The parent is opened by its path: its own name missing is a file
        not found (2), a directory above it missing a path not found (3).
        A link that leads nowhere is not in its parent's listing (2)."""
        try:
            parent, name, node = self.resolver.walk(path.rstrip(b"/"),
                                                    follow_last=False)
        except OSError as e:
            if e.errno != errno.ENOENT:
                return super().rmdir_top(path, predict)
            try:
                self.resolver.walk(path.rstrip(b"/").rsplit(b"/", 1)[0], True)
            except OSError:
                return 3
            return 2
        if isinstance(node, Link) and self.dangling(
                node, self.resolver._stack_of(parent) or [self.root]):
            return 2
        return super().rmdir_top(path, predict)


def by_name(listed):
    """Wine's order: by name, letters compared as capitals."""
    return sorted(listed, key=lambda entry: entry.name.upper())


def null_form(text):
    """What -0 writes for a run whose text is `text` (bytes, of names
    without line feeds): the paths of the result lines, each ended by NUL,
    for standard output, and every other line, for standard error."""
    paths, others = b"", b""
    for line in text.splitlines(keepends=True):
        prefix = next((p for p in (b"Removed ", b"Found empty ", b"Would remove ")
                       if line.startswith(p)), None)
        if prefix and not line.startswith((b"Removed junk ", b"Would remove junk ")):
            paths += line[len(prefix):-1] + b"\0"
        else:
            others += line
    return paths, others


def predict_run(root, args, windows=False, young=()):
    """The model's run of dustr with args in root: its out, status (exit
    status), ended, summarized and root (the tree left). young: the
    directories (paths below root) changed within --min-age."""
    if windows:
        run = WindowsRun(load(os.fsencode(root), by_name))
    else:
        run = Run(load(os.fsencode(root)))
    run.cwd = root
    for path in young:
        _, _, node = run.resolver.walk(os.fsencode(path), follow_last=False)
        run.young.append(node)
    status = run.command_line([os.fsencode(a) for a in args])
    run.status = status if status is not None else int(run.failures > 0)
    return run


def predict(root, args, windows=False, young=()):
    """(output, exit status, tree left) of dustr run with args in root."""
    run = predict_run(root, args, windows, young)
    return "".join(run.out), run.status, entries(run.root)
