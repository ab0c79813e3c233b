#include "journal/log_reader.h"

#include <cerrno>
#include <new>

namespace {

// Takes the lines one at a time: the first must be a header of a version
// this program reads.
class LineReader {
 public:
  explicit LineReader(std::vector<LogRecord>& records) : records_(records) {}

  // One whole line, without its line feed. False when it ends the reading.
  bool take(const char* line, std::size_t length) {
    reading.line++;
    LogRecord record;
    if (!parseRecord(line, length, record) ||
        (reading.line == 1 && record.kind != RecordKind::header) ||
        (record.kind == RecordKind::header && record.version > kLogVersion) ||
        !complete(record)) {
      reading.state = LogReading::damaged;
      return false;
    }
    try {
      records_.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
      reading.state = LogReading::noMemory;
      return false;
    }
    return true;
  }

  // What is left after the last line feed.
  void end(std::size_t leftover) {
    if (reading.state != LogReading::whole || leftover == 0) return;
    reading.line++;
    reading.state = LogReading::cut;
  }

  // A line longer than any record.
  void tooLong() {
    reading.line++;
    reading.state = LogReading::damaged;
  }

  LogReading reading;

 private:
  // A record as version 2 writes it made whole: its path joined to its
  // tree's, the flags and the project id left out as zero filled in. A
  // header starts a run's lines (two runs may append to one log) and
  // forgets the tree. False for a path below no tree.
  bool complete(LogRecord& record) {
    switch (record.kind) {
      case RecordKind::header:
        version_ = record.version;
        treeKnown_ = false;
        return true;
      case RecordKind::tree:
        tree_.truncate(0);
        treeKnown_ = tree_.append(record.path.data(), record.path.size());
        return treeKnown_;
      case RecordKind::directory:
      case RecordKind::junk:
        if (version_ >= 2) {
          Metadata& m = record.metadata;
          if (!(m.has & Metadata::kFlags)) m.flags = 0;
          if (!(m.has & Metadata::kProject)) m.project = 0;
          m.has |= Metadata::kFlags | Metadata::kProject;
        }
        break;
      default: break;
    }
    if (!record.below) return true;
    if (!treeKnown_) return false;
    Growable<char> path;
    if (!path.append(tree_.data(), tree_.size()) ||
        !path.append(record.path.data(), record.path.size())) {
      return false;
    }
    record.path = std::move(path);
    record.below = false;
    record.joined = true;
    return true;
  }

  std::vector<LogRecord>& records_;
  int version_ = 0;
  Growable<char> tree_;
  bool treeKnown_ = false;
};

}  // namespace

LogReading readLogBytes(const char* bytes, std::size_t size, std::vector<LogRecord>& records) {
  LineReader reader(records);
  std::size_t start = 0;
  for (std::size_t at = 0; at < size; at++) {
    if (bytes[at] != '\n') continue;
    if (at - start > kMostLogLine) {
      reader.tooLong();
      return reader.reading;
    }
    if (!reader.take(bytes + start, at - start)) return reader.reading;
    start = at + 1;
  }
  if (size - start > kMostLogLine) {
    reader.tooLong();
  } else {
    reader.end(size - start);
  }
  return reader.reading;
}

LogReading readLog(std::FILE* file, std::vector<LogRecord>& records) {
  LineReader reader(records);
  Growable<char> line;
  char buffer[65536];
  for (;;) {
    std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    if (got == 0) {
      if (std::ferror(file)) {
        reader.reading.state = LogReading::failed;
        reader.reading.error = errno;
      } else {
        reader.end(line.size());
      }
      return reader.reading;
    }
    for (std::size_t at = 0, start = 0; at < got; at++) {
      bool ends = buffer[at] == '\n';
      if (!ends && at + 1 < got) continue;
      std::size_t piece = at - start + (ends ? 0 : 1);
      if (line.size() + piece > kMostLogLine) {
        reader.tooLong();
        return reader.reading;
      }
      if (!line.append(buffer + start, piece)) {
        reader.reading.state = LogReading::noMemory;
        return reader.reading;
      }
      start = at + 1;
      if (!ends) continue;
      if (!reader.take(line.data(), line.size())) return reader.reading;
      line.truncate(0);
    }
  }
}
