// The one seam between the sweep and the platform: open a directory by its
// parent's handle, list it, remove it. Every call's result carries its own
// error. directory_layer_posix and directory_layer_win32 implement it; the
// unit tests fake it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "growable.h"
#include "metadata.h"

// An open directory: a descriptor on POSIX, a HANDLE on Windows.
using DirHandle = std::intptr_t;
constexpr DirHandle kNoHandle = -1;

// Which directory a handle holds: device and inode, or volume and file id.
struct DirectoryId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirectoryId&) const = default;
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

// Which names a listing should hand back among the files.
class NameFilter {
 public:
  virtual ~NameFilter() = default;
  virtual bool matches(const char* name) const = 0;
};

// What one listing found: the names of the real subdirectories (not "." or
// "..", not links), each NUL-terminated and appended to a stack that the
// sweep shares between its levels, and whether anything else was there.
// With `junk`, the regular files of at most kMostJunkBytes whose names it
// matches are not "anything else": their names go to `junkNames`. Every
// entry, whatever it is, adds its mark to `repository` (path_rules.h).
struct Listing {
  Growable<char>& subdirectories;
  bool holdsOther = false;
  const NameFilter* junk = nullptr;
  Growable<char>* junkNames = nullptr;
  unsigned repository = 0;
};

// What is at a path, as the rules about the paths named look around them.
enum class EntryKind { none, directory, other };

constexpr std::int64_t kMostJunkBytes = 1 << 20;

class DirectoryLayer {
 public:
  virtual ~DirectoryLayer() = default;

  // A directory named on the command line, opened as given (links followed).
  virtual Opened openTop(const char* path) = 0;
  // Whether `id` is the system's root directory, which is never swept.
  virtual bool isSystemRoot(const DirectoryId& id) = 0;
  // Entry `name` of `parent`, opened only if it is a directory of the same
  // tree at the moment of opening.
  virtual Opened openChild(DirHandle parent, const char* name) = 0;
  // The parent of `child` again, after the sweep closed it to keep the
  // number of open directories within openBudget().
  virtual Opened openParent(DirHandle child) = 0;
  virtual bool identify(DirHandle dir, DirectoryId& id) = 0;
  // failed: not every entry could be read.
  virtual Result list(DirHandle dir, Listing& listing) = 0;
  virtual void close(DirHandle dir) = 0;
  // Removes the directory named on the command line through its parent, if
  // `path` still names `swept`; with no `swept` (it could not be opened), if
  // it is an empty directory. With `dryRun`, removes nothing and says what
  // the removal would, as far as that can be known without removing. With
  // `parentBefore`, tells when the parent had last changed before.
  virtual Result removeTop(const char* path, const DirectoryId* swept, bool dryRun,
                           Changed* parentBefore) = 0;
  // Removes the empty subdirectory `name` of `parent`, or with `dryRun`
  // says what that would do, as removeTop does.
  virtual Result removeChild(DirHandle parent, const char* name, bool dryRun) = 0;
  // Removes the file `name` of `dir`, a junk file, or says what that would
  // do: outsideTree when it is no junk file any more.
  virtual Result removeFile(DirHandle dir, const char* name, bool dryRun) = 0;
  virtual bool lastChange(DirHandle dir, Changed& changed) = 0;
  // How many directories the sweep may hold open at once, at most `most`.
  virtual int openBudget(int most) = 0;
  // Whether `dir` lies on a file system whose answers take a network's round
  // trip: more threads pay there.
  virtual bool isRemote(DirHandle dir) = 0;

  // What a removal would lose, read for the restore log. All by handle:
  // entry `name` of `dir` (a junk file with its content when `file`), or
  // with no name `dir` itself (its times alone).
  virtual Result describe(DirHandle dir, const char* name, bool file, Metadata& out) = 0;
  // The directory named on the command line, through its parent as
  // removeTop reaches it, that parent's times, and its absolute path as the
  // parent's handle resolves (it may be a top that could not be opened).
  virtual Result describeTop(const char* path, const DirectoryId* swept, Metadata& out,
                             Metadata& parent, Growable<char>& absolute) = 0;
  // The absolute path of `dir`, as the system resolves its handle: 0, or
  // the platform's code.
  virtual int absolutePath(DirHandle dir, Growable<char>& out) = 0;
  // What the absolute `path` names, its last component not followed if it
  // is a link; none also when that can't be told.
  virtual EntryKind kindOf(const char* path) = 0;

  // The restore's steps. It walks an absolute path from its root one
  // component at a time; no step follows a link, and mounts are crossed.
  // openRoot opens the root `path` starts with and says how many of its
  // bytes that took (0 when it is not absolute).
  virtual Opened openRoot(const char* path, std::size_t& rootLength) = 0;
  virtual Opened openStep(DirHandle parent, const char* name) = 0;
  // Makes directory `name` in `parent`, accessible only to its owner, and
  // opens it; failed with the platform's "exists" when something is there.
  virtual Opened makeDirectory(DirHandle parent, const char* name) = 0;
  // Gives `dir` what `from` holds, in this order: owner and group, mode,
  // extended attributes, flags and project id, times. Each field that
  // can't be set goes to `shortfall`.
  virtual void give(DirHandle dir, const Metadata& from, Shortfall& shortfall) = 0;
  // The times of `from` alone.
  virtual void giveTimes(DirHandle dir, const Metadata& from, Shortfall& shortfall) = 0;
  // Makes the file `name` in `dir` with its content and then its metadata;
  // failed with the platform's "exists" when something is there.
  virtual Result makeFile(DirHandle dir, const char* name, const Metadata& from,
                          Shortfall& shortfall) = 0;
};

DirectoryLayer& platformDirectoryLayer();
// Another layer of the platform's, for a thread of its own: the handles of
// one layer are good in every other, but a layer keeps buffers of its own.
// Null when there is no memory.
DirectoryLayer* newPlatformDirectoryLayer();
// Appends a path as the layer gives it (the platform's own text) to `out`
// in UTF-8. False when there is no memory.
bool appendUtf8(const char* text, std::size_t length, Growable<char>& out);
