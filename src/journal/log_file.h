// The restore log's file, per platform (log_file_linux.cpp,
// log_file_win32.cpp): opened for appending, each record written whole
// with one call, and made durable on request.
#pragma once

#include <cstddef>
#include <cstdint>

class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { close(); }

  // Opens `path` for appending, made when missing so that only its owner
  // may read it (mode 0600). 0, or the platform's code.
  int open(const char* path);
  // Takes a file already open for writing, as a journal store made it: 0,
  // or the platform's code (the handle is closed then).
  int adopt(std::intptr_t handle);
  // Appends `bytes`. A write cut short (a full disk) is undone, so that the
  // file never holds part of a record before a later whole one.
  int append(const char* bytes, std::size_t size);
  // What was appended reaches the disk (fdatasync).
  int sync();
  void close();

 private:
  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;  // what the file held after the last whole record
};

// The machine's name, and the time now in UTC as ISO 8601 with nanoseconds.
void hostName(char* out, std::size_t size);
void utcNow(char* out, std::size_t size);
