"""End-to-end cases: each is a fixture tree, the arguments, the exact output,
the exit status and the tree left afterwards, run against the built tool.

    python3 cases.py path/to/dustr [case-name-substring]

Cases are written with POSIX conventions. For a Windows build (a .exe, run
under Wine) switches "-x" become "/x" and "/" in paths and output becomes
"\\"; a case may give the Windows output of its own (win_out), and cases that
only one platform has say so (only=...).
"""

import errno
import os
import subprocess
import sys

import model
from harness import (NOBODY, Fixture, Tool, again_on_wine_fault, build_tree,
                     chown_tree, report, snapshot)

SAME = object()  # the tree is left as it was built

USAGE_POSIX = model.USAGE
USAGE_WINDOWS = model.USAGE_WINDOWS
SUMMARY_LIMITS = "defned MAXPATH=260 MAXDIR=256 MAXFILE=256\n"

E = {name: getattr(errno, name) for name in
     ("ENOENT", "ENOTDIR", "ENOTEMPTY", "EACCES", "EINVAL", "EBUSY",
      "ENAMETOOLONG")}

LONG_NAME = "n" * 255
# A path of 16 names of 250 bytes: 4,015 bytes, within what Linux takes.
LONG_PATH = "/".join(["p" * 249 + "%x" % i for i in range(16)])

CASES = []


def harness_entries(tree):
    """Every entry of a tree in the harness notation, parents included."""
    found = set()
    for entry in tree:
        parts = entry.rstrip("/").split("/")
        for i in range(1, len(parts)):
            found.add("/".join(parts[:i]) + "/")
        found.add(entry)
    return sorted(found)


def case(name, tree, args, out, rc=0, after=SAME, only=None, win_out=None,
         win_rc=None, user=None, stdout=None, mounts=(), err="", attrs=(),
         files=None):
    """mounts: (mount point, what) pairs mounted before the run and taken
    away after it; what is "tmpfs", a directory of the fixture to bind, or
    "ro:" and such a directory, bound read-only.
    err: what standard error must say (nothing, unless given).
    attrs: (path, flag) pairs given to chattr before the run, as root
    ("+i" immutable, "+a" append-only) and taken back after it.
    files: {path: text or bytes} written into the tree after it is built."""
    CASES.append(dict(name=name, tree=tree, args=args, out=out, rc=rc,
                      after=after, only=only, win_out=win_out, win_rc=win_rc,
                      user=user, stdout=stdout, mounts=mounts, err=err,
                      attrs=attrs, files=files or {}))


# --- the command line ------------------------------------------------------

case("no arguments print nothing", ["X/"], [], "")
case("usage", [], ["-?"], USAGE_POSIX, only="posix")
case("usage, Windows", [], ["/?"], USAGE_WINDOWS, only="windows")
# On POSIX the help ends the run before anything is swept, wherever it
# stands; the Windows program sweeps the paths before /? first.
for help_arg in ("-h", "--help", "--he", "-vh", "-v?"):
    case("the help sweeps nothing, wherever it stands: " + help_arg,
         ["X/", "Y/"], ["X", help_arg, "Y"], USAGE_POSIX, only="posix")
case("the help after a path that fails sweeps nothing and exits 0", [],
     ["missing", "-?"], USAGE_POSIX, only="posix")
case("a path before the usage is swept first, Windows", ["X/"], ["X", "/?"],
     "Removed X\n" + USAGE_WINDOWS, after=[], only="windows")
case("the usage after a failure exits 1, Windows", [], ["missing", "/?"],
     "Can't remove [2] missing\n" + USAGE_WINDOWS, rc=1, only="windows")
case("usage ends the run: later paths and the summary are not reached",
     ["X/"], ["-d", "-?", "X"], USAGE_POSIX, only="posix")
case("usage ends the run: later paths and the summary are not reached, Windows",
     ["X/"], ["/d", "/?", "X"], USAGE_WINDOWS, only="windows")
case("--version prints the version and sweeps nothing", ["X/"],
     ["X", "--version", "-d", "Y"], "dustr %s\n" % model.VERSION, only="posix")
case("/version prints the version and sweeps nothing, Windows", ["X/"],
     ["X", "/version", "/d", "Y"], "dustr %s\n" % model.VERSION, only="windows")

# Options hold for every path, wherever they stand, as GNU tools read them.
for preview in ("-n", "--dry-run", "--dry"):
    case("a preview named after the path previews it: " + preview, ["T/a/"],
         ["T", preview], "Would remove T/a\nWould remove T\n", only="posix")
case("list mode named after the path lists it", ["T/a/"], ["T", "-l"],
     "Found empty T/a\n", only="posix")
case("short options bundle: -vn is -v -n", ["T/a/"], ["-vn", "T"],
     "Scaning T\nScaning T/a\nWould remove T/a\nWould remove T\n",
     only="posix")
case("short options bundle: -kn is -k -n", ["T/a/"], ["-kn", "T"],
     "Would remove T/a\n", only="posix")
case("an option holds for the paths before it too", ["X/", "Y/"],
     ["X", "-l", "Y"], "Found empty X\nFound empty Y\n", only="posix")
case("a bare dash is a path", ["-/"], ["-"], "Removed -\n", after=[],
     only="posix")
# The Windows program reads /l, /v and /d from left to right; /n, /k and
# whole words hold for every path, wherever they stand.
case("the list switch affects only later paths, Windows", ["X/", "Y/"],
     ["X", "/l", "Y"], "Removed X\nFound empty Y\n", after=["Y/"],
     only="windows")
case("a preview named after the path previews it, Windows", ["T/a/"],
     ["T", "/n"], "Would remove T\\a\nWould remove T\n", only="windows")
case("/k and /N hold for every path, wherever they stand, Windows",
     ["X/a/", "Y/b/"], ["X", "/k", "Y", "/N"],
     "Would remove X\\a\nWould remove Y\\b\n", only="windows")
case("switches: the second character decides, in either case, Windows",
     ["A/", "B/", "C/"], ["/LIST", "A", "/Verbose", "B"],
     "Found empty A\nScaning B\nFound empty B\n", only="windows")
case("unknown switches and a bare prefix are passed over, Windows",
     ["X/"], ["/x", "/", "/", "X"], "Removed X\n", after=[], only="windows")

