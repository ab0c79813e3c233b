// The run of dustr (driver.h): removes empty directory trees bottom-up, or
// lists empty directories.
//
// The command line becomes a list of steps (options.h), taken in order:
// each path is swept completely before the next step. The sweep reports
// events; the tally counts them, and the writer chosen by the options, the
// status line on a terminal and the run's journal read them.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/interrupts.h"
#include "base/messages.h"
#include "base/path_rules.h"
#include "cli/driver.h"
#include "cli/options.h"
#include "cli/run_rules.h"
#include "engine/directory_layer.h"
#include "engine/first_changes.h"
#include "engine/parallel_sweep.h"
#include "engine/report.h"
#include "engine/sweep.h"
#include "journal/journal_store.h"
#include "journal/log_reader.h"
#include "journal/metadata_layer.h"
#include "journal/restore.h"
#include "journal/restore_log.h"
#include "journal/undo.h"
#include "output/output_journal.h"
#include "output/output_switches.h"
#include "output/progress.h"
#include "output/tally.h"
#include "output/writers.h"

namespace {

// The command line, read into `command`: 0, or the exit status of a run
// that can't start (the mistake, or the want of memory, has been said).
int readArguments(int argc, char** argv, CommandLine& command) {
  switch (readCommandLine(argc, argv, command)) {
    case Reading::ok: return 0;
    case Reading::mistake: return 2;
    case Reading::noMemory: break;
  }
  std::fputs(text::kNoMemoryToStart, stderr);
  return 1;
}

void printUsage(OutputJournal& out, const CommandLine& command) {
  char p = command.switchPrefix;
  out.line(text::kUsageTitle, text::kTitle, text::kVersion, text::kNotice);
  out.line(text::kUsage, p, p, p, p);
  for (std::size_t i = 0; i < command.helpLines; i++) {
    out.line(text::kHelpLine, command.help[i].forms, command.help[i].what);
  }
  if (command.takesOutput) {
    out.line(text::kHelpLine, text::kOutputHelp.forms, text::kOutputHelp.what);
  }
}

// The run's outputs, and what reads its events: the tally first, then the
// writer the options ask for, the status line on a terminal, and the
// journal once it is kept. The signal handlers write the outputs out until
// the run ends (end()).
class Outputs {
 public:
  // `terminal`: where a status line may be drawn, or null.
  Outputs(const CommandLine& command, OutputSink& out, OutputSink& errors,
          StatusTerminal* terminal);
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // What every step reports to.
  Tally& tally() { return tally_; }
  OutputSwitches& switches() { return switches_; }
  OutputJournal& out() { return out_; }
  bool showsStatusLine() const { return progress_.has_value(); }
  // Another reader of the events, after the others.
  void add(Report& reader) { readers_.add(reader); }
  // The traces as the switches stand.
  void setTraces(const Switches& switches);
  // The summary, with the run's counts.
  void summarise() { tally_.record(Event{EventKind::summary}); }
  // Writes everything out. The exit status: `status` unless it is 0, else
  // 1 for any failure, or for output that could not be written.
  int end(int status);

 private:
  void chooseWriter(const CommandLine& command);
  void showStatusLine(StatusTerminal& terminal);

