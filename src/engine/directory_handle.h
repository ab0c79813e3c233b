// What the platform's layers take and give: an open directory, which
// directory it is, and what became of a call. Every result carries its own
// error.
#pragma once

#include <cstdint>

// An open directory: a descriptor on POSIX, a HANDLE on Windows.
using DirHandle = std::intptr_t;
constexpr DirHandle kNoHandle = -1;

// Which directory a handle holds: device and inode, or volume and file id.
struct DirectoryId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirectoryId&) const = default;
};

// Which directory a handle holds, by what every client of one file system
// sees alike: its inode number (its file id on Windows) and, where the
// file system keeps one, its birth time in nanoseconds since 1970 (0 where
// it keeps none). The device number is no part of it: two clients of one
// network file system number its device each in its own way.
struct Identity {
  std::uint64_t inode = 0;
  std::int64_t born = 0;
  bool operator==(const Identity&) const = default;
};

// What became of a call.
enum class Outcome {
  done,
  failed,        // `error` says why
  outOfHandles,  // no handle was left (`error` says so): nothing is known
                 // of the directory itself
  // Not a directory of this tree after all: another file system is mounted
  // there, or it was swapped for a link since the listing. It stands, like
  // a link, and nothing is said of it.
  outsideTree,
  moved,     // the name no longer leads to the directory that was swept
  noMemory,
  unrecorded,  // its restore record could not be written (`error` says why)
  // An entry a listing named is no longer there: another process removed
  // it (or moved it away) first. It counts as not there, and nothing
  // failed.
  gone,
};

struct Result {
  Outcome outcome = Outcome::done;
  int error = 0;  // the platform's code, for failed and outOfHandles
  bool ok() const { return outcome == Outcome::done; }
};

struct Opened {
  DirHandle handle = kNoHandle;  // when result.ok()
  Result result;
};

// When a directory last changed, its status or its contents (on Windows
// also its creation), in nanoseconds since 1970, and which directory it is.
struct Changed {
  DirectoryId id;
  std::int64_t at = 0;
};