# A mistake stops the run before anything is swept, wherever it stands.
for wrong, problem in (("-x", "unknown option -x"),
                       ("-LIST", "unknown option -L"),
                       ("-vx", "unknown option -x"),
                       ("--bogus", "unknown option --bogus"),
                       ("--LIST", "unknown option --LIST"),
                       ("---", "unknown option ---"),
                       ("--list=yes", "option --list takes no value"),
                       ("--help=me", "option --help takes no value"),
                       ("--ver", "option --ver is ambiguous")):
    case("a mistake stops the run before anything is swept: " + wrong,
         ["X/"], ["X", "-l", wrong, "X"], "", rc=2,
         err="dustr: %s\nTry 'dustr --help'.\n" % problem, only="posix")
# A bad value is refused before anything is swept, with a line that names
# the option and the value.
DIRECTORY_ERROR = os.strerror(errno.EISDIR)
for args, problem in (
        (["--exclude", ""], "option --exclude takes a pattern that names something, not ''"),
        (["--exclude="], "option --exclude takes a pattern that names something, not ''"),
        (["--exclude", "!"], "option --exclude takes a pattern that names something, not '!'"),
        (["--exclude", "/"], "option --exclude takes a pattern that names something, not '/'"),
        (["--junk", ""], "option --junk takes a pattern that names something, not ''"),
        (["--junk", "a/b"], "option --junk takes a pattern of file names, without '/', not a/b"),
        (["--junk=d/"], "option --junk takes a pattern of file names, without '/', not d/"),
        (["--exclude-from", "X"], "can't read the patterns in X: " + DIRECTORY_ERROR),
        (["-j", " 2"], "option -j takes a number from 1 to 256, not  2"),
        (["--jobs=+2"], "option --jobs takes a number from 1 to 256, not +2"),
        (["--jobs", "2 "], "option --jobs takes a number from 1 to 256, not 2 "),
        (["-j-1"], "option -j takes a number from 1 to 256, not -1"),
        (["--min-age", " 5s"],
         "option --min-age takes a duration such as 90s, 30m, 2h or 7d, not  5s"),
        (["--min-age=+5s"],
         "option --min-age takes a duration such as 90s, 30m, 2h or 7d, not +5s"),
        (["--min-age", "5s "],
         "option --min-age takes a duration such as 90s, 30m, 2h or 7d, not 5s ")):
    case("a bad value stops the run before anything is swept: %r" % args,
         ["X/"], ["X"] + args + ["X"], "", rc=2,
         err="dustr: %s\nTry 'dustr --help'.\n" % problem, only="posix")
# The Windows program: the same values, and a known switch written in any
# other form than /word or /word:value.
for args, problem in (
        (["/exclude:"], "option /exclude takes a pattern that names something, not ''"),
        (["/exclude:!"], "option /exclude takes a pattern that names something, not '!'"),
        (["/junk:"], "option /junk takes a pattern that names something, not ''"),
        (["/junk:a/b"], "option /junk takes a pattern of file names, without '/', not a/b"),
        (["/exclude-from:X"], "can't read the patterns in X: Is a directory"),
        (["/jobs: 2"], "option /jobs takes a number from 1 to 256, not  2"),
        (["/jobs:+2"], "option /jobs takes a number from 1 to 256, not +2"),
        (["/min-age: 5s"],
         "option /min-age takes a duration such as 90s, 30m, 2h or 7d, not  5s"),
        (["/exclude=X"], "unknown switch /exclude=X; write /exclude:X"),
        (["/Exclude=X"], "unknown switch /Exclude=X; write /exclude:X"),
        (["/min-age=1h"], "unknown switch /min-age=1h; write /min-age:1h"),
        (["/restore-log=log"], "unknown switch /restore-log=log; write /restore-log:log"),
        (["/jobs8"], "unknown switch /jobs8; write /jobs:VALUE"),
        (["/excludes"], "unknown switch /excludes; write /exclude:VALUE"),
        (["/json=yes"], "unknown switch /json=yes; write /json"),
        (["/min-age", "1h"], "option /min-age needs a value"),
        (["/exclude:x\\cache"], "option /exclude: '\\' escapes the next character in a "
                                 "pattern, and '/' separates names: x\\cache"),
        (["/junk:Thumbs.db\\"], "option /junk: '\\' escapes the next character in a "
                                 "pattern, and '/' separates names: Thumbs.db\\")):
    case("a bad value stops the run before anything is swept, Windows: %r" % args,
         ["X/"], ["X", "/l"] + args + ["X"], "", rc=2,
         err="dustr: %s\nTry 'dustr /?'.\n" % problem, only="windows")
case("a pattern file's line with a \\ meant as a separator, Windows", ["X/", "pats"],
     ["/exclude-from:pats", "X"], "", rc=2, only="windows", files={"pats": "a\nx\\cache\n"},
     err="dustr: pats, line 2: '\\' escapes the next character in a pattern, and '/' "
         "separates names\nTry 'dustr /?'.\n")
case("/list and /verbose are still read by their second character, Windows",
     ["X/"], ["/list", "/verbose", "X"], "Scaning X\nFound empty X\n", only="windows")
case("diagnostic switch with no paths", [], ["-d"],
     "MAXLEVEL=0 MAXPATH=0 ERROR=0\n" + SUMMARY_LIMITS)
case("no summary when the usage ends the run", [], ["-d", "-?"],
     USAGE_POSIX, only="posix")
case("-- ends the switches", ["-v/", "-l/"], ["--", "-v", "-l"],
     "Removed -v\nRemoved -l\n", after=[], only="posix")
case("after -- a double dash is a path", ["--x/"], ["-n", "--", "--x", "--y"],
     "Would remove --x\nCan't remove [%d] --y\n" % E["ENOENT"], rc=1,
     only="posix")
case("a path starting with a dash is swept as a path on Windows",
     ["X/"], ["/l", "-v", "X"], "", only="windows",
     win_out="Can't scan [3] -v\nFound empty X\n", win_rc=1)
case("a missing dash path on Windows, removal", ["X/"], ["-v", "X"], "",
     only="windows", after=[],
     win_out="Can't remove [2] -v\nRemoved X\n", win_rc=1)
