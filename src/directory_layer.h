// The one seam between the sweep and the platform: open a directory by its
// parent's handle, list it, remove it, and say why the last of those failed.
// directory_layer_posix and directory_layer_win32 implement it; the unit
// tests fake it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "growable.h"

// An open directory: a descriptor on POSIX, a HANDLE on Windows.
using DirHandle = std::intptr_t;
constexpr DirHandle kNoHandle = -1;
// What openChild returns for an entry that is not part of the tree after all
// (another file system is mounted there, or it was swapped for a link since
// the listing): it stands, like a link, and nothing is said of it.
constexpr DirHandle kOutsideTree = -2;

// Which directory a handle holds: device and inode, or volume and file id.
struct DirectoryId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirectoryId&) const = default;
};

// What one listing found: the names of the real subdirectories (not "." or
// "..", not links), each NUL-terminated and appended to a stack that the
// sweep shares between its levels, and whether anything else was there.
struct Listing {
  Growable<char>& subdirectories;
  bool holdsOther = false;
};

enum class ListStatus {
  complete,
  unreadable,  // could not read to the end; lastError() says why
  noMemory,
};

enum class RemoveStatus {
  removed,
  refused,  // lastError() says why
  moved,    // the name no longer refers to the directory that was swept
};

class DirectoryLayer {
 public:
  virtual ~DirectoryLayer() = default;

  // A directory named on the command line, opened as given (links followed).
  virtual DirHandle openTop(const char* path) = 0;
  // Whether `id` is the system's root directory, which is never swept.
  virtual bool isSystemRoot(const DirectoryId& id) = 0;
  // Entry `name` of `parent`, opened only if it is a directory of the same
  // tree at the moment of opening: kNoHandle when that fails, kOutsideTree
  // (see above). `path` is its full path text, for the messages.
  virtual DirHandle openChild(DirHandle parent, const char* name,
                              const char* path) = 0;
  // The parent of `child` again, after the sweep closed it to keep the
  // number of open directories within openBudget().
  virtual DirHandle openParent(DirHandle child, const char* parentPath) = 0;
  virtual bool identify(DirHandle dir, DirectoryId& id) = 0;
  virtual ListStatus list(DirHandle dir, const char* path, Listing& listing) = 0;
  virtual void close(DirHandle dir) = 0;
  // Removes the directory named on the command line through its parent, if
  // `path` still names `swept`; with no `swept` (it could not be opened), if
  // it is an empty directory. With `dryRun`, only says whether the name
  // still leads to a directory that could be removed, and removes nothing.
  virtual RemoveStatus removeTop(const char* path, const DirectoryId* swept,
                                 bool dryRun) = 0;
  virtual bool removeChild(DirHandle parent, const char* name,
                           const char* path) = 0;
  // The platform's code for the last failed open, list or remove.
  virtual int lastError() const = 0;
  // Whether the last failed open ran out of handles: that says nothing about
  // the directory, so it is not tried further.
  virtual bool outOfHandles() const = 0;
  // How many directories the sweep may hold open at once.
  virtual int openBudget() = 0;
  // Whether `dir` lies on a file system whose answers take a network's round
  // trip: reading ahead pays there.
  virtual bool isRemote(DirHandle dir) = 0;
};

// How paths are written on this platform.
struct PathSyntax {
  char separator;          // the one the sweep joins names with
  const char* separators;  // every one the system takes
};

const PathSyntax& pathSyntax();
DirectoryLayer& platformDirectoryLayer();
// Another layer of the platform's, for a thread of its own: the handles of
// one layer are good in every other. Null when there is no memory.
DirectoryLayer* newPlatformDirectoryLayer();
