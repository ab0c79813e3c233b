// The journal every removal run keeps in the journal store, so that
// `dustr --undo` can make again what the run removed, and what --undo and
// --history read of the journals kept.
//
// A journal is a restore log of one run: its header, its records, and, when
// the run ends, an end record with what it removed. A run that removed
// nothing leaves no journal, so every run kept can be undone. An undo
// appends an undoing record to each journal it reads before it makes
// anything, and an undone record once everything is back.
// The store keeps the last runs within a number and a size; the oldest go
// first, a run that keeps its journal prunes, and a run never prunes a
// journal still being written.
//
// A run of dustr-mpi keeps its journal in parts: the run's journal, which
// its first rank makes as dustr does, and a part for each other rank that
// removes (journal_store.h names them), each a restore log of that rank's
// removals with a header and an end of its own. The parts belong to their
// run: it counts once, is pruned whole, is shown as one line with what all
// of them removed, and is undone as --undo=N-M undoes several runs, every
// part read with the rest and marked. Parts whose run's journal is gone
// (removed by hand) are still that run: shown, undone and pruned by the
// parts that are left, its time and command those of the first of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/report.h"
#include "journal/journal_store.h"
#include "journal/restore.h"
#include "journal/restore_log.h"
#include "output/output_journal.h"

struct JournalBounds {
  std::size_t runs = 20;
  std::uint64_t bytes = std::uint64_t{1} << 30;
};

// The journals to remove so that those left hold `bounds`: the newest runs
// are kept, and the run whose journal is named `own` always. A run is its
// journal and its parts: it counts once, with the bytes of all of them, and
// goes whole. Oldest first.
std::vector<std::string> journalsToPrune(std::vector<JournalFile> files, const std::string& own,
                                         const JournalBounds& bounds);

// This run's journal in the store. It prunes the store only once the run
// is sure to keep its journal: at the run's first removal, seen in the
// run's events (from then on the journal is kept, whether the run ends or
// is stopped or killed), and again at its end, with the journal's whole
// size. A run that removes nothing removes its journal, prunes nothing and
// takes no place.
class RunJournal final : public Report {
 public:
  RunJournal(JournalStore& store, RestoreLog& log, const JournalBounds& bounds)
      : store_(store), log_(log), bounds_(bounds) {}

  // Makes the journal and writes its header into `log`. False when it
  // can't be made: `why` says why, and no journal is left.
  bool start(int argc, char** argv, std::string& why);
  // The same for part `part` (from 1) of the journal of the run named
  // `runName` (another process's start(), name()): its header names the run
  // and the part. It prunes as the run would, and never its own run.
  bool startPart(const std::string& runName, int part, int argc, char** argv,
                 std::string& why);
  void record(const Event& event) override;
  // Ends the journal (or the part) with what this process removed, as
  // `counts` tell it, and prunes; or removes it when that was nothing,
  // unless `partsRemoved` (a part of this run removed something: the run's
  // journal stays for them, with its end). 0, or the code of the first sync
  // that failed.
  int finish(const Counts& counts, bool partsRemoved = false);
  // The journal's name in the store, once started: what startPart() takes.
  const std::string& name() const { return name_; }

 private:
  bool begin(std::intptr_t handle, int argc, char** argv, const char* run, int part,
             std::string& why);
  void prune();

  JournalStore& store_;
  RestoreLog& log_;
  JournalBounds bounds_;
  std::string name_;
  std::string run_;  // the run's journal's name: name_, or the run's of a part
  bool removalSeen_ = false;
};

// A run kept in the store, as its journals' first and last lines tell.
struct KeptRun {
  std::string name;  // the run's journal's, also when only parts of it are left
  // Its journals in the store: the run's own first, when it is there, then
  // its parts by number.
  std::vector<std::string> journals;
  std::string time;     // when it started, UTC
  std::string endTime;  // when it ended, UTC, if it did: its last part's end
  std::string command;  // as a shell would take it
  bool ended = false;   // every journal of it wrote its end: the counts are known
  std::int64_t removed = 0;  // in all its journals
  std::int64_t removedJunk = 0;
  bool undone = false;   // the last undo of each of its journals made everything again
};

// The runs kept, newest first. False when the store can't be read: `why`
// says why (empty when there is no store yet, and so no run).
bool keptRuns(JournalStore& store, std::vector<KeptRun>& runs, std::string& why);

// Of each run of `runs` (newest first, numbered from 1 as --undo=N takes
// them), the runs it ran at the same time with (one started before
// another ended), itself among them, as the range --undo=N-M takes: such
// runs may have met on one tree. {0, 0} where it ran alone. A run stopped
// early has no known end: it joins the runs it started during, no more.
std::vector<std::pair<std::size_t, std::size_t>> ranAtOnce(const std::vector<KeptRun>& runs);

// --history: one line per run kept, oldest first, numbered as --undo=N
// takes them, with the runs it ran at once with. The exit status.
int printHistory(JournalStore& store, OutputJournal& out);

// The runs --undo=N-M gives back together, the N-th through the M-th last
// (--undo=N: first and last are N), oldest first. False when there are
// none such, with the line why on standard error.
bool runsToUndo(JournalStore& store, long first, long last, std::vector<KeptRun>& runs);
// Journal `name` (one of a run's journals), open for reading, and its
// path; null when it can't be read, with the line why on standard error.
std::FILE* openJournal(JournalStore& store, const std::string& name, std::string& path);
// Notes in each of its journals that `run` was undone: all it holds is back.
void markUndone(JournalStore& store, const KeptRun& run);

// Before an undo makes anything, each journal it reads notes that an undo
// of it began (undoing): an undo stopped part way, even by SIGKILL, is one
// the next undo finishes (restore_plan.h).
class UndoMarks final : public RestoreHooks {
 public:
  UndoMarks(JournalStore& store, const std::vector<KeptRun>& runs)
      : store_(store), runs_(runs) {}
  void beforeFirstChange() override;

 private:
  JournalStore& store_;
  const std::vector<KeptRun>& runs_;
};
