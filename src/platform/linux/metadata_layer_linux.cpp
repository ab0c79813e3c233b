// The restore log's and the restore's layer on Linux: what a removal
// loses is read relative to the sweep's descriptor of its parent, without
// following a link and, where the kernel allows, without opening it; what
// is made again is made and given its metadata through descriptors, one
// component at a time.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "journal/metadata_layer.h"
#include "platform/linux/directory_calls_linux.h"
#include "platform/linux/file_system_traits_linux.h"

namespace {

using posix::failure;
using posix::idOf;
using posix::kDirectoryFlags;
using posix::openedAs;
using posix::ProcPath;

std::int64_t nanosecondsOf(const struct timespec& time) {
  return time.tv_sec * 1000000000LL + time.tv_nsec;
}

std::int64_t nanosecondsOf(const struct statx_timestamp& time) {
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

// The calls that read relative to a directory, newer than the C library:
// listxattrat and getxattrat (Linux 6.13), file_getattr (6.17). A kernel
// without one answers ENOSYS, and is not asked again.
#ifndef __NR_getxattrat
#define __NR_getxattrat 464
#endif
#ifndef __NR_listxattrat
#define __NR_listxattrat 465
#endif
#ifndef __NR_file_getattr
#define __NR_file_getattr 468
#endif

struct XattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};

struct FileAttr {
  std::uint64_t xflags;
  std::uint32_t extsize;
  std::uint32_t nextents;
  std::uint32_t projid;
  std::uint32_t cowextsize;
};

class KernelCall {
 public:
  explicit KernelCall(long number) : number_(number) {}
  bool missing() const { return missing_.load(std::memory_order_relaxed); }
  template <typename... Args>
  long operator()(Args... args) {
    long result = syscall(number_, args...);
    if (result < 0 && errno == ENOSYS) missing_.store(true, std::memory_order_relaxed);
    return result;
  }

