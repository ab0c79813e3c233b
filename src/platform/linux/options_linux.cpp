// The command line as GNU tools read it, with getopt_long: options hold for
// every path wherever they stand, short ones bundle (-vn is -v -n), long
// ones may be abbreviated while that is unambiguous, and "--" ends them.
// A mistake stops the run before anything is swept.

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "cli/options.h"

namespace {

enum : int {
  kPath = 1,
  kVersion = 256,
  kJson,
  kExclude,
  kExcludeFrom,
  kNoDefaultExcludes,
  kJunk,
  kMinAge,
  kRestoreLog,
  kRestore,
  kUndo,
  kHistory,
  kNoUndo,
  kOutput,
};

constexpr option kLongOptions[] = {
    {"list", no_argument, nullptr, 'l'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"keep-top", no_argument, nullptr, 'k'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"json", no_argument, nullptr, kJson},
    {"null", no_argument, nullptr, '0'},
    {"exclude", required_argument, nullptr, kExclude},
    {"exclude-from", required_argument, nullptr, kExcludeFrom},
    {"no-default-excludes", no_argument, nullptr, kNoDefaultExcludes},
    {"junk", required_argument, nullptr, kJunk},
    {"min-age", required_argument, nullptr, kMinAge},
    {"jobs", required_argument, nullptr, 'j'},
    {"restore-log", required_argument, nullptr, kRestoreLog},
    {"restore", required_argument, nullptr, kRestore},
    {"undo", optional_argument, nullptr, kUndo},
    {"history", no_argument, nullptr, kHistory},
    {"no-undo", no_argument, nullptr, kNoUndo},
    {"output", required_argument, nullptr, kOutput},
    {nullptr, 0, nullptr, 0},
};
// "-": paths come back in order (as kPath), whatever POSIXLY_CORRECT says,
// so that no option can be taken for a path. ":": a missing value is told
// apart from an unknown option. "?" is not listed: getopt_long answers an
// unknown option with '?' too, and only optopt tells "-?" from those.
constexpr char kShortOptions[] = "-:lnkvdh0j:";

void complain(const char* format, int length, const char* what) {
  std::fprintf(stderr, format, length, what);
  std::fputs(text::kTryHelp, stderr);
}

// The option as written, without any "=value".
int nameLength(const char* arg) {
  const char* equals = std::strchr(arg, '=');
  return equals ? static_cast<int>(equals - arg) : static_cast<int>(std::strlen(arg));
}

bool isAmbiguous(const char* arg) {
  const char* name = arg + 2;
  std::size_t length = static_cast<std::size_t>(nameLength(name));
  int matches = 0;
  for (const option* o = kLongOptions; o->name; o++) {
    if (std::strncmp(o->name, name, length) == 0) matches++;
  }
  return matches > 1;
}

bool isKnownValue(int value) {
  return value >= kVersion ||
         (value > 0 && value < 256 && std::strchr(kShortOptions + 2, value));
}

// What getopt_long refused. `arg` is the argument it was reading when it
// had to read a whole one (a long option, or a short one that ended it).
void complainAbout(int answer, int optionValue, const char* arg) {
  bool longForm = std::strncmp(arg, "--", 2) == 0;
  char shortForm[3] = {'-', static_cast<char>(optionValue), '\0'};
  if (answer == ':') {
    if (longForm) {
      complain(text::kOptionNeedsValue, nameLength(arg), arg);
    } else {
      complain(text::kOptionNeedsValue, 2, shortForm);
    }
  } else if (optionValue == 0) {
    complain(isAmbiguous(arg) ? text::kAmbiguousOption : text::kUnknownOption,
             nameLength(arg), arg);
  } else if (isKnownValue(optionValue)) {
    complain(text::kOptionTakesNoValue, nameLength(arg), arg);
  } else {
    complain(text::kUnknownOption, 2, shortForm);
  }
}

// --output where it is not dustr-mpi's: an unknown option, named as
// written, its value in the same argument or in the next one.
void refuseOutput(char** argv) {
  const char* last = argv[optind - 1];
  const char* option = optarg == last ? argv[optind - 2] : last;
  complain(text::kUnknownOption, nameLength(option), option);
}

// A switch, which takes no value. False for any other answer.
bool takeSwitch(int answer, CommandLine& command) {
  Switches& switches = command.switches;
  Settings& settings = command.settings;
  switch (answer) {
    case 'l': switches.listOnly = true; break;
    case 'v': switches.viewScan = true; break;
    case 'd': switches.diagTrace = true; break;
    case 'n': settings.dryRun = true; break;
    case 'k': settings.keepTop = true; break;
    case kJson: settings.format = Format::json; break;
    case '0': settings.format = Format::null; break;
    case kNoDefaultExcludes: settings.defaultExcludes = false; break;
    case kHistory: settings.history = true; break;
    case kNoUndo: settings.noUndo = true; break;
    default: return false;
  }
  return true;
}

// What an option that takes a value sets. False for any other answer.
bool valuedBy(int answer, Valued& what) {
  switch (answer) {
    case kExclude: what = Valued::exclude; break;
    case kExcludeFrom: what = Valued::excludeFrom; break;
    case kJunk: what = Valued::junk; break;
    case kMinAge: what = Valued::minAge; break;
    case kRestoreLog: what = Valued::restoreLog; break;
    case kRestore: what = Valued::restore; break;
    case kUndo: what = Valued::undo; break;
    case kOutput: what = Valued::output; break;
    case 'j': what = Valued::jobs; break;
    default: return false;
  }
  return true;
}

// An option with a value, just read. The option as written, for a
// mistake's line: its value is in the same argument ("--jobs=8", "-j8",
// and always --undo=2's) or in the next one.
Reading takeValued(Valued what, char** argv, Settings& settings) {
  const char* last = argv[optind - 1];
  bool attached = what == Valued::undo || (optarg > last && optarg <= last + std::strlen(last));
  const char* option = attached ? last : argv[optind - 2];
  char shortForm[3] = {'-', 'j', '\0'};
  if (std::strncmp(option, "--", 2) != 0) option = shortForm;
  return takeValue(settings, what, option, nameLength(option), optarg,
                   text::kTryHelp);
}

Reading pushStep(CommandLine& command, Step::Kind kind) {
  return command.steps.push(Step{kind, nullptr, command.switches}) ? Reading::ok
                                                                   : Reading::noMemory;
}

// The options read, each path becomes a step with them.
Reading finishReading(CommandLine& command, const Growable<const char*>& paths,
                      unsigned formats) {
  if (formats == 3) {
    std::fprintf(stderr, text::kFormatsTogether, "--json", "--null");
    std::fputs(text::kTryHelp, stderr);
    return Reading::mistake;
  }
  if (Reading finished = finishSettings(command.settings); finished != Reading::ok) {
    return finished;
  }
  for (std::size_t i = 0; i < paths.size(); i++) {
    if (!command.steps.push(Step{Step::Kind::sweep, paths[i], command.switches})) {
      return Reading::noMemory;
    }
  }
  static constexpr OptionNames kNames = {"--restore", "--restore-log", "--list", "--undo",
                                         "--history", "--no-undo", "--json", "--null"};
  return checkRunKind(command, kNames, text::kTryHelp);
}

}  // namespace

