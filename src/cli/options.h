// What the command line asks of a run. Each platform reads it its own way:
// options_linux.cpp as GNU tools do (every option holds for every path,
// wherever it stands), options_win32.cpp with the Windows program's slash
// switches (/l, /v and /d from left to right, the others for every path).
#pragma once

#include <cstddef>

#include "base/growable.h"
#include "base/messages.h"
#include "rules/exclusions.h"

// The switches the Windows program reads from left to right, so that each
// affects only the paths after it.
struct Switches {
  bool listOnly = false;
  bool viewScan = false;
  bool diagTrace = false;
};

// How the run's events are written on standard output.
enum class Format {
  text,  // the lines people and scripts have always read
  json,  // JSON Lines
  null,  // only the paths of the result, each ended by NUL; the rest as text
         // on standard error
};

// What holds for the whole run.
struct Settings {
  bool dryRun = false;
  bool keepTop = false;
  Format format = Format::text;
  Patterns exclusions;  // --exclude, --exclude-from, and the defaults
  bool defaultExcludes = true;
  Patterns junk;
  std::int64_t minAge = 0;  // nanoseconds
  int jobs = 0;  // threads that sweep; 0: as many as pay, as measured
  const char* restoreLog = nullptr;   // --restore-log: where removals are recorded
  const char* restoreFrom = nullptr;  // --restore: the log to restore from
  bool noUndo = false;  // --no-undo: removals keep no journal
  long undoRun = 0;     // --undo=N: the N-th last run is undone (1 the last)
  long undoLast = 0;    // --undo=N-M: and every run back to the M-th, as one (0: N alone)
  bool history = false;  // --history: the runs kept are listed
  const char* output = nullptr;  // --output: written instead of standard output
};

// One thing to do, in the order of the command line.
struct Step {
  enum class Kind { sweep, usage, version };
  Kind kind = Kind::sweep;
  const char* path = nullptr;  // what to sweep
  Switches switches;           // as they stand at this step
};

struct CommandLine {
  Settings settings;
  Growable<Step> steps;
  Switches switches;  // as they stand after the last argument
  char switchPrefix = '-';
  const text::OptionHelp* help = nullptr;  // one line per option
  std::size_t helpLines = 0;
  const char* noDefaultExcludes = nullptr;  // as this platform writes it
  bool takesOutput = false;  // --output is dustr-mpi's alone
};

enum class Reading { ok, mistake, noMemory };

// Reads the arguments. A mistake has been said on standard error, in two
// lines, by the time this returns; nothing may be swept then.
Reading readCommandLine(int argc, char** argv, CommandLine& command);

// What the options that take a value do with it, on every platform:
// `option` is how it was written, for the mistake's line. `tryHelp` ends
// that line.
enum class Valued {
  exclude, excludeFrom, junk, minAge, jobs, restoreLog, restore, undo, output
};
Reading takeValue(Settings& settings, Valued what, const char* option, int optionLength,
                  const char* value, const char* tryHelp);
// What is settled once every option is read: the default exclusions.
Reading finishSettings(Settings& settings);
// The options as this platform writes them, for the mistakes' lines.
struct OptionNames {
  const char* restore;
  const char* restoreLog;
  const char* list;
  const char* undo;
  const char* history;
  const char* noUndo;
  const char* json;
  const char* null;
};
// A restore, an undo and the history are runs of their own: one of them,
// no paths, no listing, no log; the history only as text. And a run can't
// keep no journal and a named one.
Reading checkRunKind(const CommandLine& command, const OptionNames& names,
                     const char* tryHelp);
