// The directory layer on Linux: descriptors, openat2 and unlinkat, so that
// below the top no path text reaches the kernel, no link is followed and no
// other file system is entered.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "directory_layer.h"

namespace {

// More open directories only save reopening ancestors of very deep trees.
constexpr rlim_t kMostOpenDirectories = 64;
// Standard input, output and error, and one to spare for the top's parent.
constexpr rlim_t kOtherDescriptors = 4;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// statfs(2) magic numbers of file systems across a network: NFS, SMB, CIFS,
// SMB2, FUSE (sshfs and its kind), AFS, Coda, NCP, Ceph, 9P, Lustre.
constexpr unsigned long kRemoteFileSystems[] = {
    0x6969,     0x517B,     0xFF534D42, 0xFE534D42, 0x65735546, 0x5346414F,
    0x73757245, 0x564C,     0x00C36400, 0x01021997, 0x0BD00BD0};

class PosixDirectoryLayer final : public DirectoryLayer {
 public:
  DirHandle openTop(const char* path) override {
    int fd = open(path, kDirectoryFlags);
    return fd < 0 ? fail(kNoHandle) : fd;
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
  DirHandle openChild(DirHandle parent, const char* name, const char*) override {
    if (haveOpenat2_) {
      struct open_how how {};
      how.flags = O_NOFOLLOW | kDirectoryFlags;
      how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
      int fd = static_cast<int>(
          syscall(SYS_openat2, static_cast<int>(parent), name, &how, sizeof how));
      if (fd >= 0) return fd;
      if (errno == EXDEV) return kOutsideTree;
      if (errno != ENOSYS) return fail(kNoHandle);
      haveOpenat2_ = false;
    }
    int fd = openat(static_cast<int>(parent), name, O_NOFOLLOW | kDirectoryFlags);
    if (fd < 0) return fail(kNoHandle);
    struct stat above, below;
    if (fstat(static_cast<int>(parent), &above) != 0 || fstat(fd, &below) != 0 ||
        above.st_dev != below.st_dev) {
      ::close(fd);
      return kOutsideTree;
    }
    return fd;
  }

  DirHandle openParent(DirHandle child, const char*) override {
    int fd = openat(static_cast<int>(child), "..", kDirectoryFlags);
    return fd < 0 ? fail(kNoHandle) : fd;
  }

  bool identify(DirHandle dir, DirectoryId& id) override {
    struct stat st;
    if (fstat(static_cast<int>(dir), &st) != 0) return fail(false);
    id = idOf(st);
    return true;
  }

  // Reads the directory to the end with getdents64 straight into one buffer:
  // opendir and readdir would add an fstat per directory.
  ListStatus list(DirHandle dir, const char*, Listing& listing) override {
    for (;;) {
      ssize_t got = getdents64(static_cast<int>(dir), buffer_, sizeof buffer_);
      if (got == 0) return ListStatus::complete;
      if (got < 0) return fail(ListStatus::unreadable);
      for (ssize_t at = 0; at < got;) {
        auto* entry = reinterpret_cast<struct dirent64*>(buffer_ + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' &&
            (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
          continue;
        }
        if (!isDirectory(static_cast<int>(dir), name, entry->d_type)) {
          listing.holdsOther = true;
          continue;
        }
        if (!listing.subdirectories.append(name, std::strlen(name) + 1)) {
          return ListStatus::noMemory;
        }
      }
    }
  }

  void close(DirHandle dir) override { ::close(static_cast<int>(dir)); }

  // The last component is removed relative to its parent, and only while it
  // is still the directory that was swept: a path swapped during the sweep
  // can't make another directory go.
  RemoveStatus removeTop(const char* path, const DirectoryId* swept,
                         bool dryRun) override {
    Growable<char> parent;
    const char* name = splitLast(path, parent);
    if (!name) return fail(RemoveStatus::refused);
    int parentFd = open(parent.data(), kDirectoryFlags);
    if (parentFd < 0) return fail(RemoveStatus::refused);
    RemoveStatus status = removeNamed(parentFd, name, swept, dryRun);
    ::close(parentFd);
    return status;
  }

  bool removeChild(DirHandle parent, const char* name, const char*) override {
    return unlinkat(static_cast<int>(parent), name, AT_REMOVEDIR) == 0 ||
           fail(false);
  }

  int lastError() const override { return error_; }

  bool outOfHandles() const override {
    return error_ == EMFILE || error_ == ENFILE;
  }

  int openBudget() override {
    struct rlimit limit;
    rlim_t most = kMostOpenDirectories;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < most + kOtherDescriptors) {
      most = limit.rlim_cur > kOtherDescriptors + 2 ? limit.rlim_cur - kOtherDescriptors
                                                    : 2;
    }
    return static_cast<int>(most);
  }

  bool isRemote(DirHandle dir) override {
    struct statfs fs;
    if (fstatfs(static_cast<int>(dir), &fs) != 0) return false;
    for (unsigned long type : kRemoteFileSystems) {
      if (static_cast<unsigned long>(fs.f_type) == type) return true;
    }
    return false;
  }

 private:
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

  // `name` may still carry the trailing separators of the path.
  RemoveStatus removeNamed(int parentFd, const char* name,
                           const DirectoryId* swept, bool dryRun) {
    Growable<char> bare;
    std::size_t length = std::strcspn(name, "/");
    if (!bare.append(name, length)) return fail(RemoveStatus::refused);
    struct stat st;
    if (fstatat(parentFd, bare.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(RemoveStatus::refused);
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return fail(RemoveStatus::refused);
    }
    if (swept && idOf(st) != *swept) return RemoveStatus::moved;
    if (dryRun) return RemoveStatus::removed;
    if (unlinkat(parentFd, bare.data(), AT_REMOVEDIR) != 0) {
      return fail(RemoveStatus::refused);
    }
    return RemoveStatus::removed;
  }

  template <typename T>
  T fail(T result) {
    error_ = errno;
    return result;
  }

  int error_ = 0;
  bool haveOpenat2_ = true;
  bool rootKnown_ = false;
  DirectoryId root_;
  alignas(struct dirent64) char buffer_[32768];
};

}  // namespace

const PathSyntax& pathSyntax() {
  static const PathSyntax syntax{'/', "/"};
  return syntax;
}

DirectoryLayer& platformDirectoryLayer() {
  static PosixDirectoryLayer layer;
  return layer;
}

DirectoryLayer* newPlatformDirectoryLayer() {
  return new (std::nothrow) PosixDirectoryLayer;
}
