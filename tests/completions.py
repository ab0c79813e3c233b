"""The shell completions: bash's (always; it needs only bash) and fish's
(where fish is installed) offer every option of dustr's help and
directories for the paths; zsh's at least parses.

    python3 completions.py path/to/dustr path/to/completions
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from harness import report, run_checks  # noqa: E402


def help_options(tool):
    """Every option form the help names: -l, --list, ... A value may be
    optional, and have an optional part: --undo[=N[-M]]."""
    text = subprocess.run([tool, "--help"], capture_output=True, text=True).stdout
    forms = set()
    for line in text.splitlines():
        match = re.match(r"\s+((?:-[-\w?]*(?:\[?=[A-Z]+(?:\[-[A-Z]+\])?\]?)?(?:, )?)+)\s{2,}",
                         line)
        if match:
            forms.update(re.split(r"\[?=", f)[0] for f in match.group(1).split(", ") if f)
    return forms


def bash_complete(script, words, cwd):
    """What bash's completion for dustr offers for the command line `words`
    (the last one being completed)."""
    program = """
source "$1"; shift
function=$(complete -p dustr | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
"$function" dustr "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\\n' "${COMPREPLY[@]}"
"""
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", program, "bash",
                           script] + words, cwd=cwd, capture_output=True, text=True)
    return sorted(line for line in done.stdout.splitlines() if line)


def bash_offers_every_option_and_directories(tool, completions):
    script = os.path.join(completions, "dustr.bash")
    problems = []
    with tempfile.TemporaryDirectory() as cwd:
        for name in ("a b", "c", "-dash"):
            os.mkdir(os.path.join(cwd, name))
        open(os.path.join(cwd, "f"), "w").close()
        options = help_options(tool)
        cases = ((["dustr", "--d"], ["--dry-run"]),
                 (["dustr", "-"], sorted(options - {"-?"})),  # -h says it
                 (["dustr", "-n", ""], ["-dash", "a b", "c"]),
                 (["dustr", "--", "-"], ["-dash"]),
                 (["dustr", "--js"], ["--json"]),
                 (["dustr", "--exclude-from", "f"], ["f"]),
                 (["dustr", "--junk", ""], []),
                 (["dustr", "--mi"], ["--min-age"]),
                 (["dustr", "--rest"], ["--restore", "--restore-log"]),
                 (["dustr", "--un"], ["--undo"]),
                 (["dustr", "--h"], ["--help", "--history"]),
                 (["dustr", "--no"], ["--no-default-excludes", "--no-undo"]),
                 (["dustr", "--restore-log", "f"], ["f"]),
                 (["dustr", "--restore", "f"], ["f"]))
        for words, want in cases:
            # "--exclude=" is offered with its "=", to go on with the value.
            got = sorted(w.rstrip("=") for w in bash_complete(script, words, cwd))
            if got != want:
                problems.append("%r: offered %r, want %r" % (words, got, want))
    if len(options) < 20:
        problems.append("the help names only %r" % sorted(options))
    return problems


def fish_offers_every_option(tool, completions):
    if shutil.which("fish") is None:
        print("  (fish is not installed: not run)")
        return []
    script = os.path.join(completions, "dustr.fish")
    problems = []
    for line, want in (("dustr --d", {"--dry-run"}),
                       ("dustr -", help_options(tool) - {"-?", "--"})):
        done = subprocess.run(["fish", "--no-config", "-c",
                               "source $argv[1]; complete -C $argv[2]", script, line],
                              capture_output=True, text=True)
        got = {row.split("\t")[0] for row in done.stdout.splitlines()}
        if got != want:
            problems.append("%r: offered %r, want %r" % (line, sorted(got), sorted(want)))
    return problems


def zsh_parses(tool, completions):
    if shutil.which("zsh") is None:
        print("  (zsh is not installed: not run)")
        return []
    done = subprocess.run(["zsh", "-n", os.path.join(completions, "_dustr")],
                          capture_output=True, text=True)
    return [done.stderr] if done.returncode else []


def main():
    tool, completions = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    report(*run_checks((check.__name__, lambda check=check: check(tool, completions))
                       for check in (bash_offers_every_option_and_directories,
                                     fish_offers_every_option, zsh_parses)))


if __name__ == "__main__":
    main()
