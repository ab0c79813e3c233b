// --restore FILE: makes again every directory of a restore log that is
// missing now, parents before children, then the junk files, and last
// gives each directory something was made in the times it had before the
// run. What exists is left as it is. Each path is walked from its root one
// component at a time, relative to the handle of the one before, following
// no link, so a link planted in the path stops that record and leads
// nowhere.
#pragma once

#include <vector>

#include "log_format.h"
#include "metadata_layer.h"
#include "report.h"
#include "sweep_rules.h"

// Reports what it makes, would make (dryRun) or can't; every failure
// counts in `state`.
void restoreRecords(std::vector<LogRecord>& records, MetadataLayer& layer, Report& report,
                    RunState& state, bool dryRun);
