// The restore log's lines: JSON Lines, one record a line. The first line a
// run writes is its header; then one record for each directory, and each
// junk file, before its removal is tried, and the times of each parent
// before its first entry goes. README.md, "Undoing a removal", describes
// every field.
#pragma once

#include <cstddef>

#include "growable.h"
#include "metadata.h"

constexpr int kLogVersion = 1;
// No line of a log is longer: the largest record is a junk file of 1 MiB
// in base64 with its extended attributes.
constexpr std::size_t kMostLogLine = 16u << 20;

enum class RecordKind { header, directory, junk, times };

struct LogRecord {
  RecordKind kind = RecordKind::header;
  int version = 0;       // of a header
  Growable<char> path;   // absolute, as the platform writes it
  Metadata metadata;
};

// Appends the record's line, its line feed included.
bool appendRecord(Growable<char>& line, RecordKind kind, const char* path,
                  std::size_t pathLength, const Metadata& metadata);
// Appends a header line: the time, the host and the command line.
bool appendHeader(Growable<char>& line, const char* time, const char* host, int argc,
                  char** argv);

// Reads one line (without its line feed) into `out`. False when the bytes
// are not a record.
bool parseRecord(const char* line, std::size_t length, LogRecord& out);
