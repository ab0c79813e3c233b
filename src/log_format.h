// The restore log's lines: JSON Lines, one record a line. The first line a
// run writes is its header; then one record for each directory, and each
// junk file, before its removal is tried, and the times of each parent
// before its first entry goes. A run's own journal ends with what the run
// removed, and an undo adds when it was undone. README.md, "Undoing a
// removal", describes every field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "growable.h"
#include "metadata.h"

constexpr int kLogVersion = 1;
// No line of a log is longer: the largest record is a junk file of 1 MiB
// in base64 with its extended attributes.
constexpr std::size_t kMostLogLine = 16u << 20;

enum class RecordKind { header, directory, junk, times, end, undone };

struct LogRecord {
  RecordKind kind = RecordKind::header;
  int version = 0;       // of a header
  Growable<char> path;   // absolute, as the platform writes it
  Metadata metadata;
  Growable<char> time;     // of a header, an end and an undone: UTC, ISO 8601
  Growable<char> command;  // of a header: each argument followed by a NUL
  std::int64_t removed = 0;      // of an end: the directories removed
  std::int64_t removedJunk = 0;  // and the junk files
};

// Appends the record's line, its line feed included.
bool appendRecord(Growable<char>& line, RecordKind kind, const char* path,
                  std::size_t pathLength, const Metadata& metadata);
// Appends a header line: the time, the host and the command line.
bool appendHeader(Growable<char>& line, const char* time, const char* host, int argc,
                  char** argv);

// Appends an end line: the run's end, and how many directories and junk
// files it removed.
bool appendEnd(Growable<char>& line, const char* time, std::int64_t removed,
               std::int64_t removedJunk);
// Appends an undone line: when the run was undone.
bool appendUndone(Growable<char>& line, const char* time);

// Reads one line (without its line feed) into `out`. False when the bytes
// are not a record.
bool parseRecord(const char* line, std::size_t length, LogRecord& out);
