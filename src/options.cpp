// What the options that take a value do, the same on every platform.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options.h"

namespace {

constexpr long kMostJobs = 256;

// The format receives the length, the option and the value in that order, and the help hint
// follows on stderr.
Reading complain(const char* format, int length, const char* option, const char* value,
                 const char* tryHelp) {
  std::fprintf(stderr, format, length, option, value);
  std::fputs(tryHelp, stderr);
  return Reading::mistake;
}

}  // namespace

// Yields ok, noMemory when a list could not grow, or mistake after a message; only the undo case
// checks for a null value.
Reading takeValue(Settings& settings, Valued what, const char* option, int optionLength,
                  const char* value, const char* tryHelp) {
  switch (what) {
    case Valued::exclude:
      return settings.exclusions.add(value) ? Reading::ok : Reading::noMemory;
    case Valued::junk:
      return settings.junk.add(value) ? Reading::ok : Reading::noMemory;
    case Valued::excludeFrom:
      // addFile returns 0 or an errno value; ENOMEM passes up silently as noMemory, any other
      // error is printed with strerror.
      if (int error = settings.exclusions.addFile(value)) {
        if (error == ENOMEM) return Reading::noMemory;
        std::fprintf(stderr, text::kCantReadPatterns, value, std::strerror(error));
        std::fputs(tryHelp, stderr);
        return Reading::mistake;
      }
      return Reading::ok;
    case Valued::minAge:
      if (!parseDuration(value, settings.minAge)) {
        return complain(text::kBadDuration, optionLength, option, value, tryHelp);
      }
      return Reading::ok;
    case Valued::jobs: {
      char* end = nullptr;
      long jobs = std::strtol(value, &end, 10);
      // Refuses empty text, trailing characters as in "4x", and counts outside 1 to 256; an
      // overflowing strtol result clamps to LONG_MIN or LONG_MAX, which the bounds also refuse.
      if (end == value || *end != '\0' || jobs < 1 || jobs > kMostJobs) {
        return complain(text::kBadJobs, optionLength, option, value, tryHelp);
      }
      settings.jobs = static_cast<int>(jobs);
      return Reading::ok;
    }
    case Valued::restoreLog:
    case Valued::restore:
      if (value[0] == '\0') {
        return complain(text::kOptionNeedsValue, optionLength, option, value, tryHelp);
      }
      (what == Valued::restore ? settings.restoreFrom : settings.restoreLog) = value;
      return Reading::ok;
    case Valued::undo: {
      // Undo given with no value means run 1.
      if (!value) {
        settings.undoRun = 1;
        return Reading::ok;
      }
      char* end = nullptr;
      // errno is cleared first because strtol signals overflow only through ERANGE; a value like
      // 99999999999999999999 is refused that way.
      errno = 0;
      long run = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || run < 1 || errno == ERANGE) {
        return complain(text::kBadRunNumber, optionLength, option, value, tryHelp);
      }
      settings.undoRun = run;
      return Reading::ok;
    }
  }
  return Reading::ok;
}

Reading checkRunKind(const CommandLine& command, const OptionNames& names,
                     const char* tryHelp) {
  const Settings& settings = command.settings;
  // Up to three of restore, undo and history can be asked for; `first` names the earliest in that
  // order.
  const char* own[3] = {};  // the runs of their own asked for
  int kinds = 0;
  if (settings.restoreFrom) own[kinds++] = names.restore;
  if (settings.undoRun) own[kinds++] = names.undo;
  if (settings.history) own[kinds++] = names.history;
  const char* first = own[0];
  const char* other = kinds > 1 ? own[1] : nullptr;
  // No-undo together with a restore log conflicts whatever run kind was chosen, and this pair
  // takes precedence.
  if (settings.noUndo && settings.restoreLog) {
    first = names.noUndo;
    other = names.restoreLog;
  } else if (kinds == 0) {
    return Reading::ok;
  } else if (!other) {
    other = settings.restoreLog              ? names.restoreLog
            : command.switches.listOnly      ? names.list
            : !settings.history              ? nullptr
            : settings.format == Format::json ? names.json
            : settings.format == Format::null ? names.null
                                              : nullptr;
  }
  const char* path = nullptr;
  // The first sweep step's path is reported only when no conflicting option was found.
  for (std::size_t i = 0; i < command.steps.size() && !path; i++) {
    if (command.steps[i].kind == Step::Kind::sweep) path = command.steps[i].path;
  }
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

// Default excludes are added after every option has been read; the list ends at a null pointer.
Reading finishSettings(Settings& settings) {
  if (!settings.defaultExcludes) return Reading::ok;
  for (const char* const* name = pathSyntax().defaultExcludes; *name; name++) {
    if (!settings.exclusions.add(*name)) return Reading::noMemory;
  }
  return Reading::ok;
}
