// The Windows program's command line. /l, /v and /d are read from left to
// right by their second character, in either case (/LIST is /l), so each
// affects only the paths after it, and /? prints the usage where it stands,
// after the paths before it were swept. The switches added since (/n, /k,
// and whole words such as /version, recognised as whole words first) are
// read before anything is swept and hold for every path, wherever they
// stand, as robocopy's do. An argument that does not start with "/" is a
// path, even one that starts with "-". Unknown switches are passed over,
// but not a whole word written otherwise ("/exclude=keep", "/jobs8"): that
// is a mistake.

#include <cctype>
#include <cstdio>
#include <cstring>

#include "cli/options.h"

namespace {

enum class WordId { version, json, null, noDefaultExcludes, history, noUndo, valued };

struct Word {
  const char* name;
  bool takesValue;
  WordId id;
  Valued valued;  // what a word that takes a value does with it
  bool valueOptional = false;
};

constexpr Word kWords[] = {
    {"version", false, WordId::version, {}},
    {"json", false, WordId::json, {}},
    {"null", false, WordId::null, {}},
    {"no-default-excludes", false, WordId::noDefaultExcludes, {}},
    {"exclude", true, WordId::valued, Valued::exclude},
    {"exclude-from", true, WordId::valued, Valued::excludeFrom},
    {"junk", true, WordId::valued, Valued::junk},
    {"min-age", true, WordId::valued, Valued::minAge},
    {"jobs", true, WordId::valued, Valued::jobs},
    {"restore-log", true, WordId::valued, Valued::restoreLog},
    {"restore", true, WordId::valued, Valued::restore},
    {"undo", true, WordId::valued, Valued::undo, true},
    {"history", false, WordId::history, {}},
    {"no-undo", false, WordId::noUndo, {}},
};

bool sameWord(const char* a, const char* b, std::size_t length) {
  for (std::size_t i = 0; i < length; i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return b[length] == '\0';
}

// The whole word `arg` ("/name" or "/name:value") names, if any; `value`
// is what follows the colon, or null.
const Word* wordOf(const char* arg, const char*& value) {
  const char* name = arg + 1;
  const char* colon = std::strchr(name, ':');
  std::size_t length = colon ? static_cast<std::size_t>(colon - name) : std::strlen(name);
  for (const Word& word : kWords) {
    if (sameWord(name, word.name, length)) {
      value = colon ? colon + 1 : nullptr;
      return &word;
    }
  }
  return nullptr;
}

bool isSwitch(const char* arg) { return arg[0] == '/' && arg[1] != '\0'; }

// The longest whole word that `arg` starts with but does not end with
// ("/exclude=keep", "/jobs8"): a mistake, never a switch read by its
// second character, nor one passed over.
const Word* misspelledWord(const char* arg) {
  const Word* found = nullptr;
  std::size_t given = std::strlen(arg + 1);
  for (const Word& word : kWords) {
    std::size_t length = std::strlen(word.name);
    if (length < given && sameWord(arg + 1, word.name, length) &&
        (!found || length > std::strlen(found->name))) {
      found = &word;
    }
  }
  return found;
}

// Says how the misspelled switch `arg` is written: "/exclude:keep" for
// "/exclude=keep".
void complainOfForm(const char* arg, const Word& word) {
  const char* rest = arg + 1 + std::strlen(word.name);
  Growable<char> form;
  bool built = form.push('/') && form.append(word.name, std::strlen(word.name));
  if (built && word.takesValue) {
    const char* value = rest[0] == '=' ? rest + 1 : "VALUE";
    built = form.push(':') && form.append(value, std::strlen(value));
  }
  std::fprintf(stderr, text::kSwitchForm, arg, built ? form.data() : "");
  std::fputs(text::kTryUsage, stderr);
}

int wordLength(const char* arg) {
  const char* colon = std::strchr(arg, ':');
  return colon ? static_cast<int>(colon - arg) : static_cast<int>(std::strlen(arg));
}

void complain(const char* format, const char* arg) {
  std::fprintf(stderr, format, wordLength(arg), arg);
  std::fputs(text::kTryUsage, stderr);
}

// The switches that hold for the whole run.
Reading readWholeRunSwitches(int argc, char** argv, CommandLine& command,
                             bool& version) {
  bool json = false, null = false;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (!isSwitch(arg)) continue;
    const char* value = nullptr;
    if (const Word* word = wordOf(arg, value)) {
      if (word->takesValue && !value && !word->valueOptional) {
        complain(text::kOptionNeedsValue, arg);
        return Reading::mistake;
      }
      if (!word->takesValue && value) {
        complain(text::kOptionTakesNoValue, arg);
        return Reading::mistake;
      }
      Settings& settings = command.settings;
      switch (word->id) {
        case WordId::version: version = true; break;
        case WordId::json: settings.format = Format::json; json = true; break;
        case WordId::null: settings.format = Format::null; null = true; break;
        case WordId::noDefaultExcludes: settings.defaultExcludes = false; break;
        case WordId::history: settings.history = true; break;
        case WordId::noUndo: settings.noUndo = true; break;
        case WordId::valued: {
          Reading taken = takeValue(settings, word->valued, arg, wordLength(arg), value,
                                    text::kTryUsage);
          if (taken != Reading::ok) return taken;
          break;
        }
      }
      continue;
    }
    if (const Word* word = misspelledWord(arg)) {
      complainOfForm(arg, *word);
      return Reading::mistake;
    }
    switch (std::tolower(static_cast<unsigned char>(arg[1]))) {
      case 'n': command.settings.dryRun = true; break;
      case 'k': command.settings.keepTop = true; break;
      default: break;
    }
  }
  if (json && null) {
    std::fprintf(stderr, text::kFormatsTogether, "/json", "/null");
    std::fputs(text::kTryUsage, stderr);
    return Reading::mistake;
  }
  return finishSettings(command.settings);
}

}  // namespace

Reading readCommandLine(int argc, char** argv, CommandLine& command) {
  command.switchPrefix = '/';
  command.help = text::kWindowsHelp;
  command.helpLines = sizeof text::kWindowsHelp / sizeof text::kWindowsHelp[0];
  command.noDefaultExcludes = text::kWindowsNoDefaultExcludes;
  bool version = false;
  if (Reading read = readWholeRunSwitches(argc, argv, command, version); read != Reading::ok) {
    return read;
  }
  Switches& switches = command.switches;
  if (version) {
    return command.steps.push(Step{Step::Kind::version, nullptr, switches})
               ? Reading::ok
               : Reading::noMemory;
  }
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    const char* value = nullptr;
    if (arg[0] != '/') {
      if (!command.steps.push(Step{Step::Kind::sweep, arg, switches})) {
        return Reading::noMemory;
      }
      continue;
    }
    if (!isSwitch(arg) || wordOf(arg, value)) continue;
    switch (std::tolower(static_cast<unsigned char>(arg[1]))) {
      case '?':
        return command.steps.push(Step{Step::Kind::usage, nullptr, switches})
                   ? Reading::ok
                   : Reading::noMemory;
      case 'l': switches.listOnly = true; break;
      case 'v': switches.viewScan = true; break;
      case 'd': switches.diagTrace = true; break;
      default: break;
    }
  }
  static constexpr OptionNames kNames = {"/restore", "/restore-log", "/l",   "/undo",
                                         "/history", "/no-undo",     "/json", "/null"};
  return checkRunKind(command, kNames, text::kTryUsage);
}
