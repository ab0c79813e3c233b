// The directory layer on Linux: descriptors, openat2 and unlinkat, so that
// below the top no path text reaches the kernel, no link is followed and no
// other file system is entered.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "directory_layer.h"
#include "path_rules.h"

namespace {

// One to spare for the top's parent, which its removal opens.
constexpr rlim_t kSpareDescriptors = 1;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// statfs(2) magic numbers of file systems across a network: NFS, SMB, CIFS,
// SMB2, FUSE (sshfs and its kind), AFS, Coda, NCP, Ceph, 9P, Lustre.
constexpr unsigned long kRemoteFileSystems[] = {
    0x6969,     0x517B,     0xFF534D42, 0xFE534D42, 0x65735546, 0x5346414F,
    0x73757245, 0x564C,     0x00C36400, 0x01021997, 0x0BD00BD0};

Result failure() {
  int error = errno;
  return Result{error == EMFILE || error == ENFILE ? Outcome::outOfHandles
                                                    : Outcome::failed,
                error};
}

Result failure(int error) {
  errno = error;
  return failure();
}

Opened openedAs(int fd) {
  if (fd < 0) return Opened{kNoHandle, failure()};
  return Opened{fd, Result{}};
}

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

// The file behind `fd` by the kernel's own link to it, for the calls that
// take no descriptor opened with O_PATH. No name is looked up.
struct ProcPath {
  explicit ProcPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};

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

// How many descriptors are open: the standard streams and whatever else
// the program was started with.
rlim_t openDescriptors() {
  int dir = open("/proc/self/fd", kDirectoryFlags);
  if (dir >= 0) {
    rlim_t count = 0;
    alignas(struct dirent64) char buffer[4096];
    for (ssize_t got; (got = getdents64(dir, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        auto* entry = reinterpret_cast<struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        if (entry->d_name[0] != '.') count++;
      }
    }
    close(dir);
    return count > 0 ? count - 1 : 0;  // not the one that listed them
  }
  rlim_t count = 0;
  for (int fd = 0; fd < 1024; fd++) {
    if (fcntl(fd, F_GETFD) != -1) count++;
  }
  return count;
}

class PosixDirectoryLayer final : public DirectoryLayer {
 public:
  PosixDirectoryLayer() : inherited_(openDescriptors()) {}

  Opened openTop(const char* path) override {
    return openedAs(open(path, kDirectoryFlags));
  }

  bool isSystemRoot(const DirectoryId& id) override {
    if (!rootKnown_) {
      struct stat root;
      if (stat("/", &root) != 0) return false;
      root_ = idOf(root);
      rootKnown_ = true;
    }
    return id == root_;
  }

  // openat2 refuses a link (ELOOP) and a mount point (EXDEV) within the one
  // call. Kernels before 5.6 lack it: there the devices of parent and child
  // are compared, which misses a bind mount of the same file system.
  Opened openChild(DirHandle parent, const char* name) override {
    if (haveOpenat2_) {
      struct open_how how {};
      how.flags = O_NOFOLLOW | kDirectoryFlags;
      how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
      int fd = static_cast<int>(
          syscall(SYS_openat2, static_cast<int>(parent), name, &how, sizeof how));
      if (fd >= 0) return Opened{fd, Result{}};
      if (errno == EXDEV) return Opened{kNoHandle, Result{Outcome::outsideTree, EXDEV}};
      if (errno != ENOSYS) return Opened{kNoHandle, failure()};
      haveOpenat2_ = false;
    }
    int fd = openat(static_cast<int>(parent), name, O_NOFOLLOW | kDirectoryFlags);
    if (fd < 0) return Opened{kNoHandle, failure()};
    struct stat above, below;
    if (fstat(static_cast<int>(parent), &above) != 0 || fstat(fd, &below) != 0 ||
        above.st_dev != below.st_dev) {
      ::close(fd);
      return Opened{kNoHandle, Result{Outcome::outsideTree, EXDEV}};
    }
    return Opened{fd, Result{}};
  }

  Opened openParent(DirHandle child) override {
    return openedAs(openat(static_cast<int>(child), "..", kDirectoryFlags));
  }

  bool identify(DirHandle dir, DirectoryId& id) override {
    struct stat st;
    if (fstat(static_cast<int>(dir), &st) != 0) return false;
    id = idOf(st);
    return true;
  }

  // Reads the directory to the end with getdents64 straight into one buffer:
  // opendir and readdir would add an fstat per directory.
  Result list(DirHandle dir, Listing& listing) override {
    for (;;) {
      ssize_t got = getdents64(static_cast<int>(dir), buffer_, sizeof buffer_);
      if (got == 0) return Result{};
      if (got < 0) return failure();
      for (ssize_t at = 0; at < got;) {
        auto* entry = reinterpret_cast<struct dirent64*>(buffer_ + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' &&
            (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
          continue;
        }
        bool directory = isDirectory(static_cast<int>(dir), name, entry->d_type);
        listing.repository |= repositoryMark(name, directory);
        if (!directory) {
          if (!isJunk(static_cast<int>(dir), name, entry->d_type, listing)) {
            listing.holdsOther = true;
          } else if (!listing.junkNames->append(name, std::strlen(name) + 1)) {
            return Result{Outcome::noMemory, ENOMEM};
          }
          continue;
        }
        if (!listing.subdirectories.append(name, std::strlen(name) + 1)) {
          return Result{Outcome::noMemory, ENOMEM};
        }
      }
    }
  }

  void close(DirHandle dir) override {
    if (dir == predicted_.parent) predicted_.parent = kNoHandle;
    ::close(static_cast<int>(dir));
  }

  // The last component is removed relative to its parent, and only while it
  // is still the directory that was swept: a path swapped during the sweep
  // can't make another directory go.
  Result removeTop(const char* path, const DirectoryId* swept, bool dryRun,
                   Changed* parentBefore) override {
    Growable<char> parent;
    const char* name = splitLast(path, parent);
    if (!name) return failure();
    int parentFd = open(parent.data(), kDirectoryFlags);
    if (parentFd < 0) return failure();
    struct stat st;
    if (parentBefore && fstat(parentFd, &st) == 0) *parentBefore = changeOf(st);
    Result result = removeNamed(parentFd, name, swept, dryRun);
    ::close(parentFd);
    return result;
  }

  Result removeChild(DirHandle parent, const char* name, bool dryRun) override {
    if (dryRun) return predictRefusal(static_cast<int>(parent));
    if (unlinkat(static_cast<int>(parent), name, AT_REMOVEDIR) != 0) return failure();
    return Result{};
  }

  // The name is looked at once more just before it goes: only a small
  // regular file is ever removed as junk. Anything else now under that
  // name, or nothing, is left as it is (outsideTree), and the directory's
  // own removal then says what holds it.
  Result removeFile(DirHandle dir, const char* name, bool dryRun) override {
    int fd = static_cast<int>(dir);
    if (!isSmallRegularFile(fd, name)) return Result{Outcome::outsideTree, 0};
    if (dryRun) return predictRefusal(fd);
    if (unlinkat(fd, name, 0) != 0) return failure();
    return Result{};
  }

  bool lastChange(DirHandle dir, Changed& changed) override {
    struct stat st;
    if (fstat(static_cast<int>(dir), &st) != 0) return false;
    changed = changeOf(st);
    return true;
  }

  // The descriptors left by the limit, after those open at start and one to
  // spare, and no more than `most`.
  int openBudget(int most) override {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      rlim_t used = inherited_ + kSpareDescriptors;
      rlim_t left = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
      if (left < static_cast<rlim_t>(most)) most = static_cast<int>(left);
    }
    return most < 2 ? 2 : most;
  }

  bool isRemote(DirHandle dir) override {
    struct statfs fs;
    if (fstatfs(static_cast<int>(dir), &fs) != 0) return false;
    for (unsigned long type : kRemoteFileSystems) {
      if (static_cast<unsigned long>(fs.f_type) == type) return true;
    }
    return false;
  }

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
    const char* name = splitLast(path, above);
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

  EntryKind kindOf(const char* path) override {
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::none;
    return S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::other;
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
  static Changed changeOf(const struct stat& st) {
    std::int64_t status = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    std::int64_t contents = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return Changed{idOf(st), status > contents ? status : contents};
  }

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
  int openNoLink(int parent, const char* name, int flags) {
    if (haveOpenat2_) {
      struct open_how how {};
      how.flags = static_cast<std::uint64_t>(flags);
      how.resolve = RESOLVE_NO_SYMLINKS;
      int fd = static_cast<int>(syscall(SYS_openat2, parent, name, &how, sizeof how));
      if (fd >= 0 || errno != ENOSYS) return fd;
      haveOpenat2_ = false;
    }
    return openat(parent, name, flags | O_NOFOLLOW);
  }

  static DirectoryId idOf(const struct stat& st) {
    return DirectoryId{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
  }

  // Only a real directory is descended into: a link, whatever it points to,
  // is an entry like a file. Some file systems leave the type unknown.
  static bool isDirectory(int dir, const char* name, unsigned char type) {
    if (type != DT_UNKNOWN) return type == DT_DIR;
    struct stat st;
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
  }

  // Whether the entry counts as junk: a regular file, named as the
  // listing's filter asks, of at most kMostJunkBytes.
  static bool isJunk(int dir, const char* name, unsigned char type,
                     const Listing& listing) {
    return listing.junk && (type == DT_REG || type == DT_UNKNOWN) &&
           listing.junk->matches(name) && isSmallRegularFile(dir, name);
  }

  static bool isSmallRegularFile(int dir, const char* name) {
    struct stat st;
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_size <= kMostJunkBytes;
  }

  // "a/b//" is "b" in "a", "b" is "b" in ".", "/b" is "b" in "/". Returns
  // the last component (inside `path`) with `parent` filled, or null with
  // errno set as rmdir(2) would set it.
  static const char* splitLast(const char* path, Growable<char>& parent) {
    std::size_t end = std::strlen(path);
    while (end > 1 && path[end - 1] == '/') end--;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/') start--;
    std::size_t nameLength = end - start;
    if (nameLength == 0) return error(EBUSY);  // the root itself
    if (nameLength == 1 && path[start] == '.') return error(EINVAL);
    if (nameLength == 2 && path[start] == '.' && path[start + 1] == '.') {
      return error(ENOTEMPTY);
    }
    std::size_t parentEnd = start;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') parentEnd--;
    bool ok = parentEnd == 0 ? parent.append(".", 1) : parent.append(path, parentEnd);
    if (!ok) return error(ENOMEM);
    return path + start;
  }

  static const char* error(int code) {
    errno = code;
    return nullptr;
  }

  // `name` may still carry the trailing separators of the path. A preview
  // also tells a mount point, which only its unmounting frees (EBUSY).
  Result removeNamed(int parentFd, const char* name, const DirectoryId* swept,
                     bool dryRun) {
    Growable<char> bare;
    std::size_t length = std::strcspn(name, "/");
    if (!bare.append(name, length)) return failure(ENOMEM);
    struct statx st;
    if (statx(parentFd, bare.data(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO,
              &st) != 0) {
      return failure();
    }
    if (!S_ISDIR(st.stx_mode)) return failure(ENOTDIR);
    DirectoryId id{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
    if (swept && id != *swept) return Result{Outcome::moved, 0};
    if (dryRun) {
      if (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_MOUNT_ROOT) {
        return failure(EBUSY);
      }
      return predictRefusal(parentFd);
    }
    if (unlinkat(parentFd, bare.data(), AT_REMOVEDIR) != 0) return failure();
    return Result{};
  }

  // What rmdir(2) in `parent` would refuse that can be told without
  // removing: a parent this user may not write or search (EACCES), a
  // read-only file system (EROFS), an immutable or append-only parent
  // (EPERM). The answer holds for every subdirectory, so it is kept until
  // that descriptor is closed.
  Result predictRefusal(int parent) {
    if (predicted_.parent != parent) {
      predicted_.parent = parent;
      predicted_.error = 0;
      int flags = 0;
      if (faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        predicted_.error = errno;
      } else if (ioctl(parent, FS_IOC_GETFLAGS, &flags) == 0 &&
                 (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
        predicted_.error = EPERM;
      }
    }
    return predicted_.error ? failure(predicted_.error) : Result{};
  }

  rlim_t inherited_;
  bool haveOpenat2_ = true;
  std::atomic<dev_t> noFlagsOn_{~dev_t{0}};  // read by every thread that records
  std::atomic<dev_t> noProjectOn_{~dev_t{0}};
  bool rootKnown_ = false;
  DirectoryId root_;
  struct {
    DirHandle parent = kNoHandle;
    int error = 0;
  } predicted_;
  alignas(struct dirent64) char buffer_[32768];
};

}  // namespace

DirectoryLayer& platformDirectoryLayer() {
  static PosixDirectoryLayer layer;
  return layer;
}

DirectoryLayer* newPlatformDirectoryLayer() {
  return new (std::nothrow) PosixDirectoryLayer;
}

bool appendUtf8(const char* text, std::size_t length, Growable<char>& out) {
  return out.append(text, length);
}
