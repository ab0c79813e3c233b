// What both POSIX layers call: results from errno, opening one component
// below a descriptor, a descriptor's absolute path, and splitting a path
// named on the command line into its parent and its last component.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/growable.h"
#include "base/path_rules.h"
#include "engine/directory_handle.h"

namespace posix {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

inline Result failure() {
  int error = errno;
  return Result{error == EMFILE || error == ENFILE ? Outcome::outOfHandles
                                                    : Outcome::failed,
                error};
}

inline Result failure(int error) {
  errno = error;
  return failure();
}

// The result of a call on an entry a listing named: ENOENT says that it is
// gone.
inline Result goneIfMissing(Result result) {
  if (result.outcome == Outcome::failed && result.error == ENOENT) result.outcome = Outcome::gone;
  return result;
}

inline Result failureOrGone() { return goneIfMissing(failure()); }

inline Opened openedAs(int fd) {
  if (fd < 0) return Opened{kNoHandle, failure()};
  return Opened{fd, Result{}};
}

inline DirectoryId idOf(const struct stat& st) {
  return DirectoryId{static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino)};
}

// openat2(2): `name` in `parent`, resolved as `resolve` allows. Kernels
// before 5.6 lack it: then -1 with ENOSYS, and the kernel is not asked
// again.
inline int openBelow(int parent, const char* name, int flags, std::uint64_t resolve) {
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  int fd = static_cast<int>(syscall(SYS_openat2, parent, name, &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
  return fd;
}

// "a/b//" is "b" in "a", "b" is "b" in ".", "/b" is "b" in "/". Returns
// the last component (inside `path`) with `parent` filled, or null with
// errno set as rmdir(2) would set it.
inline const char* splitLast(const char* path, Growable<char>& parent) {
  auto error = [](int code) -> const char* {
    errno = code;
    return nullptr;
  };
  NameSpan last = lastName(path, std::strlen(path));
  const char* name = path + last.start;
  std::size_t nameLength = last.end - last.start;
  if (nameLength == 0) return error(EBUSY);  // the root itself
  if (nameLength == 1 && name[0] == '.') return error(EINVAL);
  if (nameLength == 2 && name[0] == '.' && name[1] == '.') return error(ENOTEMPTY);
  std::size_t parentEnd = parentLength(path, last.end);
  bool ok = parentEnd == 0 ? parent.append(".", 1) : parent.append(path, parentEnd);
  if (!ok) return error(ENOMEM);
  return name;
}

// The file behind `fd` by the kernel's own link to it, for the calls that
// take no descriptor opened with O_PATH. No name is looked up.
struct ProcPath {
  explicit ProcPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};

// The absolute path of `dir` as the kernel resolves the descriptor: 0, or
// an errno (ENOENT for one that no longer has a path).
inline int absolutePath(DirHandle dir, Growable<char>& out) {
  if (dir == kNoHandle) return EBADF;
  ProcPath proc(static_cast<int>(dir));
  for (std::size_t room = 256;; room *= 4) {
    out.truncate(0);
    if (!out.extend(room)) return ENOMEM;
    ssize_t length = readlink(proc.text, out.data(), room);
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) < room) {
      out.truncate(static_cast<std::size_t>(length));
      return out.size() > 0 && out[0] == '/' ? 0 : ENOENT;
    }
  }
}

}  // namespace posix