case("wildcards reach the program as typed", ["a/", "b/"], ["*", "/l", "?"],
     "", rc=1, only="windows",
     win_out="Can't remove [123] *\nCan't scan [123] ?\n", win_rc=1)
case("output that can't be written is a failure", ["A/B/"], ["A"], None,
     rc=1, after=[], only="posix", stdout="/dev/full")
case("an empty argument is never swept", ["X/"], ["", "X"],
     "Ignored empty path\nRemoved X\n", rc=1, after=[])
case("a path of 255 bytes is swept", [LONG_NAME + "/"], [LONG_NAME],
     "Removed %s\n" % LONG_NAME, after=[], only="posix")
case("a path of 4,015 bytes is swept and removed", [LONG_PATH + "/e/"],
     ["-v", LONG_PATH], "Scaning %s\nScaning %s/e\nRemoved %s/e\nRemoved %s\n"
     % ((LONG_PATH,) * 4), after=[p + "/" for p in
                                  ("/".join(LONG_PATH.split("/")[:i])
                                   for i in range(1, 16))], only="posix")
case("a path longer than the system takes is refused by the system", [],
     [LONG_PATH + "/" + LONG_PATH],
     "Can't remove [%d] %s/%s\n" % (E["ENAMETOOLONG"], LONG_PATH, LONG_PATH),
     rc=1, only="posix")
# List mode only: if the guard failed, nothing would be removed.
case("the root directory is never swept", ["up -> /"],
     ["-l", "/", "//", "/.", "/..", "up", "-d"],
     "Ignored root directory /\nIgnored root directory //\n"
     "Ignored root directory /.\nIgnored root directory /..\n"
     "Ignored root directory up\n"
     "MAXLEVEL=0 MAXPATH=0 ERROR=0\n" + SUMMARY_LIMITS, rc=1, only="posix")

# --- preview, keeping the named directory, long options ---------------------

case("a preview shows the whole cascade and removes nothing",
     ["A/B/C/", "A/D/f", "A/E/"], ["-n", "A"], None,
     win_out="Would remove A\\B\\C\nWould remove A\\B\nWould remove A\\E\n")
case("a preview of an empty tree includes the named directory", ["X/Y/"],
     ["-n", "X", "X/"],
     "Would remove X/Y\nWould remove X\nWould remove X//Y\nWould remove X/\n")
case("a preview of what is not a directory says the removal's refusal", ["f"],
     ["-n", "missing", "f"],
     "Can't remove [%d] missing\nCan't remove [%d] f\n" % (E["ENOENT"], E["ENOTDIR"]),
     rc=1, win_out="Can't remove [2] missing\nCan't remove [267] f\n")
case("a preview traces as the removal does", ["X/Y/"], ["-n", "-d", "X"],
     "Scaning level:1 lengs:1 path:X\nScaning level:2 lengs:3 path:X/Y\n"
     "Would remove X/Y\nReturn from 2\nWould remove X\nReturn from 1\n"
     "MAXLEVEL=2 MAXPATH=3 ERROR=0\n" + SUMMARY_LIMITS)
case("list mode holds over a preview", ["X/Y/"], ["-n", "-l", "X", "-v", "X"],
     "Scaning X\nScaning X/Y\nFound empty X/Y\n" * 2,
     win_out="Found empty X\\Y\nScaning X\nScaning X\\Y\nFound empty X\\Y\n")
case("a preview of a link named as the path says its removal is refused",
     ["ln -> D", "D/e/"], ["-n", "ln"],
     "Would remove ln/e\nCan't remove [%d] ln\n" % E["ENOTDIR"], rc=1,
     win_out="Would remove ln\\e\nCan't remove [267] ln\n")
case("the named directory is kept, what is below goes", ["X/Y/Z/"],
     ["-k", "X"], "Removed X/Y/Z\nRemoved X/Y\n", after=["X/"])
case("the named directory is kept in list mode and in a preview",
     ["X/", "P/Q/"], ["-k", "-n", "P", "-l", "X"], "Found empty P/Q\n",
     win_out="Would remove P\\Q\n")
case("a kept directory that can't be read is reported", [], ["-k", "missing"],
     "Can't scan [%d] missing\n" % E["ENOENT"], rc=1,
     win_out="Can't scan [3] missing\n")
case("a kept directory is still traced", ["X/"], ["-k", "-d", "X"],
     "Scaning level:1 lengs:1 path:X\nReturn from 1\n"
     "MAXLEVEL=1 MAXPATH=1 ERROR=0\n" + SUMMARY_LIMITS)
case("long options name the switches", ["A/", "B/", "C/", "D/E/"],
     ["--list", "A", "--verbose", "B", "--keep-top", "D"],
     "Scaning A\nScaning B\nScaning D\nScaning D/E\nFound empty D/E\n",
     only="posix")
case("long options for the preview and the kept directory", ["C/", "D/E/"],
     ["--dry-run", "C", "--keep-top", "D"], "Would remove D/E\n",
     only="posix")

# --- the sweep -------------------------------------------------------------

case("an empty chain is removed bottom-up", ["A/B/C/"], ["A"],
     "Removed A/B/C\nRemoved A/B\nRemoved A\n", after=[])
case("list mode reports only what is empty now", ["A/B/C/"], ["-l", "A"],
     "Found empty A/B/C\n")
case("view mode prints each directory on entry", ["A/B/", "A/f"], ["-v", "A"],
     "Scaning A\nScaning A/B\nRemoved A/B\n", after=["A/", "A/f"])
case("a hidden file keeps its directory; an empty sibling goes",
     ["H/.hidden", "H/e/"], ["H"], "Removed H/e\n", after=["H/", "H/.hidden"])
case("a file keeps its directory, which is not reported",
     ["F/file", "F/e/"], ["-l", "F"], "Found empty F/e\n")
case("a directory with files below is kept, its empty parts go",
     ["T/a/b/f", "T/a/c/", "T/d/e/"], ["T"], None,
     after=["T/", "T/a/", "T/a/b/", "T/a/b/f"])
case("a missing path, removal", [], ["missing"],
     "Can't remove [%d] missing\n" % E["ENOENT"], rc=1,
     win_out="Can't remove [2] missing\n")
case("a missing path, list mode", [], ["-l", "missing"],
     "Can't scan [%d] missing\n" % E["ENOENT"], rc=1,
     win_out="Can't scan [3] missing\n")
