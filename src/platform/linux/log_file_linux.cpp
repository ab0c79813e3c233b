/*
 * Opens, adopts, appends to, syncs and closes a log file by descriptor, keeping size_ as its known
 * length so that a failed append can be cut back to it; also writes the host name and the current
 * UTC time as text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "journal/log_file.h"

int LogFile::open(const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  return adopt(fd);
}

int LogFile::adopt(std::intptr_t handle) {
  int fd = static_cast<int>(handle);
  struct stat st;
  // When fstat fails the handle is closed here, so a caller does not close it again.
  if (fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return error;
  }
  handle_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

// O_APPEND: every write lands at the end, whoever else appends.
int LogFile::append(const char* bytes, std::size_t size) {
  int fd = static_cast<int>(handle_);
  for (std::size_t done = 0; done < size;) {
    ssize_t put = write(fd, bytes + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    // A write that takes no bytes is reported as ENOSPC; if part of the record was written, the
    // file is truncated back to size_.
    if (put <= 0) {
      int error = put < 0 ? errno : ENOSPC;
      if (done > 0 && ftruncate(fd, static_cast<off_t>(size_)) != 0) return errno;
      return error;
    }
    done += static_cast<std::size_t>(put);
  }
  size_ += size;
  return 0;
}

int LogFile::sync() { return fdatasync(static_cast<int>(handle_)) == 0 ? 0 : errno; }

void LogFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

void hostName(char* out, std::size_t size) {
  if (gethostname(out, size) != 0 || size == 0) {
    std::snprintf(out, size, "unknown");
  }
  out[size - 1] = '\0';
}

void utcNow(char* out, std::size_t size) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  // Nanoseconds use nine digits: 5 ns gives ".000000005Z".
  std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                now.tv_nsec);
}
