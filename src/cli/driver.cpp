// dustr: removes empty directory trees bottom-up, or lists empty directories.
//
// The command line becomes a list of steps (options.h), taken in order:
// each path is swept completely before the next step. The sweep reports
// events; the tally counts them, and the writer chosen by the options, the
// status line on a terminal and the run's journal read them.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/interrupts.h"
#include "base/messages.h"
#include "base/path_rules.h"
#include "cli/options.h"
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

void printUsage(OutputJournal& out, const CommandLine& command) {
  char p = command.switchPrefix;
  out.line(text::kUsageTitle, text::kTitle, text::kVersion, text::kNotice);
  out.line(text::kUsage, p, p, p, p);
  for (std::size_t i = 0; i < command.helpLines; i++) {
    out.line(text::kHelpLine, command.help[i].forms, command.help[i].what);
  }
}

// DUSTR_OPTIMISTIC, DUSTR_OFFER_ALL and DUSTR_READS_AT_ONCE fix, for tests,
// what the sweep and the restore log would choose by what they measure:
// "always" or "never".
Choice fixedChoice(const char* variable) {
  const char* fixed = std::getenv(variable);
  if (fixed && std::strcmp(fixed, "always") == 0) return Choice::always;
  if (fixed && std::strcmp(fixed, "never") == 0) return Choice::never;
  return Choice::measured;
}

// An empty path would make every child path start at the root. With
// several jobs, the parallel sweep takes the path; with one, this thread.
// An interrupt while it goes on stops its walks after the step under way;
// once what they reported is out, the run ends by the signal.
void sweepPath(RunState& state, ParallelSweep* parallel, Report& report,
               const SweepRules& rules, const char* path) {
  if (path[0] == '\0') {
    Event event{EventKind::ignored};
    event.why = Ignored::emptyPath;
    report.record(event);
    return;
  }
  deferInterrupts(true);
  SweepEnd swept = parallel ? parallel->sweep(state, report, rules, path)
                         : sweepDirectory(state, platformDirectoryLayer(), report, rules, path);
  if (swept.stopped) interruptNow();
  deferInterrupts(false);
}





// The writer the options ask for, on standard output; with paths alone
// there, the other events go to standard error as text.
Report& writerFor(const CommandLine& command, OutputJournal& out, OutputJournal& errors,
                  const OutputSwitches& shown) {
  switch (command.settings.format) {
    case Format::json: {
      static JsonWriter json(out, shown);
      return json;
    }
    case Format::null: {
      static TextWriter others(errors, shown, &errors, command.noDefaultExcludes);
      static NullWriter paths(out, others);
      return paths;
    }
    case Format::text:
      break;
  }
  static TextWriter text(out, shown, &errors, command.noDefaultExcludes);
  return text;
}

// Output that could not be written is a failure too: whoever reads it would
// otherwise take a partial report for a whole one.
int exitStatus(OutputJournal& out, OutputJournal& errors, const Tally& tally,
               Progress* progress) {
  bool written = out.flush();
  errors.flush();
  if (progress) progress->finish();
  // What follows is the end of the process, the outputs' destructors
  // among it: a signal then has nothing left to write.
  outputsWrittenOut();
  if (!written) {
    std::fputs(text::kCantWrite, stderr);
    return 1;
  }
  return tally.counts().failures ? 1 : 0;
}

// DUSTR_JOURNAL_RUNS and DUSTR_JOURNAL_BYTES set, for tests, how many runs
// the journal store keeps, and how many bytes in all.
JournalBounds journalBounds() {
  JournalBounds bounds;
  if (const char* runs = std::getenv("DUSTR_JOURNAL_RUNS")) {
    bounds.runs = std::strtoull(runs, nullptr, 10);
  }
  if (const char* bytes = std::getenv("DUSTR_JOURNAL_BYTES")) {
    bounds.bytes = std::strtoull(bytes, nullptr, 10);
  }
  return bounds;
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
// together, oldest first, and restored as one; each marked undone once
// everything in them is back. Returns 2 when one could not be read to its
// end; no run to undo, or a journal that can't be opened, is a failure.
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
    std::string path;
    std::FILE* file = openJournal(store, run, path);
    if (!file) {
      tally.countFailure();
      return 0;
    }
    LogRead read = readRecords(file, path.c_str(), records);
    if (read == LogRead::unusable) return 2;
    damaged = damaged || read == LogRead::beforeDamage;
  }
  UndoMarks marks(store, runs);
  if (!restore(records, tally, dryRun, dryRun ? nullptr : &marks)) return 2;
  if (dryRun || damaged || tally.counts().failures != 0) return damaged ? 2 : 0;
  for (const KeptRun& run : runs) markUndone(store, run);
  return 0;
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

}  // namespace

