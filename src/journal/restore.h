// --restore FILE and --undo: makes again every directory a log's runs
// removed that is missing now (restore_plan.h says which records count),
// parents before children, then the junk files, and last gives each
// directory something was made in the times it had before the runs. What
// exists is left as it is. Each path is walked from its root one component
// at a time, relative to the handle of the one before, following no link,
// so a link planted in the path stops that record and leads nowhere.
//
// Each directory and junk file is made under a name of the restore's own
// in its parent, given all its metadata, and then renamed to its own name,
// replacing nothing: nothing half made ever stands under a name restored.
// An empty directory left under that name by a restore that was killed is
// taken over. A restore stops between two entries, never within one.
#pragma once

#include <string>
#include <vector>

#include "engine/report.h"
#include "journal/log_format.h"
#include "journal/metadata_layer.h"

// What a restore asks of whoever runs it.
class RestoreHooks {
 public:
  virtual ~RestoreHooks() = default;
  // Once, before the first entry is made (never in a preview): an undo
  // notes in its journal that it began.
  virtual void beforeFirstChange() {}
  // Asked before each entry: true stops the restore there (an interrupt
  // came). The directories something was made in still get their times.
  virtual bool stopNow();
};

// Reports what it makes, would make (dryRun) or can't. False when it was
// stopped.
bool restoreRecords(const std::vector<LogRecord>& records, MetadataLayer& layer,
                    Report& report, bool dryRun, RestoreHooks* hooks = nullptr);

// The name a restore makes `name` under, in the same directory: a fixed
// prefix and a hash of the name, which no one else would choose.
std::string temporaryName(const std::string& name);
