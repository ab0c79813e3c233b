// The floor for a bottom-up sweep: per directory only what can't be
// avoided (open, read the entries to the end, close, remove), no output.
// Also makes the benchmark's trees.
//
//   floor make DIR FANOUT DEPTH [EVERY]
//                                 DIR and FANOUT subdirectories per directory
//                                 down to DEPTH levels below it; with EVERY,
//                                 a file in every EVERY-th leaf
//   floor sweep DIR               remove the empty tree at DIR
//   floor known DIR FANOUT DEPTH [EVERY] [--threads N] [--journal FILE]
//                                 the least any sweep can do on a tree that
//                                 make made with the same arguments: it knows
//                                 which directories are empty, so it removes
//                                 each with one unlinkat and never opens it,
//                                 and it opens and reads to the end only those
//                                 that hold something; no call fails. With
//                                 --threads, the top's subdirectories are
//                                 dealt out to N threads, round robin. With
//                                 --journal, the least an exact journal adds:
//                                 before the entries of a directory go, one
//                                 write to FILE of its times and of a record
//                                 of each entry that goes, each read without
//                                 opening it (statx, listxattrat, and
//                                 file_getattr, or where the file system
//                                 keeps more flags, FS_IOC_GETFLAGS and
//                                 FS_IOC_FSGETXATTR through an open); the
//                                 file made durable at the end
//   floor list DIR [--threads N]  open, read to the end and close every
//                                 directory of the tree at DIR: the least
//                                 that finding its empty directories takes.
//                                 With --threads, the top's subdirectories
//                                 are dealt out to N threads, round robin
//   floor peak CMD ARG...         run CMD, then print its peak resident
//                                 memory in KiB on standard error (measured
//                                 from a small parent, so the figure is CMD's)

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifndef __NR_listxattrat
#define __NR_listxattrat 465
#endif
#ifndef __NR_file_getattr
#define __NR_file_getattr 468
#endif

// The records of an exact journal: what a restore needs of a directory,
// read without opening it, one line each.
class Journal {
 public:
  explicit Journal(const char* path)
      : fd_(path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1) {
    struct statfs fs;
    int top = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    byOpen_ = fstatfs(top, &fs) == 0 && fs.f_type != TMPFS_MAGIC && fs.f_type != XFS_SUPER_MAGIC;
    close(top);
  }
  ~Journal() {
    if (fd_ >= 0) fdatasync(fd_);
    if (fd_ >= 0) close(fd_);
  }
  bool on() const { return fd_ >= 0; }

  // One write: the times of `dir` (at `path`), then the records of its
  // entries `names`.
  void beforeRemovals(int dir, const std::string& path, const std::vector<std::string>& names) {
    std::string lines;
    struct statx st;
    statx(dir, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kFields, &st);
    append(lines, "times", path, st, false);
    for (const std::string& name : names) {
      statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, kFields, &st);
      char xattrs[1024];
      syscall(__NR_listxattrat, dir, name.c_str(), AT_SYMLINK_NOFOLLOW, xattrs, sizeof xattrs);
      readFlags(dir, name.c_str());
      append(lines, "directory", path + "/" + name, st, true);
    }
    if (write(fd_, lines.data(), lines.size()) < 0) std::perror("journal");
  }

 private:
  static constexpr unsigned kFields =
      STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_ATIME | STATX_MTIME;

  void readFlags(int dir, const char* name) {
    if (!byOpen_) {
      std::uint64_t attributes[3] = {};
      syscall(__NR_file_getattr, dir, name, attributes, sizeof attributes, AT_SYMLINK_NOFOLLOW);
      return;
    }
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int flags;
    struct fsxattr project;
    ioctl(fd, FS_IOC_GETFLAGS, &flags);
    ioctl(fd, FS_IOC_FSGETXATTR, &project);
    close(fd);
  }

  static void number(std::string& line, const char* key, long long value) {
    char digits[24];
    line += key;
    line.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }

  // A times line holds the times alone.
  static void append(std::string& lines, const char* kind, const std::string& path,
                     const struct statx& st, bool whole) {
    lines += "{\"record\":\"";
    lines += kind;
    lines += "\",\"below\":\"" + path + "\"";
    if (whole) {
      char mode[5];
      std::snprintf(mode, sizeof mode, "%04o", st.stx_mode & 07777);
      lines += ",\"mode\":\"";
      lines.append(mode, 4);
      lines += "\"";
      number(lines, ",\"uid\":", st.stx_uid);
      number(lines, ",\"gid\":", st.stx_gid);
    }
    number(lines, ",\"atime\":", st.stx_atime.tv_sec * 1000000000LL + st.stx_atime.tv_nsec);
    number(lines, ",\"mtime\":", st.stx_mtime.tv_sec * 1000000000LL + st.stx_mtime.tv_nsec);
    lines += "}\n";
  }

  int fd_;
  bool byOpen_;
};

