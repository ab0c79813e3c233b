"""The outputs a script can trust, on trees of odd names: --json (every line
one object, the exact bytes of every path, the same events as the text),
-0 (the paths of the result, each ended by NUL, as xargs -0 takes them,
the rest as text on standard error), JSON lines kept whole by an interrupt,
and the text on a terminal, where a name can't move the cursor or start
an escape sequence.

    python3 formats.py path/to/dustr

Each odd name stands alone below a path of its own, so that no outcome
depends on the order in which a file system lists names.
"""

import os
import signal
import subprocess
import sys
import time

import events
from harness import (Fixture, Tool, build_tree, flat_tree, memory_backed, report, run_checks,
                    snapshot)
from progress import on_terminal

ODD = ["new\nline", "tab\there", "esc\x1b[31mred", "\udcff", "half\udcc3",
       "-dash", "with space", "quote\"back\\slash", "\u65e5\u672c"]
TOPS = ["t%d" % i for i in range(len(ODD))]
TREE = ["%s/%s/e/" % (top, name) for top, name in zip(TOPS, ODD)] + ["keep/f"]


def odd_runs(tool, args):
    """Runs args (with the tops) on fresh copies of the tree: the text, the
    JSON and the -0 forms. Returns their (stdout, stderr, status, tree)."""
    runs = {}
    for form, extra in (("text", []), ("json", ["--json"]), ("null", ["-0"])):
        with Fixture() as root:
            build_tree(root, TREE)
            out, rc = tool.run(extra + args + TOPS, root)
            runs[form] = (out, tool.last_stderr, rc, snapshot(root))
    return runs


def json_and_null_say_what_the_text_says(tool):
    problems = []
    for args in (["-v"], ["-d"], ["-l"], ["-n"], ["-d", "-l"]):
        runs = odd_runs(tool, args)
        text, _, text_rc, text_tree = runs["text"]
        json_out, json_err, json_rc, json_tree = runs["json"]
        problems += ["%s: %s" % (args, p) for p in
                     events.check_against_text(json_out, text, "-d" in args)]
        if json_err or json_rc != text_rc or json_tree != text_tree:
            problems.append("%s --json: stderr %r, status %d, tree %r"
                            % (args, json_err, json_rc, json_tree))
        for event in events.objects(json_out):
            if "path" in event:
                exact = events.path_bytes(event)
                if "path_base64" in event:
                    if exact.decode("utf-8", "replace") != event["path"]:
                        problems.append("path and path_base64 differ: %r" % event)
                else:
                    try:
                        exact.decode("utf-8")
                    except UnicodeDecodeError:
                        problems.append("bytes not UTF-8 without path_base64: %r"
                                        % event)
        # The JSON run's events tell the exact paths: text lines can't,
        # as a name may hold a line feed.
        null_out, null_err, null_rc, null_tree = runs["null"]
        found = events.objects(json_out)
        if "-d" not in args:
            found = found[:-1]
        result = ("removed", "found_empty", "would_remove")
        want_paths = b"".join(events.path_bytes(e) + b"\0" for e in found
                              if e["event"] in result)
        want_err = b"".join(events.as_text(e) for e in found
                            if e["event"] not in result)
        if (null_out, null_err, null_rc, null_tree) != (want_paths, want_err, text_rc,
                                                         text_tree):
            problems.append("%s -0:\n  out %r\n  want %r\n  err %r\n  want %r"
                            % (args, null_out, want_paths, null_err, want_err))
    return problems


def xargs_gets_the_exact_paths(tool):
    """dustr -l -0 | xargs -0 rmdir removes exactly the empty directories."""
    with Fixture() as root:
        build_tree(root, TREE)
        pipeline = subprocess.run(
            "%s -l -0 %s | xargs -0 rmdir --" % (tool.path, " ".join(TOPS)),
            shell=True, cwd=root, capture_output=True)
        want = sorted(set(build_list(TREE)) - {"%s/%s/e/" % (t, n)
                                                for t, n in zip(TOPS, ODD)})
        got = snapshot(root)
        if pipeline.returncode != 0 or got != want:
            return ["xargs -0 rmdir: status %d, %r\n  tree %r\n  want %r"
                    % (pipeline.returncode, pipeline.stderr, got, want)]
    return []


def build_list(entries):
    """Every entry of a tree in the harness notation, parents included."""
    found = set()
    for entry in entries:
        parts = entry.rstrip("/").split("/")
        for i in range(1, len(parts)):
            found.add("/".join(parts[:i]) + "/")
        found.add(entry)
    return found


def interrupted_json_stays_whole(tool):
    """SIGINT while --json removes a large flat tree: every line is a whole
    object, one removed event per directory gone, and no summary."""
    count = 100000
    with Fixture(memory_backed()) as root:
        top = flat_tree(root, count)
        log = os.path.join(root, "log")
        with open(log, "wb") as out:
            child = subprocess.Popen([tool.path, "--json", "T"], cwd=root, stdout=out)
            while os.path.getsize(log) == 0 and child.poll() is None:
                time.sleep(0.005)
            child.send_signal(signal.SIGINT)
            rc = child.wait(timeout=10)
        with open(log, "rb") as f:
            output = f.read()
        try:
            found = events.objects(output)
        except ValueError as e:
            return ["not whole JSON lines: %s" % e]
        removed = [e for e in found if e["event"] == "removed"]
        gone = count - len(os.listdir(top))
        problems = []
        if rc != -signal.SIGINT:
            problems.append("exit status %d" % rc)
        if len(removed) != len(found) or gone != len(removed) or gone == count:
            problems.append("%d objects, %d removed, %d directories gone"
                            % (len(found), len(removed), gone))
    return problems


def text_on_a_terminal_shows_no_control_characters(tool):
    """Standard output on a terminal: each odd name shows its control
    characters and its bytes that are not UTF-8 as "?"."""
    shown = ["new?line", "tab?here", "esc?[31mred", "?", "half?", "-dash",
             "with space", "quote\"back\\slash", "\u65e5\u672c"]
    want = "".join("Scaning %s\nScaning %s/%s\nScaning %s/%s/e\nRemoved %s/%s/e\n"
                   "Removed %s/%s\nRemoved %s\n" % (t, t, s, t, s, t, s, t, s, t)
                   for t, s in zip(TOPS, shown)).replace("\n", "\r\n").encode()
    with Fixture() as root:
        build_tree(root, TREE)
        received, rc = on_terminal([tool.path, "-v"] + TOPS, root, onlcr=True)
    if received != want or rc != 0:
        return ["on a terminal (%d):\n  got  %r\n  want %r" % (rc, received, want)]
    return []


def main():
    tool = Tool(sys.argv[1])
    report(*run_checks((test.__name__, lambda test=test: test(tool))
                       for test in (json_and_null_say_what_the_text_says,
                                    xargs_gets_the_exact_paths,
                                    interrupted_json_stays_whole,
                                    text_on_a_terminal_shows_no_control_characters)))


if __name__ == "__main__":
    main()