  OutputJournal out_;
  OutputJournal errors_;
  OutputSwitches switches_;
  Reports readers_;
  Tally tally_{switches_, readers_};
  std::optional<JsonWriter> json_;
  std::optional<TextWriter> text_;
  std::optional<NullWriter> paths_;
  std::optional<Progress> progress_;
};

Outputs::Outputs(const CommandLine& command, OutputSink& out, OutputSink& errors,
                 StatusTerminal* terminal)
    : out_(out, command.settings.format == Format::null ? '\0' : '\n'), errors_(errors) {
  writeOutOnInterrupt(out_);
  writeOutOnInterrupt(errors_);
  installInterruptHandlers();
  chooseWriter(command);
  if (terminal) showStatusLine(*terminal);
}

// The writer the options ask for, on standard output; with paths alone
// there, the other events go to standard error as text.
void Outputs::chooseWriter(const CommandLine& command) {
  switch (command.settings.format) {
    case Format::json:
      readers_.add(json_.emplace(out_, switches_));
      return;
    case Format::null:
      text_.emplace(errors_, switches_, &errors_, command.noDefaultExcludes);
      readers_.add(paths_.emplace(out_, *text_));
      return;
    case Format::text:
      readers_.add(text_.emplace(out_, switches_, &errors_, command.noDefaultExcludes));
      return;
  }
}

// It steps aside only for what would show on its terminal: output to a
// file or a pipe leaves it in sight.
void Outputs::showStatusLine(StatusTerminal& terminal) {
  Progress& shown = progress_.emplace(terminal, tally_.counts());
  readers_.add(shown);
  if (out_.onStatusTerminal()) out_.observe(&shown);
  if (errors_.onStatusTerminal()) errors_.observe(&shown);
  writeOutOnInterrupt(shown);
}

void Outputs::setTraces(const Switches& switches) {
  switches_.viewScan = switches.viewScan;
  switches_.diagTrace = switches.diagTrace;
}

// Output that could not be written is a failure too: whoever reads it would
// otherwise take a partial report for a whole one.
int Outputs::end(int status) {
  bool written = out_.flush();
  errors_.flush();
  if (progress_) progress_->finish();
  // What follows is the end of the process: a signal then has nothing left
  // to write.
  outputsWrittenOut();
  if (!written) std::fputs(text::kCantWrite, stderr);
  bool failed = !written || tally_.counts().failures != 0;
  return status ? status : failed ? 1 : 0;
}

// What reading a log gave: all of it, the records before a damage, or
// nothing to restore.
enum class LogRead { whole, beforeDamage, unusable };

// The records of the log `file` (named `path`), appended to `records`.
// What kept it from being read to its end has been said.
LogRead readRecords(std::FILE* file, const char* path, std::vector<LogRecord>& records) {
  LogReading reading = readLog(file, records);
  std::fclose(file);
  switch (reading.state) {
    case LogReading::failed:
      std::fprintf(stderr, text::kCantReadLog, path, std::strerror(reading.error));
      return LogRead::unusable;
    case LogReading::cut:
      std::fprintf(stderr, text::kLogCut, path, reading.line);
      return LogRead::whole;
    case LogReading::damaged:
      std::fprintf(stderr, text::kLogDamaged, path, reading.line);
      return LogRead::beforeDamage;
    case LogReading::noMemory:
      std::fputs(text::kNoMemoryToRestore, stderr);
      return LogRead::unusable;
    default:
      return LogRead::whole;
  }
}

// The records restored. An interrupt stops the restore between two
// entries; once what it reported is out, the run ends by the signal.
// False when there was no memory for it (said).
bool restore(const std::vector<LogRecord>& records, Report& report, bool dryRun,
             RestoreHooks* hooks) {
  deferInterrupts(true);
  deferConsoleInterrupts(true);
  bool whole = true, enough = true;
  try {
    whole = restoreRecords(records, platformMetadataLayer(), report, dryRun, hooks);
  } catch (const std::bad_alloc&) {
    std::fputs(text::kNoMemoryToRestore, stderr);
    enough = false;
  }
  if (!whole) interruptNow();
  deferConsoleInterrupts(false);
  deferInterrupts(false);
  return enough;
}

// --restore FILE: every record read before the first damage is restored.
// Returns 2 when the log could not be read to its end, else 0.
int restoreFrom(const char* path, Report& report, bool dryRun) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    std::fprintf(stderr, text::kCantReadLog, path, std::strerror(errno));
    return 2;
  }
  std::vector<LogRecord> records;
  LogRead read = readRecords(file, path, records);
  if (read == LogRead::unusable || !restore(records, report, dryRun, nullptr)) return 2;
  return read == LogRead::whole ? 0 : 2;
}

// --undo=N-M: the journals of the N-th through the M-th last runs read
// together, oldest first (of each run, its own and then its parts), and
// restored as one; each marked undone once everything in them is back. Returns 2 when one could not be read to its
// end, else 0; no run to undo, or a journal that can't be opened, is a
// failure of the run.
int undo(long first, long last, Tally& tally, bool dryRun) {
  JournalStore& store = platformJournalStore();
  std::vector<KeptRun> runs;
  std::vector<LogRecord> records;
  bool damaged = false;
  if (!runsToUndo(store, first, last ? last : first, runs)) {
    tally.countFailure();
    return 0;
  }
  for (const KeptRun& run : runs) {
    for (const std::string& name : run.journals) {
      std::string path;
      std::FILE* file = openJournal(store, name, path);
      if (!file) {
        tally.countFailure();
        return 0;
      }
      LogRead read = readRecords(file, path.c_str(), records);
      if (read == LogRead::unusable) return 2;
      damaged = damaged || read == LogRead::beforeDamage;
    }
  }
  UndoMarks marks(store, runs);
  if (!restore(records, tally, dryRun, dryRun ? nullptr : &marks)) return 2;
  if (dryRun || damaged || tally.counts().failures != 0) return damaged ? 2 : 0;
  for (const KeptRun& run : runs) markUndone(store, run);
  return 0;
}

