// The sweep's layer on Linux: descriptors, openat2 and unlinkat, so that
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
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "rules/repository_shape.h"
#include "engine/directory_layer.h"
#include "platform/linux/directory_calls_linux.h"

namespace {

using posix::failure;
using posix::failureOrGone;
using posix::idOf;
using posix::kDirectoryFlags;
using posix::openedAs;

// One to spare for the top's parent, which its removal opens.
constexpr rlim_t kSpareDescriptors = 1;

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

// Whether any open has been refused O_NOATIME, in this process.
std::atomic<bool> accessTimesTouched{false};

// A directory about to be listed is opened with O_NOATIME, so that the
// listing leaves its access time as it was: a sweep leaves no trace on
// what it keeps (tmp cleaners age directories by their access times). The
// system allows that to the directory's owner and to a process with
// CAP_FOWNER; elsewhere (EPERM) it is opened again without.
template <typename Open>
int openWithoutTouching(Open open) {
  int fd = open(O_NOATIME);
  if (fd >= 0 || errno != EPERM) return fd;
  fd = open(0);
  if (fd >= 0) accessTimesTouched.store(true, std::memory_order_relaxed);
  return fd;
}

class PosixDirectoryLayer final : public DirectoryLayer {
 public:
  PosixDirectoryLayer() : inherited_(openDescriptors()) {}

  Opened openTop(const char* path) override {
    return openedAs(
        openWithoutTouching([&](int noAtime) { return open(path, kDirectoryFlags | noAtime); }));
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
    int at = static_cast<int>(parent);
    int fd = openWithoutTouching([&](int noAtime) {
      return posix::openBelow(at, name, O_NOFOLLOW | kDirectoryFlags | noAtime,
                              RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS);
    });
    if (fd >= 0) return Opened{fd, Result{}};
    if (errno == EXDEV) return Opened{kNoHandle, Result{Outcome::outsideTree, EXDEV}};
    if (errno != ENOSYS) return Opened{kNoHandle, failureOrGone()};
    fd = openWithoutTouching(
        [&](int noAtime) { return openat(at, name, O_NOFOLLOW | kDirectoryFlags | noAtime); });
    if (fd < 0) return Opened{kNoHandle, failureOrGone()};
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

  // The birth time where the file system keeps one (statx tells by its
  // mask), else 0.
  bool identityOf(DirHandle dir, Identity& identity) override {
    struct statx st;
    if (statx(static_cast<int>(dir), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) {
      return false;
    }
    identity.inode = st.stx_ino;
    identity.born = (st.stx_mask & STATX_BTIME)
                        ? st.stx_btime.tv_sec * std::int64_t{1000000000} + st.stx_btime.tv_nsec
                        : 0;
    return true;
  }

  // One openat2 call resolves the whole path beneath `top`, refusing a link
  // (ELOOP), a mount point (EXDEV) and ".." above `top` (EXDEV) on the way.
  // Kernels before 5.6 lack it: there nothing is opened (ENOSYS), and the
  // caller keeps to what it holds.
  Opened openBeneath(DirHandle top, const char* below, Identity& identity) override {
    int fd = openWithoutTouching([&](int noAtime) {
      return posix::openBelow(static_cast<int>(top), below,
                              O_NOFOLLOW | kDirectoryFlags | noAtime,
                              RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS);
    });
    if (fd < 0 && (errno == EXDEV || errno == ELOOP || errno == ENOTDIR)) {
      return Opened{kNoHandle, Result{Outcome::outsideTree, errno}};
    }
    if (fd < 0) return Opened{kNoHandle, failureOrGone()};
    if (!identityOf(fd, identity)) {
      Result failed = failure();
      ::close(fd);
      return Opened{kNoHandle, failed};
    }
    return Opened{fd, Result{}};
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

  // Asked only once an open was refused O_NOATIME: until then no listing
  // touched anything.
  bool listingTouches(DirHandle dir) override {
    if (!accessTimesTouched.load(std::memory_order_relaxed)) return false;
    int flags = fcntl(static_cast<int>(dir), F_GETFL);
    return flags == -1 || !(flags & O_NOATIME);
  }

  void close(DirHandle dir) override { ::close(static_cast<int>(dir)); }

  // The last component is removed relative to its parent, and only while it
  // is still the directory that was swept: a path swapped during the sweep
  // can't make another directory go.
  Result removeTop(const char* path, const DirectoryId* swept, bool dryRun,
                   Changed* parentBefore) override {
    Growable<char> parent;
    const char* name = posix::splitLast(path, parent);
    if (!name) return failure();
    int parentFd = open(parent.data(), kDirectoryFlags);
    if (parentFd < 0) return swept ? failureOrGone() : failure();
    struct stat st;
    if (parentBefore && fstat(parentFd, &st) == 0) *parentBefore = changeOf(st);
    Result result = removeNamed(parentFd, name, swept, dryRun);
    ::close(parentFd);
    return result;
  }

  Result refusalIn(DirHandle dir) override { return predictRefusal(static_cast<int>(dir)); }

  // Nothing but what refusalIn() tells can be known of a removal without
  // trying it.
  Result removeChild(DirHandle parent, const char* name, bool dryRun) override {
    if (dryRun) return Result{};
    if (unlinkat(static_cast<int>(parent), name, AT_REMOVEDIR) != 0) return failureOrGone();
    return Result{};
  }

  // The name is looked at once more just before it goes: only a small
  // regular file is ever removed as junk. Anything else now under that
  // name, or nothing, is left as it is (outsideTree), and the directory's
  // own removal then says what holds it.
  Result removeFile(DirHandle dir, const char* name, bool dryRun) override {
    int fd = static_cast<int>(dir);
    if (!isSmallRegularFile(fd, name)) return Result{Outcome::outsideTree, 0};
    if (dryRun) return Result{};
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

  int absolutePath(DirHandle dir, Growable<char>& out) override {
    return posix::absolutePath(dir, out);
  }

  EntryKind kindOf(const char* path) override {
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::none;
    return S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::other;
  }

 private:
  static Changed changeOf(const struct stat& st) {
    std::int64_t status = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    std::int64_t contents = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return Changed{idOf(st), status > contents ? status : contents};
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

  // `name` may still carry the trailing separators of the path. A preview
  // also tells a mount point, which only its unmounting frees (EBUSY). A
  // top that was swept and is no longer there is gone; one that could not
  // be opened is missing, and its removal fails.
  Result removeNamed(int parentFd, const char* name, const DirectoryId* swept,
                     bool dryRun) {
    Growable<char> bare;
    std::size_t length = std::strcspn(name, "/");
    if (!bare.append(name, length)) return failure(ENOMEM);
    auto failed = [swept] { return swept ? failureOrGone() : failure(); };
    struct statx st;
    if (statx(parentFd, bare.data(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO,
              &st) != 0) {
      return failed();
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
    if (unlinkat(parentFd, bare.data(), AT_REMOVEDIR) != 0) return failed();
    return Result{};
  }

  // What rmdir(2) in `parent` would refuse that can be told without
  // removing: a parent this user may not write or search (EACCES), a
  // read-only file system (EROFS), an immutable or append-only parent
  // (EPERM).
  static Result predictRefusal(int parent) {
    int flags = 0;
    if (faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) != 0) return failure();
    if (ioctl(parent, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
      return failure(EPERM);
    }
    return Result{};
  }

  rlim_t inherited_;
  bool rootKnown_ = false;
  DirectoryId root_;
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
