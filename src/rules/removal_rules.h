// What stays and what goes. From what a walk learnt of a directory (what
// it holds, whether it could be read, its age, whether it is the path named)
// and the run's mode (removal, preview or list), these rules say whether
// the directory goes, is reported, previewed or predicted, or stands; and
// what is left alone on the way: entries the exclusions match, git
// directories, the path named when it is kept. They make no call: the walk
// makes the calls, and asks here. (Whether to try removing a subdirectory
// before opening it is a bet on speed, not a rule of what stays:
// optimistic_removal.h.)
//
// What a directory holds: a file, or any entry that is no directory, is
// content. A junk file is not, unless the exclusions match it: it goes
// with its directory, just before it, and stays when anything else keeps
// the directory. An entry the exclusions match is content, a directory
// among them too; so is a subdirectory that stands, and a listing cut short
// for want of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/path_rules.h"
#include "rules/exclusions.h"
#include "rules/repository_shape.h"

// What a walk learnt of a directory by the time all below it is decided.
struct Findings {
  enum class Read { whole, failed, outOfHandles };

  bool holdsContent = false;
  Read read = Read::whole;  // its opening and listing: failed, or no handle was left
  bool young = false;       // changed within the minimum age, before the run touched it
  bool keptTop = false;     // the path named, which the run keeps (keepsTop)
};

// What becomes of a directory. The first five stand, the last two need the
// handle of the directory it lies in.
enum class Verdict {
  stands,      // nothing to report: it holds content, or it is the top kept
  unread,      // reported as unreadable
  tooYoung,    // reported as changed within the minimum age
  foundEmpty,  // reported as empty: the run lists
  refused,     // reported as a refused removal: no handle was left to read it
  goes,        // removed, or its removal previewed
  predicted,   // unread, in a preview or a run that judges age: what its
               // removal would meet is told
};

// The rules of a path's sweep, the same from its start to its end.
struct RemovalRules {
  bool listOnly = false;  // report empty directories instead of removing
  bool dryRun = false;    // say what would be removed, remove nothing
  bool keepTop = false;   // a path's own directory is never removed or reported
  const Patterns* exclusions = nullptr;  // entries left alone, like files
  bool defaultExcludes = false;  // git directories by shape, and paths named in them
  std::int64_t minAge = 0;  // a directory changed within it stands (ns)
  std::int64_t now = 0;     // when the run started, in ns since 1970

  Verdict decide(const Findings& found) const;
  // Whether its junk files go now, ahead of the directory: only when it
  // was read whole and would go without them.
  bool clearsJunk(const Findings& found) const;

  // Whether anything is removed: not in list mode, nor in a preview.
  bool removes() const { return !listOnly && !dryRun; }
  bool previews() const { return !listOnly && dryRun; }
  // Whether a subdirectory may go before it is opened: when the run
  // removes, and its age need not be read first.
  bool removesUnopened() const { return removes() && minAge <= 0; }

  // Whether the directories' ages are judged, and whether one that last
  // changed at `changedAt` (ns since 1970) is young; one whose times are
  // not known counts as young.
  bool judgesAge() const { return minAge > 0; }
  bool young(bool timesKnown, std::int64_t changedAt) const {
    return !timesKnown || changedAt > now - minAge;
  }

  // Whether the path named, as written, is kept: by -k, or as a name that
  // can't be removed, "." or "..".
  bool keepsTop(const char* path) const;
  // Whether the entry at path[0, length), whose name is its last
  // `nameLength` bytes, is left alone, like a file: the exclusions match its
  // path below the path named, path[0, topLength). The path named itself
  // never is.
  bool leftAlone(const char* path, std::size_t length, std::size_t topLength,
                 std::size_t nameLength, bool directory) const {
    if (!exclusions || length <= topLength + nameLength) return false;
    std::size_t below = topLength + 1;  // past the separator after the top
    return exclusions->matchesPath(path + below, length - below, directory);
  }

  // Whether a directory whose listing noted these marks of git's shape
  // (path_rules.h) is kept whole, unentered, like an excluded entry.
  bool keptWhole(unsigned repositoryMarks) const {
    return defaultExcludes && repositoryMarks == kRepositoryShape;
  }
  // Whether the path named, whose real path (as the system resolves its
  // handle) is path[0, length), lies within what the default excludes
  // keep: a name of it is one of them, or a directory above it has git's
  // shape. `lookUp(entry, directory)` tells whether there is an entry at
  // the path `entry`, and whether it is a directory (a link, not followed,
  // is not): a few calls, once for each path named.
  using LookUp = std::function<bool(const char* entry, bool& directory)>;
  bool withinKeptMetadata(const char* path, std::size_t length, const LookUp& lookUp) const;
};