 private:
  long number_;
  std::atomic<bool> missing_{false};
};

KernelCall listxattrat(__NR_listxattrat);
KernelCall getxattrat(__NR_getxattrat);
KernelCall fileGetattr(__NR_file_getattr);

// What became of reading the extended attributes of an entry.
enum class XattrsRead { all, noneKept, failed };

// The extended attributes of entry `name` of `parent`, each one, without
// opening it. noneKept where the file system keeps none; failed, with
// errno, when they can't all be read (ENOSYS: the kernel lacks the calls).
XattrsRead readXattrsAt(int parent, const char* name, Metadata& out) {
  constexpr int kNoLink = AT_SYMLINK_NOFOLLOW;
  char small[1024];
  Growable<char> large;
  char* names = small;
  long length = listxattrat(parent, name, kNoLink, small, sizeof small);
  while (length < 0 && errno == ERANGE) {
    long wanted = listxattrat(parent, name, kNoLink, nullptr, 0);
    if (wanted < 0) break;
    large.truncate(0);
    if (!large.extend(static_cast<std::size_t>(wanted))) return XattrsRead::failed;
    names = large.data();
    length = listxattrat(parent, name, kNoLink, names, static_cast<std::size_t>(wanted));
  }
  if (length < 0) return errno == EOPNOTSUPP ? XattrsRead::noneKept : XattrsRead::failed;
  Growable<char> value;
  for (long at = 0; at < length; at += static_cast<long>(std::strlen(names + at)) + 1) {
    const char* attribute = names + at;
    long size = -1;
    for (std::size_t room = 1024;; room = static_cast<std::size_t>(size)) {
      value.truncate(0);
      if (!value.extend(room)) {
        errno = ENOMEM;
        return XattrsRead::failed;
      }
      XattrArgs into{reinterpret_cast<std::uintptr_t>(value.data()),
                     static_cast<std::uint32_t>(room), 0};
      size = getxattrat(parent, name, kNoLink, attribute, &into, sizeof into);
      if (size >= 0 || errno != ERANGE) break;
      XattrArgs ask{0, 0, 0};
      size = getxattrat(parent, name, kNoLink, attribute, &ask, sizeof ask);
      if (size < 0) break;
    }
    if (size < 0 && errno == ENODATA) continue;  // gone meanwhile
    if (size < 0) return XattrsRead::failed;
    if (!out.addXattr(attribute, value.data(), static_cast<std::uint32_t>(size))) {
      errno = ENOMEM;
      return XattrsRead::failed;
    }
  }
  return XattrsRead::all;
}

// The inode flags file_getattr tells, in FS_IOC_GETFLAGS's bits: those
// shared by every file system that keeps flags.
std::uint32_t flagsOfXflags(std::uint64_t xflags) {
  static constexpr struct {
    std::uint64_t xflag;
    std::uint32_t flag;
  } kCommon[] = {{FS_XFLAG_IMMUTABLE, FS_IMMUTABLE_FL}, {FS_XFLAG_APPEND, FS_APPEND_FL},
                 {FS_XFLAG_SYNC, FS_SYNC_FL},           {FS_XFLAG_NOATIME, FS_NOATIME_FL},
                 {FS_XFLAG_NODUMP, FS_NODUMP_FL},       {FS_XFLAG_DAX, FS_DAX_FL},
                 {FS_XFLAG_PROJINHERIT, FS_PROJINHERIT_FL}};
  std::uint32_t flags = 0;
  for (const auto& common : kCommon) {
    if (xflags & common.xflag) flags |= common.flag;
  }
  return flags;
}

// Whether every inode flag a file system of type `type` keeps is one that
// file_getattr tells. XFS keeps its flags as those bits; tmpfs keeps i, a,
// d and A, and the case folding flag on a kernel that folds case, which
// says so in sysfs (without sysfs, it may).
bool keepsCommonFlagsOnly(long type) {
  if (type == XFS_SUPER_MAGIC) return true;
  if (type != TMPFS_MAGIC) return false;
  static const bool folds = access("/sys/fs/tmpfs/features", F_OK) != 0 ||
                            access("/sys/fs/tmpfs/features/casefold", F_OK) == 0;
  return !folds;
}

// An answer of the flags ioctls that holds for the whole file system: it
// keeps none.
bool keepsNone(int error) { return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL; }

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

// What statx is asked for a record: all of it but the flags, the project
// id and the extended attributes.
constexpr unsigned kRecordFields =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_ATIME | STATX_MTIME;

class PosixMetadataLayer final : public MetadataLayer {
 public:
  // A directory is read relative to its parent, without following a link
  // or opening it: statx, the extended attributes, and the inode flags and
  // project id by file_getattr where that tells all of them, else through
  // a descriptor. A junk file, whose content is read too, is read through
  // one descriptor, and so is a directory where the kernel lacks the calls.
  Result describe(DirHandle dir, const char* name, bool file, Metadata& out) override {
    out.clear();
    int parent = static_cast<int>(dir);
    if (!name) {
      // As describeAt: what the open's lookup brought, a moment ago.
      struct statx st;
      if (statx(parent, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kRecordFields | STATX_CTIME,
                &st) != 0) {
        return failure();
      }
      copyStatx(st, out);
      if (st.stx_mask & STATX_CTIME) {
        out.changed = nanosecondsOf(st.stx_ctime);
        out.has |= Metadata::kStatusChange;
      }
      return Result{};
    }
    Result result{Outcome::failed, ENOSYS};
    if (!file && !listxattrat.missing()) result = describeAt(parent, name, out);
    if (!result.ok() && result.error == ENOSYS) {
      out.clear();
      result = describeByOpening(parent, name, file, out);
    }
    return posix::goneIfMissing(result);
  }