Reading readCommandLine(int argc, char** argv, CommandLine& command) {
  command.switchPrefix = '-';
  command.help = text::kPosixHelp;
  command.helpLines = sizeof text::kPosixHelp / sizeof text::kPosixHelp[0];
  command.noDefaultExcludes = text::kPosixNoDefaultExcludes;
  Growable<const char*> paths;
  unsigned formats = 0;  // 1 for --json, 2 for --null
  opterr = 0;
  for (;;) {
    optopt = 0;
    int answer = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (answer == kOutput && !command.takesOutput) {
      refuseOutput(argv);
      return Reading::mistake;
    }
    if (answer == -1) break;
    if (answer == kPath) {
      if (!paths.push(optarg)) return Reading::noMemory;
    } else if (takeSwitch(answer, command)) {
      formats |= answer == kJson ? 1 : answer == '0' ? 2 : 0;
    } else if (Valued what; valuedBy(answer, what)) {
      if (Reading taken = takeValued(what, argv, command.settings); taken != Reading::ok) {
        return taken;
      }
    } else if (answer == 'h' || answer == kVersion || (answer == '?' && optopt == '?')) {
      return pushStep(command, answer == kVersion ? Step::Kind::version : Step::Kind::usage);
    } else {
      complainAbout(answer, optopt, argv[optind - 1]);
      return Reading::mistake;
    }
  }
  for (int i = optind; i < argc; i++) {
    if (!paths.push(argv[i])) return Reading::noMemory;
  }
  return finishReading(command, paths, formats);
}
