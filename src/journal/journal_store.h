// Where every removal run keeps its journal, so that `dustr --undo` finds
// it: a directory of the user's own, one file a run. On Linux
// $XDG_STATE_HOME/dustr (by default ~/.local/state/dustr), on Windows
// %LOCALAPPDATA%\dustr. journal_store_linux.cpp and journal_store_win32.cpp
// implement it; the unit tests fake it.
//
// Root runs dustr too, often through sudo with another user's HOME, and the
// journal is written where that user could plant links. So the POSIX store
// takes the home of the effective user (the password database's, when HOME
// belongs to someone else), reaches each directory below it relative to the
// one before without following a link, and uses the directory only when
// every step, and every directory above the home up to the root, belongs to
// the effective user or root and no one else may write it (a sticky one of
// root's on the way, as /tmp, may be). Files in it are made, read and
// removed relative to its handle, never through a link.
//
// Threading: a store is used by one thread at a time (the driver's, before
// and after the sweep). The handle create() gives may be written from any
// thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct JournalFile {
  std::string name;
  std::uint64_t bytes = 0;
};

class JournalStore {
 public:
  virtual ~JournalStore() = default;

  // Opens the directory, making it and what is missing above it down from
  // the home when `make`. Without `make`, a directory not made yet is
  // missing. When it can't be used, `why` says why, in words for a line on
  // standard error.
  enum class Opening { opened, missing, refused };
  virtual Opening open(bool make, std::string& why) = 0;
  // The directory's path, for messages.
  virtual const std::string& where() const = 0;
  // The regular files of the directory with a journal's name, in no order.
  virtual bool list(std::vector<JournalFile>& out, int& error) = 0;
  // A new journal for this run, made only for its owner and held so that
  // no other run prunes it while this one writes: its name, and a handle
  // open for appending (for LogFile::adopt). False when it can't be made:
  // `why` says why.
  virtual bool create(const char* time, std::string& name, std::intptr_t& handle,
                      std::string& why) = 0;
  // The same for a journal whose name is given (a part of a run's journal,
  // journalPartName()). A name that is not a journal's is refused.
  virtual bool createNamed(const std::string& name, std::intptr_t& handle,
                           std::string& why) = 0;
  // Words for a line on standard error: `error`, a code of this platform's.
  virtual std::string explain(int error) const = 0;
  // Journal `name` opened for reading, or null (errno-style `error`).
  virtual std::FILE* read(const char* name, int& error) = 0;
  // Journal `name` opened for appending: 0, or the platform's code.
  virtual int append(const char* name, std::intptr_t& handle) = 0;
  // Removes journal `name`, unless a run still holds it: 0, or the code.
  virtual int remove(const char* name) = 0;
};

JournalStore& platformJournalStore();

// A journal's name: "run-" the UTC time to the nanosecond "Z-" the process
// id ".jsonl", so that names sort as the runs started.
std::string journalName(const char* isoTime, unsigned long processId);
// A part of a run's journal (dustr-mpi: one for each rank but the first that
// removes): the run's journal's name with ".part-" and the part's number
// (from 1, no leading zero) before ".jsonl", as
// "run-20240501T102231.123456789Z-77.part-3.jsonl". It sorts right after its
// run's journal, before any run that started later. `part` from 1; the name
// is empty when `runName` is not a run's journal's name.
std::string journalPartName(const std::string& runName, int part);
// A run's journal or a part of one.
bool isJournalName(const char* name);
// Whether `name` is a part's: then the name of its run's journal and the
// part's number.
bool isJournalPart(const char* name, std::string& runName, int& part);
// The name of the run's journal that journal `name` belongs to: its own, or
// its run's for a part.
std::string runOfJournal(const std::string& name);
