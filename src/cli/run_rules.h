// What every process that sweeps for a run takes from its command line:
// the rules each path is swept by, the parallel sweep's way, and the
// settings the tests fix through the environment.
#pragma once

#include <cstdint>

#include "cli/options.h"
#include "engine/parallel_sweep.h"
#include "engine/sweep_rules.h"
#include "journal/undo.h"
#include "rules/choice.h"

// DUSTR_OPTIMISTIC, DUSTR_OFFER_ALL and DUSTR_READS_AT_ONCE fix, for tests,
// what the sweep and the restore log would choose by what they measure:
// "always" or "never". DUSTR_ADOPT_BY_TICKET=always has every subtree
// handed over opened by its ticket, as on another machine;
// DUSTR_HAND_TO_RANKS=always has dustr-mpi hand every subtree it can to
// another rank, none to a thread of its own.
Choice fixedChoice(const char* variable);

// The rules of `command`'s run, the same for every path (a step sets its
// listing and its traces), judged against `now`. Not set here: the first
// changes, kept by a run of several paths that ages.
void setSweepRules(SweepRules& rules, const CommandLine& command, std::int64_t now);

// The parallel sweep `command` asks for, by the settings the tests fix.
void setUpParallelSweep(ParallelSweep& parallel);
// What the walks ahead of the output hold back before they pause:
// ParallelSweep::kMostHeldBytes, or DUSTR_MOST_HELD_BYTES (tests).
std::int64_t mostHeldBytes();

// DUSTR_JOURNAL_RUNS and DUSTR_JOURNAL_BYTES set, for tests, how many runs
// the journal store keeps, and how many bytes in all.
JournalBounds journalBounds();