case("a file named as a path", ["f"], ["f"],
     "Can't remove [%d] f\n" % E["ENOTDIR"], rc=1,
     win_out="Can't remove [267] f\n")
case("a file named as a path, list mode", ["f"], ["-l", "f"],
     "Can't scan [%d] f\n" % E["ENOTDIR"], rc=1,
     win_out="Can't scan [267] f\n")
case("a trailing separator doubles in child paths", ["A/B/"], ["A/"],
     "Removed A//B\nRemoved A/\n", after=[])
case("a trailing separator in list mode", ["A/B/"], ["-l", "A/"],
     "Found empty A//B\n")
case("two trailing separators", ["A/B/"], ["A//"],
     "Removed A///B\nRemoved A//\n", after=[], only="posix")
# A directory can't be removed by the name "." or "..": such a path is swept
# and kept, as -k keeps one, with no line and no failure.
case("the current directory as the path", ["e/f/"], ["."],
     "Removed ./e/f\nRemoved ./e\n", after=[])
case("the current directory, empty, in list mode", [], ["-l", "."], "")
case("a path ending in /.", ["x/e/"], ["x/."], "Removed x/./e\n",
     after=["x/"])
case("a path ending in /./", ["x/e/"], ["-v", "x/./"],
     "Scaning x/./\nScaning x/.//e\nRemoved x/.//e\n", after=["x/"],
     win_out="Scaning x\\.\\\nScaning x\\.\\\\e\nRemoved x\\.\\\\e\n")
case("a path ending in /..", ["x/e/"], ["x/.."],
     "Removed x/../x/e\nRemoved x/../x\n", after=[])
case("a path inside a missing directory", [], ["no/such"],
     "Can't remove [%d] no/such\n" % E["ENOENT"], rc=1, only="posix")
case("a path inside a file", ["f"], ["f/x"],
     "Can't remove [%d] f/x\n" % E["ENOTDIR"], rc=1, only="posix")
case("diagnostic trace of one empty directory", ["X/"], ["-d", "X"],
     "Scaning level:1 lengs:1 path:X\nRemoved X\nReturn from 1\n"
     "MAXLEVEL=1 MAXPATH=1 ERROR=0\n" + SUMMARY_LIMITS, after=[])
case("the diagnostic trace wins over view mode", ["A/B/", "LONGER/f"],
     ["-v", "A", "-d", "LONGER", "missing"],
     "Scaning level:1 lengs:1 path:A\nScaning level:2 lengs:3 path:A/B\n"
     "Removed A/B\nReturn from 2\nRemoved A\nReturn from 1\n"
     "Scaning level:1 lengs:6 path:LONGER\nReturn from 1\n"
     "Scaning level:1 lengs:7 path:missing\n"
     "Can't remove [%d] missing\nReturn from 1\n"
     "MAXLEVEL=2 MAXPATH=7 ERROR=1\n" % E["ENOENT"] + SUMMARY_LIMITS,
     rc=1, after=["LONGER/", "LONGER/f"], only="posix")
case("the diagnostic trace wins over view mode; maxima cover later paths, Windows",
     ["A/B/", "LONGER/f", "EARLIER/deep/"],
     ["EARLIER", "/v", "/d", "A", "LONGER", "missing"], "",
     win_out="Removed EARLIER\\deep\nRemoved EARLIER\n"
     "Scaning level:1 lengs:1 path:A\nScaning level:2 lengs:3 path:A\\B\n"
     "Removed A\\B\nReturn from 2\nRemoved A\nReturn from 1\n"
     "Scaning level:1 lengs:6 path:LONGER\nReturn from 1\n"
     "Scaning level:1 lengs:7 path:missing\n"
     "Can't remove [2] missing\nReturn from 1\n"
     "MAXLEVEL=2 MAXPATH=7 ERROR=1\n" + SUMMARY_LIMITS, win_rc=1,
     after=["LONGER/", "LONGER/f"], only="windows")
case("several paths, one swept twice", ["A/", "B/"], ["A", "B", "A"],
     "Removed A\nRemoved B\nCan't remove [%d] A\n" % E["ENOENT"], rc=1,
     after=[], win_out="Removed A\nRemoved B\nCan't remove [2] A\n")
# Wine lists a directory's names sorted; Linux in the file system's order.
case("a subtree first, then the tree around it", ["A/B/C/", "A/D/"],
     ["A/B/C", "-v", "A"], None, after=[],
     win_out="Removed A\\B\\C\nScaning A\nScaning A\\B\nRemoved A\\B\n"
     "Scaning A\\D\nRemoved A\\D\nRemoved A\n")

# --- what is kept: exclusions, version-control metadata, junk ---------------

# An excluded entry is content: never entered, removed or reported, and it
# keeps its parent and every ancestor, like a file.
case("an excluded name is kept at any depth, and so is every directory above it",
     ["T/a/node_modules/", "T/b/c/node_modules/x/", "T/e/"],
     ["--exclude", "node_modules", "T"], "Removed T/e\n",
     after=["T/", "T/a/", "T/a/node_modules/", "T/b/", "T/b/c/",
            "T/b/c/node_modules/", "T/b/c/node_modules/x/"])
case("an anchored pattern holds only at the named directory",
     ["T/x/cache/", "T/y/x/cache/"], ["--exclude=/x/cache", "T"], None,
     after=["T/", "T/x/", "T/x/cache/"])
case("a pattern with a / inside is anchored too", ["T/x/cache/", "T/y/x/cache/"],
     ["--exclude=x/cache", "T"], None, after=["T/", "T/x/", "T/x/cache/"])
case("** matches across levels", ["T/a/b/c/keep/", "T/a/keep/", "T/keep/", "T/z/"],
     ["--exclude", "a/**/keep", "T"], None,
     after=["T/", "T/a/", "T/a/b/", "T/a/b/c/", "T/a/b/c/keep/", "T/a/keep/"])
case("a/** matches everything inside a, not a itself", ["T/a/x/", "T/b/a/"],
     ["--exclude", "a/**", "T"], None, after=["T/", "T/a/", "T/a/x/"])
case("* and ? match within a name", ["T/x.tmp/", "T/y.tmp/in/", "T/ab/", "T/abc/"],
     ["--exclude", "*.tmp", "--exclude", "a?", "T"], "Removed T/abc\n",
     after=["T/", "T/ab/", "T/x.tmp/", "T/y.tmp/", "T/y.tmp/in/"])