// --restore FILE or --undo=N-M, then the summary. 2 when a log could not be
// read to its end.
int restoreOrUndo(const Settings& settings, Outputs& outputs) {
  outputs.switches().restoring = true;
  int damaged = settings.restoreFrom
                    ? restoreFrom(settings.restoreFrom, outputs.tally(), settings.dryRun)
                    : undo(settings.undoRun, settings.undoLast, outputs.tally(),
                           settings.dryRun);
  outputs.summarise();
  return damaged;
}

// Whether any step may remove: a log is kept only then.
bool removes(const CommandLine& command) {
  if (command.settings.dryRun) return false;
  for (std::size_t i = 0; i < command.steps.size(); i++) {
    const Step& step = command.steps[i];
    if (step.kind == Step::Kind::sweep && !step.switches.listOnly) return true;
  }
  return false;
}

// Where the run's removals are recorded, so that they can be made again:
// the log --restore-log names, or else the run's journal in the store, for
// --undo (not with --no-undo); nowhere when no step may remove. Records
// come from every thread that removes; the metadata layer is safe from all
// of them.
class RemovalLog {
 public:
  RemovalLog()
      : log_(platformMetadataLayer(), fixedChoice("DUSTR_READS_AT_ONCE")),
        journal_(platformJournalStore(), log_, journalBounds()) {}

  // Has every removal recorded first. False when the log named can't be
  // opened (said): the run ends. A journal that can't be made is said, and
  // the run goes on without one.
  bool start(const CommandLine& command, int argc, char** argv, Outputs& outputs,
             SweepRules& rules, const RunPlace& place);
  // A log that could not be made durable is a failure of the run.
  void finish(Tally& tally);

 private:
  enum class Kept { nowhere, namedLog, journal };

  const RunPlace* place_ = nullptr;

  RestoreLog log_;
  RunJournal journal_;
  Kept kept_ = Kept::nowhere;
};

bool RemovalLog::start(const CommandLine& command, int argc, char** argv, Outputs& outputs,
                       SweepRules& rules, const RunPlace& place) {
  const Settings& settings = command.settings;
  place_ = &place;
  if (!removes(command)) return true;
  if (settings.restoreLog) {
    if (int error = log_.open(settings.restoreLog, argc, argv)) {
      std::fprintf(stderr, text::kCantOpenLog, error, settings.restoreLog);
      return false;
    }
    kept_ = Kept::namedLog;
  } else if (!settings.noUndo) {
    if (place.journalSeen && !place.journalSeen(platformJournalStore())) return false;
    std::string why;
    if (journal_.start(argc, argv, why)) {
      kept_ = Kept::journal;
      outputs.add(journal_);
      if (place.journalStarted) place.journalStarted(journal_.name());
    } else {
      std::fprintf(stderr, text::kCantJournal, why.c_str(),
                   command.switchPrefix == '/' ? "/no-undo" : "--no-undo");
    }
  }
  if (kept_ != Kept::nowhere) {
    rules.recorder = &log_;
    outputs.switches().recording = true;
  }
  return true;
}

// The journal's end counts what this process removed: other processes'
// removals are in their parts of the run's journal.
void RemovalLog::finish(Tally& tally) {
  Counts own = tally.counts();
  bool partsRemoved = place_ && place_->takeOffRemovedElsewhere &&
                      place_->takeOffRemovedElsewhere(own);
  int error = kept_ == Kept::journal    ? journal_.finish(own, partsRemoved)
              : kept_ == Kept::namedLog ? log_.finish()
                                        : 0;
  if (error) {
    std::fprintf(stderr, text::kCantSyncLog, error);
    tally.countFailure();
  }
}

// What sweeps the paths: the rules, the same for every path, the walks'
// switches, and the parallel sweep with the threads it keeps. One job is
// the sequential sweep on this thread; without -j the parallel sweep
// chooses its threads.
class Sweeps {
 public:
  Sweeps(const CommandLine& command, const RunPlace& place);
  Sweeps(const Sweeps&) = delete;
  Sweeps& operator=(const Sweeps&) = delete;

  SweepRules& rules() { return rules_; }
  // Each step in order, each path swept to its end, with the traces and
  // the listing as the switches stand for it. The step that ends the run
  // before the rest (the usage or the version), or null.
  const Step* sweepPaths(const CommandLine& command, Outputs& outputs);

 private:
  void sweep(const char* path, Report& report);

  SweepRules rules_;
  FirstChanges firstChanges_;
  ParallelSweep parallel_;
  bool oneJob_;
};