  Result describeTop(const char* path, const DirectoryId* swept, Metadata& out,
                     Metadata& parent, Growable<char>& absolute) override {
    Growable<char> above;
    const char* name = posix::splitLast(path, above);
    if (!name) return failure();
    Growable<char> bare;
    if (!bare.append(name, std::strcspn(name, "/"))) return failure(ENOMEM);
    int parentFd = open(above.data(), kDirectoryFlags);
    if (parentFd < 0) return swept ? posix::goneIfMissing(failure()) : failure();
    Result result = describe(parentFd, bare.data(), false, out);
    if (result.outcome == Outcome::gone && !swept) result.outcome = Outcome::failed;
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

  Result lookUp(DirHandle parent, const char* name) override {
    struct stat st;
    if (fstatat(static_cast<int>(parent), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return failure();
    }
    return Result{};
  }

  Opened makeDirectory(DirHandle parent, const char* name) override {
    if (mkdirat(static_cast<int>(parent), name, 0700) != 0) {
      return Opened{kNoHandle, failure()};
    }
    return openedAs(openNoLink(static_cast<int>(parent), name, kDirectoryFlags));
  }

  Opened openEmpty(DirHandle parent, const char* name) override {
    int fd = openNoLink(static_cast<int>(parent), name, kDirectoryFlags);
    if (fd < 0) return Opened{kNoHandle, failure()};
    if (int error = emptyOrWhy(fd)) {
      ::close(fd);
      return Opened{kNoHandle, failure(error)};
    }
    return Opened{fd, Result{}};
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

  Opened makeFile(DirHandle dir, const char* name, const Metadata& from,
                  Shortfall& shortfall) override {
    int fd = openat(static_cast<int>(dir), name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Opened{kNoHandle, failure()};
    if (!writeAll(fd, from.content.data(), from.content.size())) {
      shortfall.lacks("content", nullptr, errno);
    }
    give(fd, from, shortfall);
    return Opened{fd, Result{}};
  }

  // Where the file system has no RENAME_NOREPLACE (it answers EINVAL, as
  // some network file systems do), a file is linked to its name, which
  // never replaces, and its own name removed; a directory is renamed once
  // nothing is found at the name.
  Result rename(DirHandle parent, DirHandle, const char* from, const char* to) override {
    int fd = static_cast<int>(parent);
    if (renameat2(fd, from, fd, to, RENAME_NOREPLACE) == 0) return Result{};
    if (errno != EINVAL && errno != ENOSYS) return failure();
    struct stat st;
    if (fstatat(fd, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure();
    if (!S_ISDIR(st.st_mode)) {
      if (linkat(fd, from, fd, to, 0) != 0) return failure();
      unlinkat(fd, from, 0);
      return Result{};
    }
    if (fstatat(fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return failure(EEXIST);
    if (errno != ENOENT) return failure();
    return renameat(fd, from, fd, to) == 0 ? Result{} : failure();
  }

  Result discard(DirHandle parent, const char* name, bool directory) override {
    if (unlinkat(static_cast<int>(parent), name, directory ? AT_REMOVEDIR : 0) != 0) {
      return failure();
    }
    return Result{};
  }

 private:
  void close(DirHandle dir) override { ::close(static_cast<int>(dir)); }

 private:
  // Through one descriptor. A directory this user may not read is opened
  // for its path alone (O_PATH): then its flags can't be read.
  Result describeByOpening(int parent, const char* name, bool file, Metadata& out) {
    int kind = file ? O_NONBLOCK : O_DIRECTORY;
    bool pathOnly = false;
    int fd = openat(parent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | kind);
    if (fd < 0 && errno == EACCES && !file) {
      fd = openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | kind);
      pathOnly = true;
    }
    if (fd < 0) return failure();
    Result result = describeThrough(fd, pathOnly, file, out);
    ::close(fd);
    return result;
  }

  Result describeAt(int parent, const char* name, Metadata& out) {
    struct statx st;
    // What the system holds is what the name's lookup, a moment ago, or the
    // parent's listing gave: on a network file system, asking again would
    // cost a second round trip for each record (FUSE asks for attributes
    // its lookup has just brought). A local file system holds them all.
    int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
    if (statx(parent, name, flags, kRecordFields, &st) != 0) {
      return failure();
    }
    if (!S_ISDIR(st.stx_mode)) return failure(ENOTDIR);  // as rmdir says of a link too
    copyStatx(st, out);
    dev_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
    unsigned traits = fileSystems_.of(device);
    if (!(traits & FileSystemTraits::kNoXattrs)) {
      switch (readXattrsAt(parent, name, out)) {
        case XattrsRead::all: break;
        case XattrsRead::noneKept: fileSystems_.note(device, FileSystemTraits::kNoXattrs); break;
        case XattrsRead::failed: return failure();
      }
    }
    if (!(traits & FileSystemTraits::kLearnt)) return learnFlags(parent, name, device, out);
    return readFlags(parent, name, traits, out);
  }

  // The first directory of a file system: its flags and project id read
  // through a descriptor, whose answers tell what the file system keeps.
  Result learnFlags(int parent, const char* name, dev_t device, Metadata& out) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) return flagsUnopened(parent, name, ~0u, out);
    if (fd < 0) return failure();
    unsigned traits = FileSystemTraits::kLearnt;
    Result result = flagsThrough(fd, ~0u, traits, out);
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && keepsCommonFlagsOnly(static_cast<long>(fs.f_type))) {
      traits |= FileSystemTraits::kCommonFlags;
    }
    ::close(fd);
    if (result.ok()) fileSystems_.note(device, traits);
    return result;
  }

  // Of a file system learnt: nothing where it keeps neither; by
  // file_getattr where that tells every flag it keeps; else through a
  // descriptor, or where this user may not open it, by file_getattr as far
  // as that tells.
  Result readFlags(int parent, const char* name, unsigned traits, Metadata& out) {
    if (!(traits & (FileSystemTraits::kFlags | FileSystemTraits::kProjects))) return Result{};
    if ((traits & FileSystemTraits::kCommonFlags) && !fileGetattr.missing()) {
      Result result = commonFlagsAt(parent, name, traits, out);
      if (result.ok() || result.error != ENOSYS) return result;
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) return flagsUnopened(parent, name, traits, out);
    if (fd < 0) return failure();
    unsigned learnt = 0;
    Result result = flagsThrough(fd, traits, learnt, out);
    ::close(fd);
    return result;
  }

  // The flags and the project id by file_getattr, of those `traits` keeps:
  // the flags every file system shares. Failed with ENOSYS where the kernel
  // lacks it.
  static Result commonFlagsAt(int parent, const char* name, unsigned traits, Metadata& out) {
    FileAttr attributes{};
    if (fileGetattr.missing()) return failure(ENOSYS);
    if (fileGetattr(parent, name, &attributes, sizeof attributes, AT_SYMLINK_NOFOLLOW) != 0) {
      return keepsNone(errno) ? Result{} : failure();
    }
    if (traits & FileSystemTraits::kFlags) {
      out.flags = flagsOfXflags(attributes.xflags);
      out.has |= Metadata::kFlags;
    }
    if (traits & FileSystemTraits::kProjects) {
      out.project = attributes.projid;
      out.has |= Metadata::kProject;
    }
    return Result{};
  }

  // A directory this user may not open: its flags as far as file_getattr
  // tells them, or as before it, none.
  static Result flagsUnopened(int parent, const char* name, unsigned traits, Metadata& out) {
    Result result = commonFlagsAt(parent, name, traits, out);
    return result.error == ENOSYS ? Result{} : result;
  }

  // The flags and the project id through `fd`, of those `traits` keeps;
  // what the file system answers it keeps goes to `kept`.
  static Result flagsThrough(int fd, unsigned traits, unsigned& kept, Metadata& out) {
    if (traits & FileSystemTraits::kFlags) {
      int flags = 0;
      if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        out.flags = static_cast<std::uint32_t>(flags);
        out.has |= Metadata::kFlags;
        kept |= FileSystemTraits::kFlags;
      } else if (!keepsNone(errno)) {
        return failure();
      }
    }
    if (traits & FileSystemTraits::kProjects) {
      struct fsxattr attributes {};
      if (ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0) {
        out.project = attributes.fsx_projid;
        out.has |= Metadata::kProject;
        kept |= FileSystemTraits::kProjects;
      } else if (!keepsNone(errno)) {
        return failure();
      }
    }
    return Result{};
  }

  static void copyStatx(const struct statx& st, Metadata& out) {
    if (st.stx_mask & STATX_MODE) {
      out.mode = st.stx_mode & 07777;
      out.has |= Metadata::kMode;
    }
    if ((st.stx_mask & (STATX_UID | STATX_GID)) == (STATX_UID | STATX_GID)) {
      out.owner = st.stx_uid;
      out.group = st.stx_gid;
      out.has |= Metadata::kOwner;
    }
    if ((st.stx_mask & (STATX_ATIME | STATX_MTIME)) == (STATX_ATIME | STATX_MTIME)) {
      out.accessed = nanosecondsOf(st.stx_atime);
      out.modified = nanosecondsOf(st.stx_mtime);
      out.has |= Metadata::kTimes;
    }
  }

  static void copyStat(const struct stat& st, Metadata& out) {
    out.mode = st.st_mode & 07777;
    out.owner = st.st_uid;
    out.group = st.st_gid;
    out.accessed = nanosecondsOf(st.st_atim);
    out.modified = nanosecondsOf(st.st_mtim);
    out.has |= Metadata::kMode | Metadata::kOwner | Metadata::kTimes;
  }

  // What `fd`, open on the entry, tells of it. The inode flags and the
  // project id are read where the file system has them; one that answers
  // that it has not is not asked again.
  Result describeThrough(int fd, bool pathOnly, bool file, Metadata& out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return failure();
    if (file && (!S_ISREG(st.st_mode) || st.st_size > kMostJunkBytes)) {
      return Result{Outcome::outsideTree, 0};
    }
    copyStat(st, out);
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
  // No flags wanted where the file system keeps none is no shortfall: a
  // record leaves zero flags out, whatever the file system.
  static void giveFlags(int fd, std::uint32_t flags, Shortfall& shortfall) {
    int now = 0;
    bool told = ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    if (told ? static_cast<std::uint32_t>(now) == flags : flags == 0) return;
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

  // 0 when the directory `fd` holds nothing but "." and "..", else
  // ENOTEMPTY or why it can't be read.
  static int emptyOrWhy(int fd) {
    alignas(struct dirent64) char buffer[4096];
    ssize_t got;
    while ((got = getdents64(fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < got;) {
        auto* entry = reinterpret_cast<struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          return ENOTEMPTY;
        }
      }
    }
    return got < 0 ? errno : 0;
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
  FileSystemTraits fileSystems_;
};

}  // namespace

MetadataLayer& platformMetadataLayer() {
  static PosixMetadataLayer layer;
  return layer;
}