# A directory named build is kept; a file named build is junk all the same.
case("a trailing / matches directories only", ["T/build/", "U/build"],
     ["--junk", "build", "--exclude", "build/", "T", "U"],
     "Removed junk U/build\nRemoved U\n", after=["T/", "T/build/"])
case("an excluded file beside empty directories", ["T/keep.db", "T/e/"],
     ["--exclude", "keep.db", "--junk", "*.db", "T"], "Removed T/e\n",
     after=["T/", "T/keep.db"])
case("an empty .git keeps every directory above it", ["a/b/.git/", "a/c/"], ["a"],
     "Removed a/c\n", after=["a/", "a/b/", "a/b/.git/"])
case("--exclude-from takes one pattern a line, skipping comments and blank lines",
     ["T/a/", "T/b/", "T/c/", "T/#c/", "pats"], ["--exclude-from", "pats", "T"], None,
     after=["T/", "T/a/", "T/b/", "pats"], files={"pats": "#c\n\na\n/b\n"})
case("--exclude-from a file that can't be read is a mistake", ["T/"],
     ["--exclude-from", "missing", "T"], "", rc=2, only="posix",
     err="dustr: can't read the patterns in missing: No such file or directory\n"
         "Try 'dustr --help'.\n")
case("a mistake in a duration stops the run", ["T/"], ["T", "--min-age", "3x"], "",
     rc=2, only="posix",
     err="dustr: option --min-age takes a duration such as 90s, 30m, 2h or 7d, not 3x\n"
         "Try 'dustr --help'.\n")
# Patterns as git reads them: what the pattern table of the README says.
# Each tree removes at most one directory, or one chain, so that the lines
# come in one order whatever the file system lists first.
case("--exclude-from drops trailing spaces, unless the last is escaped",
     ["T/build/", "T/sp /", "T/sp/", "pats"], ["--exclude-from", "pats", "T"],
     "Removed T/sp\n", after=["T/", "T/build/", "T/sp /", "pats"],
     files={"pats": "build  \nsp\\ \n"})
case("--exclude-from skips a byte order mark, and takes CR LF line ends",
     ["T/bom/", "T/crlf/", "T/e/", "pats"], ["--exclude-from", "pats", "T"],
     "Removed T/e\n", after=["T/", "T/bom/", "T/crlf/", "pats"],
     files={"pats": b"\xef\xbb\xbfbom\r\ncrlf\r\n"})
case("a long line of a pattern file is one pattern", ["T/keep/", "pats"],
     ["--exclude-from", "pats", "T"], "Removed T/keep\nRemoved T\n", after=["pats"],
     files={"pats": "*" * 4095 + "keep/x\n"})
case("a Ctrl-Z in a pattern file is a byte like any other", ["T/keep/", "T/cache/", "pats"],
     ["--exclude-from", "pats", "T"], "", files={"pats": b"keep\n\x1a\ncache\n"})
case("!PATTERN takes back what an earlier pattern matched; \\! is a plain !",
     ["T/a.tmp/", "T/keep.tmp/", "U/!x/", "U/x/", "pats"],
     ["--exclude", "*.tmp", "--exclude", "!keep.tmp", "--exclude-from", "pats", "T", "U"],
     "Removed T/keep.tmp\nRemoved U/x\n", after=["T/", "T/a.tmp/", "U/", "U/!x/", "pats"],
     files={"pats": "\\!x\n"})
case("the last pattern that matches decides", ["T/a.tmp/", "T/keep.tmp/"],
     ["--exclude", "*.tmp", "--exclude", "!keep.tmp", "--exclude", "keep*", "T"], "")
case("a negation can't take back what is inside an excluded directory",
     ["T/a/keep/", "T/a/e/"], ["--exclude", "a/", "--exclude", "!a/keep", "T"], "")
case("a negation can't take back a default exclude", ["T/.git/refs/", "T/e/"],
     ["--exclude", "!.git", "T"], "Removed T/e\n", after=["T/", "T/.git/", "T/.git/refs/"])
case("malformed patterns match what git matches: a[b, a//b", ["T/a[b/", "U/a/b/"],
     ["--exclude", "a[b", "--exclude", "a//b", "T", "U"],
     "Removed T/a[b\nRemoved T\nRemoved U/a/b\nRemoved U/a\nRemoved U\n", after=[])
case("a set with a / in it anchors the pattern, and matches one name",
     ["T/a/", "T/b/", "T/x/a/", "U/[a/b]/"], ["--exclude", "[a/b]", "T", "U"],
     "Removed T/x/a\nRemoved T/x\nRemoved U/[a/b]\nRemoved U/[a\nRemoved U\n",
     after=["T/", "T/a/", "T/b/"])
# Bytes: "?" is one byte, and "é" is two.
case("? and [...] match one byte of a name's UTF-8",
     ["T/a\u00e9/", "T/ab/", "J/\u00e9.txt", "K/x.txt"],
     ["--exclude", "a?", "--junk", "?.txt", "T", "J", "K"],
     "Removed T/a\u00e9\nRemoved junk K/x.txt\nRemoved K\n",
     after=["J/", "J/\u00e9.txt", "T/", "T/ab/"])
case("/exclude ignores case in any script, Windows",
     ["T/\u0424\u043e\u0442\u043e/", "T/\u00c9t\u00e9/", "T/e/"],
     ["/exclude:\u0444\u043e\u0442\u043e", "/exclude:\u00e9T\u00c9", "T"], "",
     win_out="Removed T\\e\n",
     after=["T/", "T/\u00c9t\u00e9/", "T/\u0424\u043e\u0442\u043e/"], only="windows")
case("/exclude ignores case and holds for every path, Windows",
     ["T/Node_Modules/", "T/e/", "U/NODE_MODULES/"], ["T", "U", "/exclude:node_modules"],
     "", win_out="Removed T\\e\n", after=["T/", "T/Node_Modules/", "U/", "U/NODE_MODULES/"],
     only="windows")
case("a mistake in a duration stops the run, Windows", ["T/"], ["T", "/min-age:3x"], "",
     rc=2, only="windows",
     err="dustr: option /min-age takes a duration such as 90s, 30m, 2h or 7d, not 3x\n"
         "Try 'dustr /?'.\n")
