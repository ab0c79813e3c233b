// The restore log's file as the records reach it: the run's header first;
// for each path named, its tree line ahead of the first record below it;
// the kept notes, which wait for the next write; and the run's end. A
// write reaches the file whole, under one lock, with one call, so that a
// crash or a kill at any moment leaves no record in part; the syncer makes
// it durable within the second.
//
// Records may come from every thread once the log is open. open(),
// adopt(), beginTree() and finish() are called by the thread that runs the
// sweep, between its walks.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/growable.h"
#include "engine/directory_handle.h"
#include "journal/log_file.h"
#include "journal/log_syncer.h"

class LogWriter {
 public:
  LogWriter() = default;
  ~LogWriter() { finish(); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Opens `path` and writes the run's header: 0, or the platform's code.
  int open(const char* path, int argc, char** argv);
  // The same for a file already open for writing (a journal store's); of a
  // part of a run's journal, the header names the run's journal and the
  // part (log_format.h).
  int adopt(std::intptr_t handle, int argc, char** argv, const char* run = nullptr,
            int part = 0);
  // A path's sweep begins: the next write starts with its tree line.
  void beginTree();
  // Appends `lines`, after the notes that wait and, the first time since
  // beginTree(), after the tree line of `tree`: done, or unrecorded.
  Result write(const Growable<char>& lines, const Growable<char>& tree);
  // Keeps the kept note `line` for the next write (whatever thread makes
  // it), or writes it now when there is no memory to keep it.
  void note(const Growable<char>& line);
  // Writes the notes that wait.
  void notesOut();
  // Appends the run's end: how many directories and junk files it removed.
  int end(std::int64_t removed, std::int64_t removedJunk);
  // Writes the notes that wait, makes what was written durable and closes
  // the file (also one whose header could not be written): 0, or the code
  // of the first sync that failed.
  int finish();

 private:
  int begin(int argc, char** argv, const char* run, int part);
  void lockAwake();
  void writeNotes();

  LogFile file_;
  LogSyncer syncer_{file_};
  std::mutex mutex_;          // guards what follows, and each append
  Growable<char> notes_;      // kept notes that wait for the next write
  bool treeWritten_ = false;  // since beginTree()
  bool opened_ = false;       // the header is in the file
  int syncError_ = 0;
};
