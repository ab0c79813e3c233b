// The restore log's lines: JSON Lines, one record a line. The first line a
// run writes is its header; then, for each path named, a tree line with
// where it led; then one record for each directory, and each junk file,
// before its removal is tried, and the times of each parent before its
// first entry goes. A record below the tree holds its path relative to it
// ("below"), and leaves out what is zero or empty (flags, project id,
// extended attributes): version 2. Version 3 adds a note that a removal
// recorded did not happen after all ("kept"), and the start of an undo.
// Version 1 logs, every path absolute and every field written, read as
// before. A run's own journal ends with what the run removed, and an undo
// adds when it began and when it was undone. README.md, "Undoing a
// removal", describes every field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/growable.h"
#include "base/metadata.h"

constexpr int kLogVersion = 3;
// No line of a log is longer: the largest record is a junk file of 1 MiB
// in base64 with its extended attributes.
constexpr std::size_t kMostLogLine = 16u << 20;

// kept: the last directory or junk record of the same path, in the same
// run, stands for a removal that did not happen (the entry held something,
// was refused, or another process removed it first), so a restore of that
// run does not make it. undoing: an undo of the journal began.
enum class RecordKind { header, directory, junk, times, end, undone, tree, kept, undoing };

struct LogRecord {
  RecordKind kind = RecordKind::header;
  int version = 0;       // of a header
  Growable<char> path;   // absolute, as the platform writes it
  bool below = false;    // as parsed: `path` is what follows its tree's path
  bool joined = false;   // as read (log_reader.h): `path` was below a tree, now joined to it
  Metadata metadata;
  Growable<char> time;     // of a header, an end, an undoing and an undone: UTC, ISO 8601
  Growable<char> command;  // of a header: each argument followed by a NUL
  std::int64_t removed = 0;      // of an end: the directories removed
  std::int64_t removedJunk = 0;  // and the junk files
};

// Appends the record's line, its line feed included. With `below`, `path`
// is what follows the path of the last tree line.
bool appendRecord(Growable<char>& line, RecordKind kind, const char* path,
                  std::size_t pathLength, const Metadata& metadata, bool below = false);
// Appends a tree line: the absolute path that the records below it follow.
bool appendTree(Growable<char>& line, const char* path, std::size_t pathLength);
// Appends a header line: the time, the host and the command line. Of a part
// of a run's journal (journal_store.h), also the name of the run's journal
// ("run") and the part's number ("part"), which a reader may pass over: the
// part's records read as a run of their own.
bool appendHeader(Growable<char>& line, const char* time, const char* host, int argc,
                  char** argv, const char* run = nullptr, int part = 0);

// Appends an end line: the run's end, and how many directories and junk
// files it removed.
bool appendEnd(Growable<char>& line, const char* time, std::int64_t removed,
               std::int64_t removedJunk);
// Appends an undoing line (an undo of the run began) or an undone line (it
// made everything again), with when.
bool appendUndoMark(Growable<char>& line, RecordKind kind, const char* time);

// Reads one line (without its line feed) into `out`, as it stands: a path
// below a tree is not joined to it, no field left out is filled in
// (log_reader.h does both). False when the bytes are not a record.
bool parseRecord(const char* line, std::size_t length, LogRecord& out);