VCS = ["R/.git/refs/heads/", "R/.hg/store/", "R/src/.svn/", "R/_darcs/", "R/.bzr/",
       "R/x/CVS/", "R/e/"]
case("version-control metadata is kept by default", VCS, ["R"], "Removed R/e\n",
     after=sorted(set(harness_entries(VCS)) - {"R/e/"}))
case("--no-default-excludes sweeps it too", VCS, ["--no-default-excludes", "-n", "R"],
     None)
case("/no-default-excludes sweeps it too, Windows", ["R/.git/refs/", "R/e/"],
     ["/no-default-excludes", "R"], "",
     win_out="Removed R\\.git\\refs\nRemoved R\\.git\nRemoved R\\e\nRemoved R\n",
     after=[], only="windows")

# Junk files, on request only: small regular files that go with their
# directory when nothing else is in it.
JUNK = ["--junk", "Thumbs.db", "--junk", "._*", "--junk", ".DS_Store"]
case("only junk: it goes with its directory, each file with a line of its own",
     ["T/j/Thumbs.db", "T/k/._x", "T/k/sub/.DS_Store"], JUNK + ["T"], None, after=[])
case("junk beside a real file: nothing goes", ["T/j/Thumbs.db", "T/j/real"],
     JUNK + ["T"], "")
case("without --junk a junk name is a file like any other", ["T/j/Thumbs.db"], ["T"], "")
case("a junk-named link, fifo or file over 1 MiB is content",
     ["T/l/Thumbs.db -> x", "T/p/Thumbs.db|", "T/b/Thumbs.db #1048577",
      "T/s/Thumbs.db #1048576"], JUNK + ["T"],
     "Removed junk T/s/Thumbs.db\nRemoved T/s\n",
     after=["T/", "T/b/", "T/b/Thumbs.db", "T/l/", "T/l/Thumbs.db -> x", "T/p/",
            "T/p/Thumbs.db|"], only="posix")
case("junk in list mode: nothing is unlinked", ["T/j/Thumbs.db"], JUNK + ["-l", "T"],
     "Found empty T/j\n")
case("junk in a preview: nothing is unlinked", ["T/j/Thumbs.db"], JUNK + ["-n", "T"],
     "Would remove junk T/j/Thumbs.db\nWould remove T/j\nWould remove T\n")
case("/junk ignores case, Windows", ["T/j/thumbs.DB"], ["/junk:Thumbs.db", "T"], "",
     win_out="Removed junk T\\j\\thumbs.DB\nRemoved T\\j\nRemoved T\n", after=[],
     only="windows")

# --- links, fifos and other non-directories (POSIX) ------------------------

case("a link to a directory inside the tree is an entry, not followed",
     ["T/e/", "T/ln -> e"], ["T"], "Removed T/e\n",
     after=["T/", "T/ln -> e"], only="posix")
case("a link to an outside tree is never followed",
     ["T/out -> ../O", "O/sub/"], ["T", "-l", "T"], "", only="posix")
case("a dangling link keeps its directory", ["T/dang -> nowhere", "T/e/"],
     ["-l", "T"], "Found empty T/e\n", only="posix")
case("a link cycle is not followed", ["C/loop -> .", "C/up -> ..", "C/e/"],
     ["C"], "Removed C/e\n", after=["C/", "C/loop -> .", "C/up -> .."],
     only="posix")
case("a link named on the command line is followed into, not removed",
     ["ln -> D", "D/e/"], ["ln"],
     "Removed ln/e\nCan't remove [%d] ln\n" % E["ENOTDIR"], rc=1,
     after=["D/", "ln -> D"], win_out="Removed ln\\e\nCan't remove [267] ln\n")
case("a link named on the command line, list mode", ["ln -> D", "D/"],
     ["-l", "ln"], "Found empty ln\n")
case("a fifo keeps its directory", ["P/fifo|", "P/e/"], ["P", "P/fifo"],
     "Removed P/e\nCan't remove [%d] P/fifo\n" % E["ENOTDIR"], rc=1,
     after=["P/", "P/fifo|"], only="posix")

# --- other file systems mounted in the tree (POSIX, as root) ---------------

# A mount point below a path is an entry like a link: the output is what a
# link in its place gives, and nothing on the mounted file system is touched.
for mode, out in ((["T"], "Scaning T\nScaning T/e\nRemoved T/e\n"),
                  (["-l", "T"], "Scaning T\nScaning T/e\nFound empty T/e\n")):
    case("a bind mount in the tree is not entered: " + " ".join(mode),
         ["T/e/", "T/m/", "O/sub/"], ["-v"] + mode, out,
         after=["O/", "O/sub/", "T/", "T/m/"] + ([] if mode == ["T"] else ["T/e/"]),
         only="posix", user="mount", mounts=[("T/m", "O")])
# List mode only: should the guard ever fail, nothing outside is removed.
case("a bind mount of the root in the tree is not entered",
     ["T/e/", "T/root/"], ["-l", "T"], "Found empty T/e\n",
     only="posix", user="mount", mounts=[("T/root", "/")])
case("an empty tmpfs in the tree is left alone", ["T/e/", "T/tmp/"], ["T"],
     "Removed T/e\n", after=["T/", "T/tmp/"], only="posix", user="mount",
     mounts=[("T/tmp", "tmpfs")])
# sub and keep come in the order the mounted file system lists them: the
# model reads that order through the mount point.
case("a mount point named as the path is swept within its file system",
     ["T/m/", "O/sub/", "O/keep/f"], ["-v", "T/m"], None,
     after=["O/", "O/keep/", "O/keep/f", "T/", "T/m/"],
     only="posix", user="mount", mounts=[("T/m", "O")])
case("an empty mount point named as the path can't be removed",
     ["T/m/", "O/sub/"], ["T/m"],
     "Removed T/m/sub\nCan't remove [%d] T/m\n" % E["EBUSY"], rc=1,
     after=["O/", "T/", "T/m/"], only="posix", user="mount",
     mounts=[("T/m", "O")])

# Wine shows a Unix link as a reparse point, as Windows shows a junction.
case("a reparse point is an entry, never descended into",
     ["T/e/", "T/ln -> e", "T/out -> ../O", "O/sub/"], ["/v", "T"],
     "Scaning T\nScaning T\\e\nRemoved T\\e\n",
     after=["O/", "O/sub/", "T/", "T/ln -> e", "T/out -> ../O"], only="windows")

