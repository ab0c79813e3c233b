"""Reading dustr's JSON Lines output back: every object parses, and each
object but the summary stands for the text line the same run prints
without --json, so the two can be compared line for line."""

import base64
import json

LIMITS = b"defned MAXPATH=260 MAXDIR=256 MAXFILE=256\n"


def objects(output):
    """The JSON objects of an output, one a line; raises ValueError for a
    line that is not one whole object."""
    if output and not output.endswith(b"\n"):
        raise ValueError("the last line is cut: %r" % output[-80:])
    found = []
    for line in output.split(b"\n")[:-1]:
        value = json.loads(line.decode("utf-8"))
        if not isinstance(value, dict) or "event" not in value:
            raise ValueError("not an event: %r" % line)
        found.append(value)
    return found


def path_bytes(event):
    """The exact bytes of an event's path."""
    if "path_base64" in event:
        return base64.b64decode(event["path_base64"])
    return event["path"].encode("utf-8")


def as_text(event):
    """The text line an event stands for (the summary: its two lines)."""
    kind = event["event"]
    path = path_bytes(event) if "path" in event else b""
    if kind == "scanning":
        if "level" in event:
            return b"Scaning level:%d lengs:%d path:%s\n" % (event["level"], len(path), path)
        return b"Scaning %s\n" % path
    if kind == "return":
        return b"Return from %d\n" % event["level"]
    simple = {"removed": b"Removed %s\n", "found_empty": b"Found empty %s\n",
              "would_remove": b"Would remove %s\n",
              "removed_junk": b"Removed junk %s\n",
              "would_remove_junk": b"Would remove junk %s\n",
              "moved": b"Can't return to %s: moved during the sweep\n"}
    if kind in simple:
        return simple[kind] % path
    if kind == "cant_remove":
        return b"Can't remove [%d] %s\n" % (event["error"], path)
    if kind == "cant_scan":
        return b"Can't scan [%d] %s\n" % (event["error"], path)
    if kind == "out_of_memory":
        return b"Not enough memory to allocate FindFile buffer\n"
    if kind == "ignored":
        if event["why"] == "empty_path":
            return b"Ignored empty path\n"
        return b"Ignored root directory %s\n" % path
    if kind in ("excluded", "too_young", "gone"):  # no line of their own
        return b""
    if kind == "summary":
        return b"MAXLEVEL=%d MAXPATH=%d ERROR=%d\n" % (
            event["max_level"], event["max_path"], event["errors"]) + LIMITS
    raise ValueError("unknown event %r" % kind)


def check_against_text(output, text, summary_in_text):
    """Problems found comparing a --json run's output with the text the same
    run prints: the same events in the same order, and a summary last."""
    try:
        found = objects(output)
    except ValueError as e:
        return ["not JSON Lines: %s" % e]
    if not found or found[-1]["event"] != "summary":
        return ["the last object is not the summary: %r" % found[-1:]]
    if [e for e in found[:-1] if e["event"] == "summary"]:
        return ["a summary before the end"]
    events = found if summary_in_text else found[:-1]
    got = b"".join(as_text(e) for e in events)
    if got != text:
        return ["the JSON events are not the text's lines:\n  json %r\n  text %r"
                % (got, text)]
    return []