int main(int argc, char** argv) {
  static CommandLine command;
  switch (readCommandLine(argc, argv, command)) {
    case Reading::ok: break;
    case Reading::mistake: return 2;
    case Reading::noMemory:
      std::fputs(text::kNoMemoryToStart, stderr);
      return 1;
  }
  const Settings& settings = command.settings;
  static OutputJournal out(standardOutput(), settings.format == Format::null ? '\0' : '\n');
  static OutputJournal errors(standardError());
  writeOutOnInterrupt(out);
  writeOutOnInterrupt(errors);
  installInterruptHandlers();
  // One job is the sequential sweep on this thread; without -j the
  // parallel sweep chooses its threads.
  static ParallelSweep parallelSweep(settings.jobs, platformDirectoryLayer(),
                                     newPlatformDirectoryLayer, fixedChoice("DUSTR_OFFER_ALL"));
  ParallelSweep* parallel = settings.jobs != 1 ? &parallelSweep : nullptr;
  SweepRules rules;
  rules.removeUnopened = fixedChoice("DUSTR_OPTIMISTIC");
  if (!settings.exclusions.empty()) rules.exclusions = &settings.exclusions;
  if (!settings.junk.empty()) rules.junk = &settings.junk;
  rules.defaultExcludes = settings.defaultExcludes;
  rules.minAge = settings.minAge;
  static FirstChanges firstChanges;
  if (settings.minAge > 0 && command.steps.size() > 1) rules.firstChanges = &firstChanges;
  rules.now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  static RunState state;
  state.dryRun = settings.dryRun;
  state.keepTop = settings.keepTop;
  static OutputSwitches shown;
  static Reports reports;
  static Tally tally(shown, reports);
  reports.add(writerFor(command, out, errors, shown));
  Progress* progress = nullptr;
  if (StatusTerminal* terminal = statusTerminal()) {
    static Progress line(*terminal, tally.counts());
    progress = &line;
    reports.add(line);
    // It steps aside only for what would show on its terminal: output to a
    // file or a pipe leaves it in sight.
    if (out.onStatusTerminal()) out.observe(progress);
    if (errors.onStatusTerminal()) errors.observe(progress);
    writeOutOnInterrupt(line);
  }

  if (settings.history) {
    int status = printHistory(platformJournalStore(), out);
    int written = exitStatus(out, errors, tally, progress);
    return status ? status : written;
  }
  if (settings.restoreFrom || settings.undoRun) {
    shown.restoring = true;
    int damaged = settings.restoreFrom
                      ? restoreFrom(settings.restoreFrom, tally, settings.dryRun)
                      : undo(settings.undoRun, settings.undoLast, tally, settings.dryRun);
    tally.record(Event{EventKind::summary});
    int status = exitStatus(out, errors, tally, progress);
    return damaged ? damaged : status;
  }
  // Records come from every thread that removes; the metadata layer is
  // safe from all of them. A run that may remove keeps a journal for
  // --undo, unless it names a log of its own or asks for none; a journal
  // that can't be made is said, and the run goes on.
  static RestoreLog log(platformMetadataLayer(), fixedChoice("DUSTR_READS_AT_ONCE"));
  static RunJournal journal(platformJournalStore(), log, journalBounds());
  bool journaled = false;
  if (settings.restoreLog && removes(command)) {
    if (int error = log.open(settings.restoreLog, argc, argv)) {
      std::fprintf(stderr, text::kCantOpenLog, error, settings.restoreLog);
      outputsWrittenOut();
      return 2;
    }
    rules.recorder = &log;
    shown.recording = true;
  } else if (!settings.noUndo && removes(command)) {
    std::string why;
    if (journal.start(argc, argv, why)) {
      journaled = true;
      reports.add(journal);
      rules.recorder = &log;
      shown.recording = true;
    } else {
      std::fprintf(stderr, text::kCantJournal, why.c_str(),
                   command.switchPrefix == '/' ? "/no-undo" : "--no-undo");
    }
  }
  auto finishLog = [&] {
    int error = journaled ? journal.finish(tally.counts()) : rules.recorder ? log.finish() : 0;
    if (error) {
      std::fprintf(stderr, text::kCantSyncLog, error);
      tally.countFailure();
    }
  };

  for (std::size_t i = 0; i < command.steps.size(); i++) {
    const Step& step = command.steps[i];
    switch (step.kind) {
      case Step::Kind::usage:
        finishLog();
        printUsage(out, command);
        return exitStatus(out, errors, tally, progress);
      case Step::Kind::version:
        out.line(text::kVersionLine, text::kVersion);
        return exitStatus(out, errors, tally, progress);
      case Step::Kind::sweep:
        state.listOnly = step.switches.listOnly;
        shown.viewScan = step.switches.viewScan;
        shown.diagTrace = step.switches.diagTrace;
        rules.passages = progress || shown.viewScan || shown.diagTrace;
        sweepPath(state, parallel, tally, rules, step.path);
        break;
    }
  }

  shown.viewScan = command.switches.viewScan;
  shown.diagTrace = command.switches.diagTrace;
  finishLog();
  tally.record(Event{EventKind::summary});
  return exitStatus(out, errors, tally, progress);
}