# --- names ----------------------------------------------------------------

case("names with a space, a newline, a leading dash, bytes not UTF-8",
     ["T/with space/", "T/new\nline/", "T/-dash/", "T/\udcff\udcfe/", "T/f"],
     ["-l", "T"], None, only="posix")
case("such names are removed and printed as they are",
     ["T/with space/", "T/new\nline/a/", "T/-dash/", "T/\udcff\udcfe/"],
     ["-v", "T"], None, after=[], only="posix")

# Names outside ASCII, each a path of its own so that listing order can't
# matter; the Windows program reads and prints them in UTF-8 as well.
NAMES = ["\u00fc", "\u03a9", "\u65e5\u672c", "\U0001F600"]
case("names outside ASCII are removed and printed as they are",
     [NAMES[0] + "/a/", NAMES[1] + "/", NAMES[2] + "/" + NAMES[3] + "/",
      NAMES[3] + "/", "F/" + NAMES[2] + NAMES[3] + ".txt", "F/" + NAMES[0] + "/"],
     ["-v"] + NAMES + ["F"],
     "".join("Scaning %s\n" % p for p in (NAMES[0], NAMES[0] + "/a")) +
     "Removed %s/a\nRemoved %s\n" % (NAMES[0], NAMES[0]) +
     "Scaning %s\nRemoved %s\n" % (NAMES[1], NAMES[1]) +
     "Scaning %s\nScaning %s/%s\nRemoved %s/%s\nRemoved %s\n"
     % ((NAMES[2],) + (NAMES[2], NAMES[3]) * 2 + (NAMES[2],)) +
     "Scaning %s\nRemoved %s\n" % (NAMES[3], NAMES[3]) +
     "Scaning F\nScaning F/%s\nRemoved F/%s\n" % (NAMES[0], NAMES[0]),
     after=["F/", "F/" + NAMES[2] + NAMES[3] + ".txt"])
case("names outside ASCII in list mode",
     [NAMES[2] + "/" + NAMES[3] + "/", "F/" + NAMES[1] + NAMES[0]],
     ["-l", NAMES[2], "F"],
     "Found empty %s/%s\n" % (NAMES[2], NAMES[3]))

# --- the system drive's root (Windows) -------------------------------------

# List mode only: if the guard failed, nothing would be removed.
case("the system drive's root is never swept, however it is named", [],
     ["/l", "C:\\", "C:\\.", "C:\\..", "\\\\?\\C:\\", "/d"],
     "Ignored root directory C:\\\nIgnored root directory C:\\.\n"
     "Ignored root directory C:\\..\nIgnored root directory \\\\?\\C:\\\n"
     "MAXLEVEL=0 MAXPATH=0 ERROR=0\n" + SUMMARY_LIMITS, rc=1, only="windows")

# --- permissions (run as an unprivileged user) -----------------------------

case("an unreadable directory is not reported empty",
     ["R/locked/x/", "R/locked/ 000"], ["-l", "R"],
     "Can't scan [%d] R/locked\n" % E["EACCES"], rc=1, only="posix",
     user=NOBODY)
case("an unreadable directory that holds something is refused",
     ["R/locked/x/", "R/locked/ 000"], ["R"],
     "Can't remove [%d] R/locked\n" % E["ENOTEMPTY"], rc=1, only="posix",
     user=NOBODY)
case("an unreadable empty directory is removed",
     ["R/locked/ 000"], ["R"], "Removed R/locked\nRemoved R\n", after=[],
     only="posix", user=NOBODY)
case("a preview can't predict an unreadable directory",
     ["R/locked/ 000"], ["-n", "R"],
     "Can't scan [%d] R/locked\n" % E["EACCES"], rc=1, only="posix",
     user=NOBODY)
case("a directory whose parent can't be written is refused",
     ["R/e/", "R/ 555"], ["R"],
     "Can't remove [%d] R/e\n" % E["EACCES"], rc=1, only="posix",
     user=NOBODY)

# A preview tells the refusals it can know without removing, with the lines
# and the exit status of the removal.
for preview in ([], ["-n"]):
    mode = "a preview" if preview else "the removal"
    word = "Would remove" if preview else "Removed"
    case(mode + ": a parent that may not be written", ["R/e/", "R/ 555"],
         preview + ["R"], "Can't remove [%d] R/e\n" % E["EACCES"], rc=1,
         only="posix", user=NOBODY)
    case(mode + ": a named directory whose parent may not be written",
         ["W/R/e/", "W/ 555"], preview + ["W/R"],
         "%s W/R/e\nCan't remove [%d] W/R\n" % (word, E["EACCES"]), rc=1,
         after=SAME if preview else ["W/", "W/R/"], only="posix", user=NOBODY)
    # What is known of one directory holds for no other: the next path's
    # parent is asked again, although the descriptor number is the same.
    case(mode + ": a refusal of one path's parent, then a path that goes",
         ["W/A/", "W/ 555", "B/x/"], preview + ["W/A", "B"],
         "Can't remove [%d] W/A\n%s B/x\n%s B\n" % (E["EACCES"], word, word),
         rc=1, after=SAME if preview else ["W/", "W/A/"], only="posix", user=NOBODY)
    case(mode + ": a parent that may not be searched", ["R/e/", "R/ 666"],
         preview + ["-k", "R"], "Can't remove [%d] R/e\n" % E["EACCES"], rc=1,
         only="posix", user=NOBODY)
    # The run goes on past the refusal, with the next path: two siblings
    # would come in the order the file system lists them.
    for flag in ("+i", "+a"):
        case(mode + ": an immutable or append-only parent (%s)" % flag,
             ["T/I/e/", "U/f/"], preview + ["T", "U"],
             "Can't remove [%d] T/I/e\n%s U/f\n%s U\n" % (errno.EPERM, word, word),
             rc=1, after=SAME if preview else ["T/", "T/I/", "T/I/e/"], only="posix",
             attrs=[("T/I", flag)])
    case(mode + ": a read-only file system", ["T/m/", "O/a/"],
         preview + ["-k", "T/m"], "Can't remove [%d] T/m/a\n" % errno.EROFS,
         rc=1, after=["O/", "O/a/", "T/", "T/m/"], only="posix", user="mount",
         mounts=[("T/m", "ro:O")])
    case(mode + ": a mount point named as the path", ["T/m/", "O/"],
         preview + ["T/m"], "Can't remove [%d] T/m\n" % E["EBUSY"], rc=1,
         after=["O/", "T/", "T/m/"], only="posix", user="mount",
         mounts=[("T/m", "O")])


