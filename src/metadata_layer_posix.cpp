// The restore log's and the restore's layer on Linux: what a removal
// loses is read through one descriptor opened below the sweep's, without
// following a link; what is made again is made and given its metadata
// through descriptors, one component at a time.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "directory_calls_posix.h"
#include "metadata_layer.h"

namespace {

using posix::failure;
using posix::idOf;
using posix::kDirectoryFlags;
using posix::openedAs;
using posix::ProcPath;

std::int64_t nanosecondsOf(const struct timespec& time) {
  return time.tv_sec * 1000000000LL + time.tv_nsec;
}

struct timespec timespecOf(std::int64_t nanoseconds) {
  std::int64_t seconds = nanoseconds / 1000000000LL;
  std::int64_t rest = nanoseconds % 1000000000LL;
  if (rest < 0) {
    seconds--;
    rest += 1000000000LL;
  }
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest)};
}

// The extended attributes of what `fd` holds, each that can be read;
// through /proc for a descriptor opened with O_PATH.
bool readXattrs(int fd, bool pathOnly, Metadata& out) {
  ProcPath proc(fd);
  auto list = [&](char* buffer, std::size_t size) {
    return pathOnly ? listxattr(proc.text, buffer, size) : flistxattr(fd, buffer, size);
  };
  auto get = [&](const char* name, char* buffer, std::size_t size) {
    return pathOnly ? getxattr(proc.text, name, buffer, size)
                    : fgetxattr(fd, name, buffer, size);
  };
  char small[1024];
  Growable<char> large;
  char* names = small;
  ssize_t length = list(small, sizeof small);
  while (length < 0 && errno == ERANGE) {
    ssize_t wanted = list(nullptr, 0);
    if (wanted < 0) break;
    large.truncate(0);
    if (!large.extend(static_cast<std::size_t>(wanted))) return false;
    names = large.data();
    length = list(names, static_cast<std::size_t>(wanted));
  }
  if (length <= 0) return true;  // none, or none that can be read
  Growable<char> value;
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const char* name = names + at;
    value.truncate(0);
    if (!value.extend(1024)) return false;
    ssize_t size = get(name, value.data(), value.size());
    while (size < 0 && errno == ERANGE) {
      ssize_t wanted = get(name, nullptr, 0);
      if (wanted < 0) break;
      value.truncate(0);
      if (!value.extend(static_cast<std::size_t>(wanted))) return false;
      size = get(name, value.data(), value.size());
    }
    if (size < 0) continue;
    if (!out.addXattr(name, value.data(), static_cast<std::uint32_t>(size))) return false;
  }
  return true;
}

// Up to kMostJunkBytes of a regular file; false when it holds more.
bool readContent(int fd, Growable<char>& content) {
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (content.size() + static_cast<std::size_t>(got) > kMostJunkBytes) {
      errno = EFBIG;
      return false;
    }
    if (!content.append(buffer, static_cast<std::size_t>(got))) {
      errno = ENOMEM;
      return false;
    }
  }
}

bool writeAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

