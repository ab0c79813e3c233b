// The sweep's seam to the platform: open a directory by its parent's
// handle, list it, remove it, and tell where a path named lies.
// directory_layer_linux and
// directory_layer_win32 implement it; the unit tests fake it.
//
// A layer is used by one walk at a time, on whichever thread runs that
// walk: a walk may go on on another thread, with that thread's layer, and
// a handle opened through one layer is good in every other. So a layer
// keeps no state of a directory: what is learnt of one travels with its
// handle, in the walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/growable.h"
#include "base/metadata.h"
#include "engine/directory_handle.h"
#include "rules/name_filter.h"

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
  // Which directory `dir` is, by what another client of its file system
  // sees alike (directory_handle.h), for a subtree's ticket.
  virtual bool identityOf(DirHandle dir, Identity& identity) = 0;
  // The directory `below` beneath `top`: a relative path, its names joined
  // by the platform's separator, opened only if every name on the way is a
  // directory of the same tree (no link, no mount point on the way, nothing
  // above `top`); else outsideTree, or failed. With its identity, for the
  // caller to check against a ticket. `top` may be held by every thread at
  // once: the call only reads it, so walks on several threads may open
  // beneath one handle, each through its own layer.
  virtual Opened openBeneath(DirHandle top, const char* below, Identity& identity) = 0;
  // failed: not every entry could be read.
  virtual Result list(DirHandle dir, Listing& listing) = 0;
  // Whether listing `dir` sets its access time. The opens ask the system
  // not to, which it allows the directory's owner and a privileged
  // process; where it refused, the open was tried again without asking.
  virtual bool listingTouches(DirHandle dir) = 0;
  virtual void close(DirHandle dir) = 0;
  // Removes the directory named on the command line through its parent, if
  // `path` still names `swept`; with no `swept` (it could not be opened), if
  // it is an empty directory. With `dryRun`, removes nothing and says what
  // the removal would, as far as that can be known without removing. With
  // `parentBefore`, tells when the parent had last changed before.
  virtual Result removeTop(const char* path, const DirectoryId* swept, bool dryRun,
                           Changed* parentBefore) = 0;
  // What removing any entry of `dir` would be refused for, as far as that
  // can be told without removing: the same answer for every entry, so the
  // sweep asks once for each directory it holds open, and keeps the answer
  // with the handle.
  virtual Result refusalIn(DirHandle dir) = 0;
  // Removes the empty subdirectory `name` of `parent`, or with `dryRun`
  // says what else than refusalIn(parent) would refuse that.
  virtual Result removeChild(DirHandle parent, const char* name, bool dryRun) = 0;
  // Removes the file `name` of `dir`, a junk file, or with `dryRun` says
  // what else than refusalIn(dir) would refuse that: outsideTree when it is
  // no junk file any more.
  virtual Result removeFile(DirHandle dir, const char* name, bool dryRun) = 0;
  virtual bool lastChange(DirHandle dir, Changed& changed) = 0;
  // How many directories the sweep may hold open at once, at most `most`.
  virtual int openBudget(int most) = 0;

  // Where a path named lies, for what the default excludes keep around it
  // (removal_rules.h): asked by the walk that starts the path, once. (The
  // restore log asks the metadata layer for absolute paths of its own.)
  // The absolute path of `dir`, as the system resolves its handle: 0, or
  // the platform's code.
  virtual int absolutePath(DirHandle dir, Growable<char>& out) = 0;
  // What the absolute `path` names, its last component not followed if it
  // is a link; none also when that can't be told.
  virtual EntryKind kindOf(const char* path) = 0;
};

DirectoryLayer& platformDirectoryLayer();
// Another layer of the platform's, for a thread of its own: a layer keeps
// buffers of its own. Null when there is no memory.
DirectoryLayer* newPlatformDirectoryLayer();
