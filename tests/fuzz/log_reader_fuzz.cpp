// libFuzzer's target for the restore log's reader: any bytes, read as a
// log, give records or a damage at a line, never a crash, a hang or
// unbounded memory. Every record read is written again and read back the
// same, so the writer and the reader agree on all they pass, in the short
// form (paths below a tree, zeros left out) and the long one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "journal/log_format.h"
#include "journal/log_reader.h"

namespace {

bool same(const Growable<char>& a, const Growable<char>& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// An end, an undoing or an undone record, written again by its own writer.
void endWrittenAgainReadsTheSame(const LogRecord& record) {
  Growable<char> line;
  bool written = record.kind == RecordKind::end
                     ? appendEnd(line, record.time.data() ? record.time.data() : "",
                                 record.removed, record.removedJunk)
                     : appendUndoMark(line, record.kind,
                                      record.time.data() ? record.time.data() : "");
  if (!written) return;
  LogRecord back;
  if (!parseRecord(line.data(), line.size() - 1, back) || back.kind != record.kind ||
      std::strcmp(back.time.data(), record.time.data() ? record.time.data() : "") != 0 ||
      (record.kind == RecordKind::end &&
       (back.removed != record.removed || back.removedJunk != record.removedJunk))) {
    std::abort();
  }
}

// A tree line, written again by its own writer.
void treeWrittenAgainReadsTheSame(const LogRecord& record) {
  Growable<char> line;
  if (!appendTree(line, record.path.data(), record.path.size())) return;
  LogRecord back;
  if (!parseRecord(line.data(), line.size() - 1, back) || back.kind != RecordKind::tree ||
      back.below || !same(back.path, record.path)) {
    std::abort();
  }
}

// Flags and a project id of zero are left out by the writer, and a version
// 2 log reads them back as zero: the same as a version 1 record without them.
unsigned knownOrZero(const Metadata& m) {
  unsigned has = m.has;
  if (!(has & Metadata::kFlags) || m.flags == 0) has &= ~unsigned{Metadata::kFlags};
  if (!(has & Metadata::kProject) || m.project == 0) has &= ~unsigned{Metadata::kProject};
  return has;
}

void writtenAgainReadsTheSame(const LogRecord& record) {
  if (record.kind == RecordKind::header) return;
  if (record.kind == RecordKind::end || record.kind == RecordKind::undone ||
      record.kind == RecordKind::undoing) {
    return endWrittenAgainReadsTheSame(record);
  }
  if (record.kind == RecordKind::tree) return treeWrittenAgainReadsTheSame(record);
  if (record.below) std::abort();  // the reader joins it to its tree
  Growable<char> line;
  if (!appendRecord(line, record.kind, record.path.data(), record.path.size(),
                    record.metadata)) {
    return;
  }
  LogRecord back;
  const Metadata& m = record.metadata;
  const Metadata& r = back.metadata;
  if (!parseRecord(line.data(), line.size() - 1, back) || back.kind != record.kind ||
      !same(back.path, record.path) || r.accessed != m.accessed || r.modified != m.modified) {
    std::abort();
  }
  if (record.kind == RecordKind::times) return;  // its times alone are written
  if (!same(r.xattrs, m.xattrs) || !same(r.content, m.content) ||
      !same(r.security, m.security) || knownOrZero(r) != knownOrZero(m) ||
      ((m.has & Metadata::kMode) && r.mode != m.mode) ||
      ((knownOrZero(m) & Metadata::kFlags) && r.flags != m.flags) ||
      ((knownOrZero(m) & Metadata::kProject) && r.project != m.project)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<LogRecord> records;
  LogReading reading =
      readLogBytes(reinterpret_cast<const char*>(data), size, records);
  if (reading.state == LogReading::whole && size > 0 && data[size - 1] != '\n') std::abort();
  for (const LogRecord& record : records) writtenAgainReadsTheSame(record);
  return 0;
}
