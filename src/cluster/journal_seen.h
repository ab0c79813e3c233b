// Whether every rank sees the journal's directory: the journal of a run is
// its undo, and a rank that removes must record there what it removes.
#pragma once

#include "cluster/mpi_thread.h"

class JournalStore;

// Rank 0 makes a file in the journal directory, and every rank looks for it
// in its own; false, said on standard error, when one doesn't see it. Where
// the store can't be opened or the file made, true: the run then says that
// it keeps no journal, as dustr does.
bool journalSeenByEveryRank(JournalStore& store, RankZeroLink& link);
