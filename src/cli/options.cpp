// What the options that take a value do, the same on every platform.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/path_rules.h"
#include "cli/options.h"

namespace {

// The largest --jobs value takeValue accepts: 256 passes, 257 is a mistake.
constexpr long kMostJobs = 256;

// The format receives `length`, `option` and `value` in that order; `tryHelp` follows as the
// second line. Returning mistake lets each caller return this result directly.
Reading complain(const char* format, int length, const char* option, const char* value,
                 const char* tryHelp) {
  std::fprintf(stderr, format, length, option, value);
  std::fputs(tryHelp, stderr);
  return Reading::mistake;
}

// Where "\" separates names, one in a pattern before a name's character
// (or at its end) is meant as a separator; but in a pattern it escapes
// what follows, as in git's, and the pattern would not match what was
// meant.
bool misusesBackslash(const char* pattern, std::size_t length) {
  // Where backslash is not a separator, backslashes in a pattern are only escapes and nothing is
  // misused.
  if (!isSeparator('\\')) return false;
  for (std::size_t at = 0; at < length; at++) {
    if (pattern[at] != '\\') continue;
    // The increment also steps past the escaped character, and a trailing backslash counts as
    // misuse: "logs\" returns true here.
    if (++at == length) return true;
    unsigned char next = static_cast<unsigned char>(pattern[at]);
    // "a\b" and "\\" return true, but "\*" does not. The `next &&` test is needed because strchr
    // finds the terminating NUL, which would otherwise count as listed.
    if (std::isalnum(next) || next >= 0x80 || (next && std::strchr("._$\\", next))) return true;
  }
  return false;
}

// The whole number `length` characters of `text` write, digits and nothing
// else (no sign, no space); -1 for anything else, or a number too large.
long wholeNumber(const char* text, std::size_t length) {
  if (length == 0) return -1;
  long number = 0;
  for (std::size_t i = 0; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    int digit = text[i] - '0';
    // This checks before multiplying that number*10+digit stays within LONG_MAX, so a number too
    // long for a long gives -1 instead of wrapping.
    if (number > (LONG_MAX - digit) / 10) return -1;
    number = number * 10 + digit;
  }
  return number;
}

// --undo's value: a run's number N, or runs N-M, from the N-th last to
// the M-th last. Without a value, the last run.
Reading takeRuns(Settings& settings, const char* option, int optionLength, const char* value,
                 const char* tryHelp) {
  // These starting values are the case with no value: first 1 and last 0, the last run alone.
  long first = 1, last = 0;
  // "2-5" gives first 2 and last 5. "5-2", "-3" and "2-" are all refused, because an empty or
  // non-digit side reads as -1, which is below 1 or below first.
  if (const char* dash = value ? std::strchr(value, '-') : nullptr) {
    first = wholeNumber(value, static_cast<std::size_t>(dash - value));
    last = wholeNumber(dash + 1, std::strlen(dash + 1));
    if (first < 1 || last < first) {
      return complain(text::kBadRunRange, optionLength, option, value, tryHelp);
    }
  } else if (value) {
    first = wholeNumber(value, std::strlen(value));
    if (first < 1) return complain(text::kBadRunNumber, optionLength, option, value, tryHelp);
  }
  settings.undoRun = first;
  settings.undoLast = last;
  return Reading::ok;
}

Reading takePattern(Patterns& patterns, bool junk, const char* option, int optionLength,
                    const char* value, const char* tryHelp) {
  // Only junk patterns are refused for holding a '/'; exclusions may hold one.
  if (junk && std::strchr(value, '/')) {
    return complain(text::kJunkWithPath, optionLength, option, value, tryHelp);
  }
  if (misusesBackslash(value, std::strlen(value))) {
    return complain(text::kBackslashInPattern, optionLength, option, value, tryHelp);
  }
  // A memory failure is passed up without a message; a pattern that names nothing falls through to
  // the empty-pattern complaint.
  switch (patterns.add(value)) {
    case Patterns::Added::ok: return Reading::ok;
    case Patterns::Added::noMemory: return Reading::noMemory;
    case Patterns::Added::namesNothing: break;
  }
  return complain(text::kEmptyPattern, optionLength, option, value, tryHelp);
}

Reading takePatternFile(Patterns& patterns, const char* path, const char* tryHelp) {
  // addFile checks each line with misusesBackslash. It reports an errno, or a line number, or
  // neither when the file was taken whole. ENOMEM is passed up silently as noMemory.
  Patterns::FileError read = patterns.addFile(path, misusesBackslash);
  if (read.error == ENOMEM) return Reading::noMemory;
  if (read.error) {
    std::fprintf(stderr, text::kCantReadPatterns, path, std::strerror(read.error));
  } else if (read.line) {
    std::fprintf(stderr, text::kBackslashInPatternLine, path, read.line);
  } else {
    return Reading::ok;
  }
  std::fputs(tryHelp, stderr);
  return Reading::mistake;
}

}  // namespace

