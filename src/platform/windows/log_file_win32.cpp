/*
 * Windows side of LogFile, plus two helpers. A log is opened by path or adopted as a Win32 handle,
 * which is kept in handle_ as an integer. Its size at adoption is recorded in size_. Each append
 * writes at size_ and advances it only when the whole record landed; otherwise it cuts the file
 * back to size_. sync flushes to disk, and close releases the handle and marks it -1. hostName
 * gives the computer name, and utcNow a UTC timestamp with nine fractional digits.
 */
#include <windows.h>

#include <cstdio>

#include "base/growable.h"
#include "journal/log_file.h"

namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// The length is asked with -1, so it counts the terminator and wide.data() ends up terminated.
// OPEN_ALWAYS opens an existing log to be added to, or makes a new one, and adopt then takes the
// handle over.
int LogFile::open(const char* path) {
  int count = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  Growable<wchar_t> wide;
  if (count <= 0 || !wide.extend(static_cast<std::size_t>(count))) return ERROR_INVALID_NAME;
  MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), count);
  HANDLE file = CreateFileW(wide.data(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  return adopt(reinterpret_cast<std::intptr_t>(file));
}

// Takes ownership of the handle: if its size can't be read, it is closed here, so a caller must
// not close it again after a nonzero return.
int LogFile::adopt(std::intptr_t handle) {
  HANDLE file = handleOf(handle);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    int error = static_cast<int>(GetLastError());
    CloseHandle(file);
    return error;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  return 0;
}

// Each record goes at the end the file had after the last whole one.
int LogFile::append(const char* bytes, std::size_t size) {
  // The position is set from size_ on every record, not taken from wherever the handle last stood.
  HANDLE file = handleOf(handle_);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size_);
  DWORD written = 0;
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ||
      !WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr) ||
      written != size) {
    int error = static_cast<int>(GetLastError());
    // After a failed or short write, the file is cut back to the end of the last whole record, so
    // no partial record stays. A short write that left no error code is reported as
    // ERROR_DISK_FULL.
    SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    return error ? error : ERROR_DISK_FULL;
  }
  size_ += size;
  return 0;
}

int LogFile::sync() {
  return FlushFileBuffers(handleOf(handle_)) ? 0 : static_cast<int>(GetLastError());
}

void LogFile::close() {
  // Setting -1 afterwards makes a second close do nothing.
  if (handle_ != -1) CloseHandle(handleOf(handle_));
  handle_ = -1;
}

void hostName(char* out, std::size_t size) {
  DWORD length = static_cast<DWORD>(size);
  // length goes in as the buffer's size. If the call fails, including when the name does not fit,
  // the buffer gets "unknown" instead.
  if (!GetComputerNameA(out, &length)) std::snprintf(out, size, "unknown");
}

void utcNow(char* out, std::size_t size) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  SYSTEMTIME utc;
  FileTimeToSystemTime(&now, &utc);
  ULARGE_INTEGER ticks;
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  // FILETIME counts 100-ns ticks. The remainder by 10,000,000 is the ticks within the current
  // second, and times 100 gives nanoseconds: ticks ending in 0001234567 give 123456700.
  long nanoseconds = static_cast<long>(ticks.QuadPart % 10000000) * 100;
  std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", utc.wYear, utc.wMonth,
                utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, nanoseconds);
}
