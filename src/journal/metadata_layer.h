// The seam to the platform of the restore log and the restore: what a
// removal loses, read through the sweep's handles before it is tried, and
// the steps that make it all again. metadata_layer_linux and
// metadata_layer_win32 implement it; the unit tests fake it.
//
// Safe from every thread: the restore log reads through it from every
// thread that removes.
#pragma once

#include <cstddef>

#include "base/growable.h"
#include "base/metadata.h"
#include "engine/directory_handle.h"

class MetadataLayer {
 public:
  virtual ~MetadataLayer() = default;

  // What a removal would lose, read for the restore log. All by handle:
  // entry `name` of `dir` (a junk file with its content when `file`), or
  // with no name `dir` itself (its times alone).
  virtual Result describe(DirHandle dir, const char* name, bool file, Metadata& out) = 0;
  // The directory named on the command line, through its parent as the
  // sweep's removal reaches it, that parent's times, and its absolute path
  // as the parent's handle resolves (it may be a top that could not be
  // opened).
  virtual Result describeTop(const char* path, const DirectoryId* swept, Metadata& out,
                             Metadata& parent, Growable<char>& absolute) = 0;
  // The absolute path of `dir`, as the system resolves its handle: 0, or
  // the platform's code.
  virtual int absolutePath(DirHandle dir, Growable<char>& out) = 0;

  // The restore's steps. It walks an absolute path from its root one
  // component at a time; no step follows a link, and mounts are crossed.
  // openRoot opens the root `path` starts with and says how many of its
  // bytes that took (0 when it is not absolute).
  virtual Opened openRoot(const char* path, std::size_t& rootLength) = 0;
  virtual Opened openStep(DirHandle parent, const char* name) = 0;
  // Whether anything is at `name` in `parent`, a link included: ok, or
  // failed with the platform's "not found", or why it can't be told.
  virtual Result lookUp(DirHandle parent, const char* name) = 0;
  // What a restore makes, it makes under a name of its own and renames
  // once it is whole, so that nothing half made stands under the name it
  // restores.
  //
  // Makes directory `name` in `parent`, accessible only to its owner, and
  // opens it so that it can be given its metadata and renamed; failed with
  // the platform's "exists" when something is there.
  virtual Opened makeDirectory(DirHandle parent, const char* name) = 0;
  // Opens directory `name` of `parent` as makeDirectory does, when it is
  // one, empty and no link: what a restore stopped part way made. Failed
  // otherwise.
  virtual Opened openEmpty(DirHandle parent, const char* name) = 0;
  // Gives `dir` what `from` holds, in this order: owner and group, mode,
  // extended attributes, flags and project id, times. Each field that
  // can't be set goes to `shortfall`.
  virtual void give(DirHandle dir, const Metadata& from, Shortfall& shortfall) = 0;
  // The times of `from` alone.
  virtual void giveTimes(DirHandle dir, const Metadata& from, Shortfall& shortfall) = 0;
  // Makes the file `name` in `dir` with its content and then its metadata,
  // and opens it as makeDirectory does; failed with the platform's
  // "exists" when something is there.
  virtual Opened makeFile(DirHandle dir, const char* name, const Metadata& from,
                          Shortfall& shortfall) = 0;
  // Renames entry `from` of `parent`, opened as `entry`, to `to` in the
  // same parent, replacing nothing: failed with the platform's "exists"
  // when something is at `to`.
  virtual Result rename(DirHandle parent, DirHandle entry, const char* from,
                        const char* to) = 0;
  // Removes what a restore made under `name` in `parent` and could not
  // rename: an empty directory, or a file (the name alone, never what a
  // link leads to).
  virtual Result discard(DirHandle parent, const char* name, bool directory) = 0;
  // Closes what openRoot, openStep, makeDirectory, openEmpty and makeFile
  // opened.
  virtual void close(DirHandle dir) = 0;
};

MetadataLayer& platformMetadataLayer();