Reading takeValue(Settings& settings, Valued what, const char* option, int optionLength,
                  const char* value, const char* tryHelp) {
  switch (what) {
    case Valued::exclude:
      return takePattern(settings.exclusions, false, option, optionLength, value, tryHelp);
    case Valued::junk:
      return takePattern(settings.junk, true, option, optionLength, value, tryHelp);
    case Valued::excludeFrom:
      return takePatternFile(settings.exclusions, value, tryHelp);
    case Valued::minAge:
      if (!parseDuration(value, settings.minAge)) {
        return complain(text::kBadDuration, optionLength, option, value, tryHelp);
      }
      return Reading::ok;
    case Valued::jobs: {
      long jobs = wholeNumber(value, std::strlen(value));
      // "0" is refused too. A jobs value of 0, meaning measured, is reached only by leaving the
      // option out.
      if (jobs < 1 || jobs > kMostJobs) {
        return complain(text::kBadJobs, optionLength, option, value, tryHelp);
      }
      settings.jobs = static_cast<int>(jobs);
      return Reading::ok;
    }
    case Valued::restoreLog:
    case Valued::restore:
    case Valued::output:
      // An empty value is refused. Otherwise the chosen field keeps the pointer itself, not a
      // copy, so the string must outlive the settings.
      if (value[0] == '\0') {
        return complain(text::kOptionNeedsValue, optionLength, option, value, tryHelp);
      }
      (what == Valued::restore      ? settings.restoreFrom
       : what == Valued::restoreLog ? settings.restoreLog
                                    : settings.output) = value;
      return Reading::ok;
    case Valued::undo:
      return takeRuns(settings, option, optionLength, value, tryHelp);
  }
  return Reading::ok;
}

Reading checkRunKind(const CommandLine& command, const OptionNames& names,
                     const char* tryHelp) {
  const Settings& settings = command.settings;
  // Collects in a fixed order (restore, undo, history) those of the three options that were given.
  // The first two found are the pair reported when more than one was given.
  const char* own[3] = {};  // the runs of their own asked for
  int kinds = 0;
  if (settings.restoreFrom) own[kinds++] = names.restore;
  if (settings.undoRun) own[kinds++] = names.undo;
  if (settings.history) own[kinds++] = names.history;
  const char* first = own[0];
  const char* other = kinds > 1 ? own[1] : nullptr;
  // --no-undo with --restore-log is refused even when no run of its own was asked for, and this
  // pair is what the message names.
  if (settings.noUndo && settings.restoreLog) {
    first = names.noUndo;
    other = names.restoreLog;
  } else if (kinds == 0) {
    return Reading::ok;
  } else if (!other) {
    // With one run of its own, `other` becomes the first option that can't go with it: a restore
    // log, then listing. For the history alone, json or null format also conflicts; for restore or
    // undo, the format is not checked here.
    other = settings.restoreLog              ? names.restoreLog
            : command.switches.listOnly      ? names.list
            : !settings.history              ? nullptr
            : settings.format == Format::json ? names.json
            : settings.format == Format::null ? names.null
                                              : nullptr;
  }
  const char* path = nullptr;
  // Only a sweep step's path counts, and the first one is named; usage and version steps don't.
  for (std::size_t i = 0; i < command.steps.size() && !path; i++) {
    if (command.steps[i].kind == Step::Kind::sweep) path = command.steps[i].path;
  }
  // A conflicting option is reported ahead of a path, so only one mistake is said.
  if (other) {
    std::fprintf(stderr, text::kFormatsTogether, first, other);
  } else if (path) {
    std::fprintf(stderr, text::kRestoreTakesNoPath, first, path);
  } else {
    return Reading::ok;
  }
  std::fputs(tryHelp, stderr);
  return Reading::mistake;
}

Reading finishSettings(Settings& settings) {
  if (!settings.defaultExcludes) return Reading::ok;
  // Walks the platform's list of default exclusions up to its null entry. This adds nothing when
  // the defaults were turned off.
  for (const char* const* name = pathSyntax().defaultExcludes; *name; name++) {
    if (!settings.exclusions.addDefault(*name)) return Reading::noMemory;
  }
  return Reading::ok;
}