// Which leaves hold a file: every `every`-th in make's order, the first
// among them; none when `every` is 0.
struct FileLeaves {
  int every;
  long seen = 0;
  bool nextHoldsFile() { return every > 0 && seen++ % every == 0; }
};

void make(int parent, const char* name, int fanout, int depth, FileLeaves& files) {
  if (mkdirat(parent, name, 0755) != 0) {
    std::perror(name);
    std::exit(1);
  }
  if (depth == 0) {
    if (files.nextHoldsFile()) {
      int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int file = openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      close(file);
      close(dir);
    }
    return;
  }
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < fanout; i++) {
    make(fd, std::to_string(i).c_str(), fanout, depth - 1, files);
  }
  close(fd);
}

// Reads the directory to the end, keeping its subdirectories' names; true
// when it holds anything else.
bool readEntries(int fd, std::vector<std::string>& subdirectories) {
  bool other = false;
  alignas(dirent64) char buffer[32768];
  for (ssize_t got; (got = getdents64(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      auto* entry = reinterpret_cast<dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (entry->d_type == DT_DIR) {
        subdirectories.emplace_back(entry->d_name);
      } else {
        other = true;
      }
    }
  }
  return other;
}

// Returns true when the directory was removed.
bool sweep(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::string> subdirectories;
  bool other = readEntries(fd, subdirectories);
  for (const auto& sub : subdirectories) other |= !sweep(fd, sub.c_str());
  close(fd);
  return !other && unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

struct KnownTree {
  int fanout;
  FileLeaves files;  // asked in make's order
};

void readToEnd(int fd) {
  alignas(dirent64) char buffer[32768];
  while (getdents64(fd, buffer, sizeof buffer) > 0) {
  }
}

// Removes the entries `going` of `dir` (at `path`), after the journal's
// one write for them.
void removeAll(int dir, const std::string& path, const std::vector<std::string>& going,
               Journal& journal) {
  if (journal.on() && !going.empty()) journal.beforeRemovals(dir, path, going);
  for (const std::string& name : going) unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// Sweeps the subdirectories of `dir` (at `path`) from `first` on, every
// `stride`-th, `depth` levels of each; true when all of them went. Those
// that go are removed together, last.
bool sweepKnown(int dir, const std::string& path, int depth, KnownTree& tree, Journal& journal,
                int first = 0, int stride = 1) {
  bool all = true;
  std::vector<std::string> going;
  for (int i = first; i < tree.fanout; i += stride) {
    std::string name = std::to_string(i);
    bool hasFile = depth == 1 && tree.files.nextHoldsFile();
    if (depth == 1 && !hasFile) {
      going.push_back(name);
      continue;
    }
    int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    readToEnd(fd);
    bool gone = !hasFile && sweepKnown(fd, path + "/" + name, depth - 1, tree, journal);
    close(fd);
    if (gone) {
      going.push_back(name);
    } else {
      all = false;
    }
  }
  removeAll(dir, path, going, journal);
  return all;
}

// Returns the number of subdirectories listed below `name`, itself included.
long list(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<std::string> subdirectories;
  readEntries(fd, subdirectories);
  long listed = 1;
  for (const auto& sub : subdirectories) listed += list(fd, sub.c_str());
  close(fd);
  return listed;
}

// Lists the top's subdirectories on `threads` threads, each taking every
// threads-th of them.
long listShared(const char* path, int threads) {
  int fd = openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<std::string> subdirectories;
  readEntries(fd, subdirectories);
  std::vector<long> listed(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      for (std::size_t i = t; i < subdirectories.size(); i += threads) {
        listed[t] += list(fd, subdirectories[i].c_str());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  close(fd);
  long all = 1;
  for (long count : listed) all += count;
  return all;
}

long power(int base, int exponent) {
  long result = 1;
  while (exponent-- > 0) result *= base;
  return result;
}

// Sweeps the top's subdirectories first, second, ... by stride; true when
// all of them went.
bool sweepKnownShare(int top, const char* path, int depth, int fanout, int every, int first,
                     int stride, Journal& journal) {
  bool all = true;
  long leavesEach = power(fanout, depth - 1);
  for (int i = first; i < fanout; i += stride) {
    // The file leaves are counted in make's order, so this subtree's count
    // starts where the subtrees before it end.
    KnownTree tree{fanout, FileLeaves{every, i * leavesEach}};
    all = sweepKnown(top, path, depth, tree, journal, i, fanout) && all;
  }
  return all;
}

bool known(const char* path, int fanout, int depth, int every, int threads,
           const char* journalPath) {
  Journal journal(journalPath);
  int fd = openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  readToEnd(fd);
  bool all;
  if (threads <= 1 || depth == 0) {
    KnownTree tree{fanout, FileLeaves{every}};
    all = sweepKnown(fd, path, depth, tree, journal);
  } else {
    std::vector<char> done(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        done[t] = sweepKnownShare(fd, path, depth, fanout, every, t, threads, journal);
      });
    }
    for (auto& worker : workers) worker.join();
    all = true;
    for (char d : done) all = all && d;
  }
  close(fd);
  if (!all) return false;
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  removeAll(here, ".", {path}, journal);
  close(here);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "make") == 0) {
    FileLeaves files{argc == 6 ? std::atoi(argv[5]) : 0};
    make(AT_FDCWD, argv[2], std::atoi(argv[3]), std::atoi(argv[4]), files);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "sweep") == 0) {
    return sweep(AT_FDCWD, argv[2]) ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "list") == 0) {
    return list(AT_FDCWD, argv[2]) > 0 ? 0 : 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "list") == 0 &&
      std::strcmp(argv[3], "--threads") == 0 && std::atoi(argv[4]) > 0) {
    return listShared(argv[2], std::atoi(argv[4])) > 0 ? 0 : 1;
  }
  if (argc >= 5 && std::strcmp(argv[1], "known") == 0) {
    int threads = 1;
    const char* journal = nullptr;
    for (bool more = true; more && argc >= 7;) {
      more = false;
      if (std::strcmp(argv[argc - 2], "--threads") == 0) {
        threads = std::atoi(argv[argc - 1]);
        argc -= 2;
        more = true;
      } else if (std::strcmp(argv[argc - 2], "--journal") == 0) {
        journal = argv[argc - 1];
        argc -= 2;
        more = true;
      }
    }
    if (argc == 5 || argc == 6) {
      return known(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                   argc == 6 ? std::atoi(argv[5]) : 0, threads, journal)
                 ? 0
                 : 1;
    }
  }
  if (argc >= 3 && std::strcmp(argv[1], "peak") == 0) {
    pid_t child = fork();
    if (child == 0) {
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    int status;
    struct rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) < 0) return 2;
    std::fprintf(stderr, "%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  }
  std::fprintf(stderr,
               "usage: floor make DIR FANOUT DEPTH [EVERY] | floor sweep DIR | "
               "floor list DIR | "
               "floor known DIR FANOUT DEPTH [EVERY] [--threads N] [--journal FILE] | "
               "floor peak CMD...\n");
  return 2;
}
