/*
 * Builds a sweep's restore-log lines. beginTop() resolves the top's handle to an absolute path in
 * `tree_`, and absolute() rewrites a swept path by putting that path in place of the name as
 * given. Records below the top then carry only what follows `tree_`, marked below. beginTop()
 * comes before the rest, and appendTop() before a kept line for the top.
 */
#include "journal/record_lines.h"

#include <cstring>

#include "base/path_rules.h"

void RecordLines::beginTop(MetadataLayer& layer, DirHandle top, const char* path) {
  namedLength_ = std::strlen(path);
  treeError_ = layer.absolutePath(top, tree_);
}

bool RecordLines::absolute(const char* path, std::size_t length, Growable<char>& out) const {
  // With path "d" named and `tree_` "/home/u/d", "d/x" becomes "/home/u/d/x".
  if (treeError_ || length < namedLength_) return false;
  out.truncate(0);
  return out.append(tree_.data(), tree_.size()) &&
         out.append(path + namedLength_, length - namedLength_);
}

bool RecordLines::appendBelow(Growable<char>& lines, RecordKind kind, const Growable<char>& path,
                              const Metadata& metadata) const {
  // `path` must start with `tree_`: "/home/u/d/x" is written as "/x", for the reader to join back.
  return appendRecord(lines, kind, path.data() + tree_.size(), path.size() - tree_.size(),
                      metadata, true);
}

bool RecordLines::appendBatch(const RemovalRecorder::Batch& batch, const Growable<char>& parent,
                              std::span<const BatchReads::Read> reads, Growable<char>& lines,
                              std::uint64_t& recorded) const {
  // The last read is the batch's directory itself, recorded only when `batch.above` is a handle
  // and its read succeeded.
  const BatchReads::Read& self = reads.back();
  if (batch.above != kNoHandle && self.ok &&
      !appendBelow(lines, RecordKind::directory, parent, self.metadata)) {
    return false;
  }
  Growable<char> entry;
  char separator = pathSyntax().separator;
  for (const BatchReads::Read& read : reads) {
    // Skips reads without a name, of another directory, or that failed.
    if (!read.name || read.dir != batch.parent || !read.ok) continue;
    entry.truncate(0);
    if (!entry.append(parent.data(), parent.size()) || !entry.push(separator) ||
        !entry.append(read.name, std::strlen(read.name)) ||
        !appendBelow(lines, RecordKind::directory, entry, read.metadata)) {
      return false;
    }
    // One bit per recorded entry's index.
    recorded |= std::uint64_t{1} << read.index;
  }
  return true;
}

bool RecordLines::appendTop(Growable<char>& lines, const Growable<char>& top,
                            const Metadata& metadata, const Metadata& parentTimes) {
  std::size_t parent = parentLength(top.data(), top.size());
  topRecorded_.truncate(0);
  // The times line names the parent, the top's path cut to `parent` bytes; both lines are
  // absolute, not below. `topRecorded_` keeps the path for appendKept().
  return topRecorded_.append(top.data(), top.size()) &&
         appendRecord(lines, RecordKind::times, top.data(), parent, parentTimes) &&
         appendRecord(lines, RecordKind::directory, top.data(), top.size(), metadata);
}

bool RecordLines::appendKept(Growable<char>& line, const char* path, std::size_t length,
                             bool top) const {
  Metadata none;
  if (top) {
    return appendRecord(line, RecordKind::kept, topRecorded_.data(), topRecorded_.size(), none);
  }
  Growable<char> entry;
  return absolute(path, length, entry) && appendBelow(line, RecordKind::kept, entry, none);
}