// Other processes (dustr-mpi's ranks) make the sweep parallel whatever
// the jobs asked for: the output is the same either way.
Sweeps::Sweeps(const CommandLine& command, const RunPlace& place)
    : parallel_(command.settings.jobs, platformDirectoryLayer(), newPlatformDirectoryLayer,
                fixedChoice("DUSTR_OFFER_ALL"), mostHeldBytes()),
      oneJob_(command.settings.jobs == 1 && !place.remote) {
  const Settings& settings = command.settings;
  setSweepRules(rules_, command, place.now);
  setUpParallelSweep(parallel_);
  parallel_.useRemote(settings.restoreLog ? nullptr : place.remote,
                      fixedChoice("DUSTR_HAND_TO_RANKS") == Choice::always);
  if (settings.minAge > 0 && command.steps.size() > 1) rules_.firstChanges = &firstChanges_;
}

const Step* Sweeps::sweepPaths(const CommandLine& command, Outputs& outputs) {
  for (std::size_t i = 0; i < command.steps.size(); i++) {
    const Step& step = command.steps[i];
    if (step.kind != Step::Kind::sweep) return &step;
    rules_.listOnly = step.switches.listOnly;
    outputs.setTraces(step.switches);
    rules_.enteringAndLeaving =
        outputs.showsStatusLine() || step.switches.viewScan || step.switches.diagTrace;
    sweep(step.path, outputs.tally());
  }
  return nullptr;
}

// An empty path would make every child path start at the root. An
// interrupt while a path is swept stops its walks after the step under
// way; once what they reported is out, the run ends by the signal.
void Sweeps::sweep(const char* path, Report& report) {
  if (path[0] == '\0') {
    Event event{EventKind::ignored};
    event.why = Ignored::emptyPath;
    report.record(event);
    return;
  }
  deferInterrupts(true);
  SweepEnd swept = oneJob_ ? sweepDirectory(platformDirectoryLayer(), report, rules_, path)
                           : parallel_.sweep(report, rules_, path);
  if (swept.stopped) interruptNow();
  deferInterrupts(false);
}

// The usage or the version, where the command line asks for it.
void printUsageOrVersion(const Step& step, const CommandLine& command, OutputJournal& out) {
  if (step.kind == Step::Kind::usage) {
    printUsage(out, command);
  } else {
    out.line(text::kVersionLine, text::kVersion);
  }
}

// A run's parts, made in this order as runDustr() comes to them. They live
// as long as the process, and go as it exits: the signal handlers write the
// outputs out until the run ends, and the threads of the sweeps and of
// the log end there alone (ended from main's frame, a worker ran its
// thread_local destructors on storage that MinGW's runtime had freed).
struct Run {
  CommandLine command;
  std::optional<NoTerminal> plainOut;
  std::optional<NoTerminal> plainErrors;
  std::optional<Outputs> outputs;
  std::optional<RemovalLog> log;
  std::optional<Sweeps> sweeps;
} run;

// The run's outputs where `place` has them: standard output, or the file
// --output names, and standard error. False when that file can't be
// written (said).
bool openOutputs(const CommandLine& command, const RunPlace& place) {
  OutputSink* out = &standardOutput();
  if (const char* path = command.settings.output) {
    int error = 0;
    out = fileOutput(path, error);
    if (!out) {
      std::fprintf(stderr, text::kCantOpenOutput, path, std::strerror(error));
      return false;
    }
  }
  OutputSink* errors = &standardError();
  StatusTerminal* terminal = statusTerminal();
  if (!place.terminals) {
    out = &run.plainOut.emplace(*out);
    errors = &run.plainErrors.emplace(*errors);
    terminal = nullptr;
  }
  run.outputs.emplace(command, *out, *errors, terminal);
  return true;
}

}  // namespace

std::int64_t nanosecondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int runDustr(int argc, char** argv, const RunPlace& place) {
  CommandLine& command = run.command;
  command.takesOutput = place.takesOutput;
  if (int cantStart = readArguments(argc, argv, command)) return cantStart;
  const Settings& settings = command.settings;
  if (!openOutputs(command, place)) return 2;
  Outputs& outputs = *run.outputs;
  if (settings.history) return outputs.end(printHistory(platformJournalStore(), outputs.out()));
  if (settings.restoreFrom || settings.undoRun) {
    return outputs.end(restoreOrUndo(settings, outputs));
  }
  RemovalLog& log = run.log.emplace();
  Sweeps& sweeps = run.sweeps.emplace(command, place);
  if (!log.start(command, argc, argv, outputs, sweeps.rules(), place)) return outputs.end(2);
  const Step* stop = sweeps.sweepPaths(command, outputs);
  log.finish(outputs.tally());
  if (stop) {
    printUsageOrVersion(*stop, command, outputs.out());
    return outputs.end(0);
  }
  outputs.setTraces(command.switches);
  outputs.summarise();
  return outputs.end(0);
}