def expected_output(c, root, windows=False):
    """Where a case gives no output text, the lines follow from the tree in
    the order the file system lists it (under Wine, sorted by name), as the
    model predicts them."""
    if c["out"] is not None:
        return c["out"]
    if windows:
        args = [("-" + a[1:]) if a.startswith("/") else a.replace("\\", "/")
                for a in windows_args(c["args"])]
        return model.predict(root, args, windows=True)[0]
    return model.predict(root, c["args"])[0]


def translate(text, windows):
    return text.replace("/", "\\") if windows else text


VALUED = ("--exclude", "--exclude-from", "--junk", "--min-age")


def windows_args(args):
    """The Windows program's form: "-x" is "/x", "--word VALUE" and
    "--word=VALUE" are "/word:VALUE"; "/" in paths is "\\"."""
    translated, at = [], 0
    while at < len(args):
        arg = args[at]
        at += 1
        if arg in VALUED:
            translated.append("/%s:%s" % (arg[2:], args[at]))
            at += 1
        elif arg.startswith("--"):
            translated.append("/" + arg[2:].replace("=", ":", 1))
        elif arg.startswith("-"):
            translated.append("/" + arg[1:])
        else:
            translated.append(arg.replace("/", "\\"))
    return translated


def mount(root, point, what):
    """Mounts what on root/point; False where mounting is not allowed."""
    target = os.path.join(root, point)
    if what == "tmpfs":
        command = ["mount", "-t", "tmpfs", "dustr-test", target]
    else:
        source = os.path.join(root, what.split(":", 1)[-1])
        command = ["mount", "--bind", source, target]
    if subprocess.run(command, stderr=subprocess.DEVNULL).returncode != 0:
        return False
    if what.startswith("ro:"):
        command = ["mount", "-o", "remount,bind,ro", target]
        return subprocess.run(command, stderr=subprocess.DEVNULL).returncode == 0
    return True


def chattr(root, attrs, undo=False):
    """Sets (or takes back) inode flags; False where that isn't possible."""
    for path, flag in attrs:
        flag = flag.replace("+", "-") if undo else flag
        if subprocess.run(["chattr", flag, os.path.join(root, path)],
                          stderr=subprocess.DEVNULL).returncode != 0:
            return False
    return True


def run_case(c, tool):
    # Not even the tree: as another user, a tree with locked directories
    # can't be looked at.
    if (c["user"] is not None or c["attrs"]) and os.geteuid() != 0:
        return "skip"
    with Fixture() as root:
        build_tree(root, c["tree"])
        for path, text in c["files"].items():
            with open(os.path.join(root, path), "wb") as f:
                f.write(text if isinstance(text, bytes) else text.encode())
        before = snapshot(root)
        if c["attrs"]:
            try:
                if not chattr(root, c["attrs"]):
                    return "skip"
                return check_case(c, tool, root, before)
            finally:
                chattr(root, c["attrs"], undo=True)
        if c["user"] == "mount":
            mounted = []
            try:
                for point, what in c["mounts"]:
                    if not mount(root, point, what):
                        return "skip"
                    mounted.append(point)
                return check_case(c, tool, root, before)
            finally:  # if the check did not get as far as unmounting
                for point in reversed(mounted):
                    subprocess.run(["umount", "-l", os.path.join(root, point)],
                                   stderr=subprocess.DEVNULL)
        return check_case(c, tool, root, before)


def check_case(c, tool, root, before):
    windows = tool.windows
    user = c["user"] if c["user"] != "mount" else None
    if user is not None:
        chown_tree(root, user)
    if windows:
        args = c["args"] if c["only"] == "windows" else windows_args(c["args"])
        if c["win_out"] is not None:
            out = c["win_out"]
        elif c["only"] == "windows":
            out = c["out"]
        else:
            out = translate(expected_output(c, root, True), True)
        rc = c["win_rc"] if c["win_rc"] is not None else c["rc"]
    else:
        args = c["args"]
        out = expected_output(c, root)
        rc = c["rc"]
    got, got_rc = tool.run(args, root, user=user, stdout=c["stdout"])
    for point, _ in c["mounts"]:
        subprocess.run(["umount", os.path.join(root, point)])
    after = snapshot(root)
    want_after = before if c["after"] is SAME else sorted(c["after"])
    problems = []
    # Output sent elsewhere (c["stdout"]) can't be read back.
    if c["stdout"] is None and got != os.fsencode(out):
        problems.append("output:\n  want %r\n  got  %r" % (os.fsencode(out), got))
    if c["stdout"] is None and tool.last_stderr != os.fsencode(c["err"]):
        problems.append("standard error:\n  want %r\n  got  %r"
                        % (os.fsencode(c["err"]), tool.last_stderr))
    if got_rc != rc:
        problems.append("exit status: want %d, got %d" % (rc, got_rc))
    if after != want_after:
        problems.append("tree left:\n  want %r\n  got  %r" % (want_after, after))
    return problems


def main():
    tool = Tool(sys.argv[1])
    pattern = sys.argv[2] if len(sys.argv) > 2 else ""
    platform = "windows" if tool.windows else "posix"
    passed = failed = skipped = 0
    try:
        for c in CASES:
            if pattern not in c["name"]:
                continue
            if c["only"] not in (None, platform):
                continue
            result = again_on_wine_fault(lambda: run_case(c, tool))
            if result == "skip":
                skipped += 1
                print("SKIP  %s (needs root%s)" % (c["name"], " and mounting"
                      if c["user"] == "mount" else " to switch users"))
            elif result:
                failed += 1
                print("FAIL  %s  %.200r" % (c["name"], c["args"]))
                for p in result:
                    print("  " + p)
            else:
                passed += 1
                print("ok    %s" % c["name"])
    finally:
        tool.close()
    report(passed, failed, skipped)


if __name__ == "__main__":
    main()
