// The lines of the records of one path named (log_format.h): of what each
// removal loses (a directory, a junk file), of the times of the directories
// it changes, and the notes that a removal recorded did not happen. A
// sweep's paths all start with the path named; the log's all start with
// where that path led when it was opened: its tree line, which the records
// below it then follow, each with its path below the tree.
//
// beginTop() is called by the thread that runs the sweep, before its walks
// start; the rest from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/growable.h"
#include "base/metadata.h"
#include "engine/sweep_rules.h"
#include "journal/batch_reads.h"
#include "journal/log_format.h"
#include "journal/metadata_layer.h"

class RecordLines {
 public:
  // A path's sweep begins: its top as opened (kNoHandle when it could not
  // be), which gives the tree, and the path as named.
  void beginTop(MetadataLayer& layer, DirHandle top, const char* path);
  // The tree's absolute path, and why it is not known (0 when it is).
  const Growable<char>& tree() const { return tree_; }
  int treeError() const { return treeError_; }
  // path[0, length), a path of the sweep, made absolute: the tree's path
  // in place of the path named. False when the tree is not known, or
  // without memory.
  bool absolute(const char* path, std::size_t length, Growable<char>& out) const;
  // Appends the record of `path`, a path absolute() made, below the tree.
  bool appendBelow(Growable<char>& lines, RecordKind kind, const Growable<char>& path,
                   const Metadata& metadata) const;
  // Appends the records of a batch's entries that were read (`reads`), of
  // its parent at `parent` (absolute), the parent's own first. Bit i of
  // `recorded` is set for the i-th name of the batch recorded. False
  // without memory.
  bool appendBatch(const RemovalRecorder::Batch& batch, const Growable<char>& parent,
                   std::span<const BatchReads::Read> reads, Growable<char>& lines,
                   std::uint64_t& recorded) const;
  // Appends the record of the top itself at `top`, its absolute path as
  // its parent resolves it, after the times of that parent. It is a tree of
  // its own (topRecorded()), the one its kept note names.
  bool appendTop(Growable<char>& lines, const Growable<char>& top, const Metadata& metadata,
                 const Metadata& parentTimes);
  const Growable<char>& topRecorded() const { return topRecorded_; }
  // Appends the note that the last record of `path` (of `length` bytes),
  // or with `top` of the top itself, stands for no removal.
  bool appendKept(Growable<char>& line, const char* path, std::size_t length, bool top) const;

 private:
  Growable<char> tree_;
  std::size_t namedLength_ = 0;  // of the path named, which tree_ stands for
  int treeError_ = 0;
  Growable<char> topRecorded_;  // by the thread that removes the top
};