class PosixMetadataLayer final : public MetadataLayer {
 public:
  // The entry is opened without following a link, and all of it is read
  // through that one descriptor. A directory this user may not read is
  // opened for its path alone (O_PATH): then its flags can't be read.
  Result describe(DirHandle dir, const char* name, bool file, Metadata& out) override {
    out.clear();
    int parent = static_cast<int>(dir);
    if (!name) {
      struct stat st;
      if (fstat(parent, &st) != 0) return failure();
      takeStat(st, out);
      return Result{};
    }
    int kind = file ? O_NONBLOCK : O_DIRECTORY;
    bool pathOnly = false;
    int fd = openat(parent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | kind);
    if (fd < 0 && errno == EACCES && !file) {
      fd = openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | kind);
      pathOnly = true;
    }
    if (fd < 0) return failure();
    Result result = describeOpen(fd, pathOnly, file, out);
    ::close(fd);
    return result;
  }

  Result describeTop(const char* path, const DirectoryId* swept, Metadata& out,
                     Metadata& parent, Growable<char>& absolute) override {
    Growable<char> above;
    const char* name = posix::splitLast(path, above);
    if (!name) return failure();
    Growable<char> bare;
    if (!bare.append(name, std::strcspn(name, "/"))) return failure(ENOMEM);
    int parentFd = open(above.data(), kDirectoryFlags);
    if (parentFd < 0) return failure();
    Result result = describe(parentFd, bare.data(), false, out);
    DirectoryId id;
    struct stat st;
    if (result.ok() && swept &&
        (fstatat(parentFd, bare.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
         (id = idOf(st)) != *swept)) {
      result = Result{Outcome::moved, 0};
    }
    if (result.ok()) result = describe(parentFd, nullptr, false, parent);
    if (result.ok()) {
      int error = absolutePath(parentFd, absolute);
      if (!error && absolute.size() > 1 && !absolute.push('/')) error = ENOMEM;
      if (!error && !absolute.append(bare.data(), bare.size())) error = ENOMEM;
      if (error) result = failure(error);
    }
    ::close(parentFd);
    return result;
  }

  int absolutePath(DirHandle dir, Growable<char>& out) override {
    return posix::absolutePath(dir, out);
  }

  Opened openRoot(const char* path, std::size_t& rootLength) override {
    rootLength = 0;
    if (path[0] != '/') return Opened{kNoHandle, failure(EINVAL)};
    rootLength = 1;
    return openedAs(open("/", kDirectoryFlags));
  }

  // Opened to be read where that is allowed, else for its path alone: a
  // directory made again below one with mode 0700 of another owner is
  // still reached as root's tools reach it.
  Opened openStep(DirHandle parent, const char* name) override {
    int fd = openNoLink(static_cast<int>(parent), name, kDirectoryFlags);
    if (fd < 0 && errno == EACCES) {
      fd = openNoLink(static_cast<int>(parent), name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return openedAs(fd);
  }

  Opened makeDirectory(DirHandle parent, const char* name) override {
    if (mkdirat(static_cast<int>(parent), name, 0700) != 0) {
      return Opened{kNoHandle, failure()};
    }
    return openedAs(openNoLink(static_cast<int>(parent), name, kDirectoryFlags));
  }

  void give(DirHandle dir, const Metadata& from, Shortfall& shortfall) override {
    int fd = static_cast<int>(dir);
    if ((from.has & Metadata::kOwner) && fchown(fd, from.owner, from.group) != 0) {
      shortfall.lacks("owner", nullptr, errno);
    }
    if ((from.has & Metadata::kMode) && fchmod(fd, from.mode & 07777) != 0) {
      shortfall.lacks("mode", nullptr, errno);
    }
    for (XattrCursor at(from.xattrs); at.next();) {
      if (fsetxattr(fd, at.name, at.value, at.size, 0) != 0) {
        shortfall.lacks("xattr", at.name, errno);
      }
    }
    dropUnrecorded(fd, from.xattrs, shortfall);
    if (from.has & Metadata::kFlags) giveFlags(fd, from.flags, shortfall);
    if (from.has & Metadata::kProject) giveProject(fd, from.project, shortfall);
    giveTimes(dir, from, shortfall);
  }

  void giveTimes(DirHandle dir, const Metadata& from, Shortfall& shortfall) override {
    if (!(from.has & Metadata::kTimes)) return;
    struct timespec times[2] = {timespecOf(from.accessed), timespecOf(from.modified)};
    int fd = static_cast<int>(dir);
    if (futimens(fd, times) == 0) return;
    if (errno == EBADF && utimensat(AT_FDCWD, ProcPath(fd).text, times, 0) == 0) return;
    shortfall.lacks("times", nullptr, errno);
  }

  Result makeFile(DirHandle dir, const char* name, const Metadata& from,
                  Shortfall& shortfall) override {
    int fd = openat(static_cast<int>(dir), name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failure();
    if (!writeAll(fd, from.content.data(), from.content.size())) {
      shortfall.lacks("content", nullptr, errno);
    }
    give(fd, from, shortfall);
    ::close(fd);
    return Result{};
  }

 private:
  void close(DirHandle dir) override { ::close(static_cast<int>(dir)); }

 private:
  static void takeStat(const struct stat& st, Metadata& out) {
    out.mode = st.st_mode & 07777;
    out.owner = st.st_uid;
    out.group = st.st_gid;
    out.accessed = nanosecondsOf(st.st_atim);
    out.modified = nanosecondsOf(st.st_mtim);
    out.has |= Metadata::kMode | Metadata::kOwner | Metadata::kTimes;
  }

  // The inode flags and the project id are read where the file system has
  // them; one that answers that it has not is not asked again.
  Result describeOpen(int fd, bool pathOnly, bool file, Metadata& out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return failure();
    if (file && (!S_ISREG(st.st_mode) || st.st_size > kMostJunkBytes)) {
      return Result{Outcome::outsideTree, 0};
    }
    takeStat(st, out);
    if (!readXattrs(fd, pathOnly, out)) return failure(ENOMEM);
    if (!pathOnly && st.st_dev != noFlagsOn_) {
      int flags = 0;
      if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        out.flags = static_cast<std::uint32_t>(flags);
        out.has |= Metadata::kFlags;
      } else if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL) {
        noFlagsOn_ = st.st_dev;
      }
    }
    if (!pathOnly && st.st_dev != noProjectOn_) {
      struct fsxattr attributes {};
      if (ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0) {
        out.project = attributes.fsx_projid;
        out.has |= Metadata::kProject;
      } else if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL) {
        noProjectOn_ = st.st_dev;
      }
    }
    if (file) {
      if (!readContent(fd, out.content)) return failure();
      out.has |= Metadata::kContent;
    }
    return Result{};
  }

  // What a new entry took from its parent and the original had not: the
  // ACLs a default ACL hands down.
  static void dropUnrecorded(int fd, const Growable<char>& recorded, Shortfall& shortfall) {
    Metadata now;
    if (!readXattrs(fd, false, now)) return;
    for (XattrCursor at(now.xattrs); at.next();) {
      bool kept = false;
      for (XattrCursor was(recorded); !kept && was.next();) {
        kept = std::strcmp(was.name, at.name) == 0;
      }
      if (!kept && fremovexattr(fd, at.name) != 0 && errno != ENODATA) {
        shortfall.lacks("xattr", at.name, errno);
      }
    }
  }

  // Only what differs is set: bits the file system keeps for itself (an
  // index, extents) are no one's to give.
  static void giveFlags(int fd, std::uint32_t flags, Shortfall& shortfall) {
    int now = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 && static_cast<std::uint32_t>(now) == flags) {
      return;
    }
    int wanted = static_cast<int>(flags);
    if (ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) shortfall.lacks("flags", nullptr, errno);
  }

  static void giveProject(int fd, std::uint32_t project, Shortfall& shortfall) {
    struct fsxattr attributes {};
    if (ioctl(fd, FS_IOC_FSGETXATTR, &attributes) != 0) {
      if (project != 0) shortfall.lacks("project id", nullptr, errno);
      return;
    }
    if (attributes.fsx_projid == project) return;
    attributes.fsx_projid = project;
    if (ioctl(fd, FS_IOC_FSSETXATTR, &attributes) != 0) {
      shortfall.lacks("project id", nullptr, errno);
    }
  }

  // One component, no link followed; mounts are crossed. A link is refused
  // as a link (ELOOP), not as something that is no directory.
  static int openNoLink(int parent, const char* name, int flags) {
    int fd = posix::openBelow(parent, name, flags, RESOLVE_NO_SYMLINKS);
    if (fd >= 0 || errno != ENOSYS) return fd;
    return openat(parent, name, flags | O_NOFOLLOW);
  }

  // Read by every thread that records.
  std::atomic<dev_t> noFlagsOn_{~dev_t{0}};
  std::atomic<dev_t> noProjectOn_{~dev_t{0}};
};

}  // namespace

MetadataLayer& platformMetadataLayer() {
  static PosixMetadataLayer layer;
  return layer;
}
