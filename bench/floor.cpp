// The floor for a bottom-up sweep: per directory only what can't be
// avoided (open, read the entries to the end, close, remove), no output.
// Also makes the benchmark's trees.
//
//   floor make DIR FANOUT DEPTH [EVERY]
//                                 DIR and FANOUT subdirectories per directory
//                                 down to DEPTH levels below it; with EVERY,
//                                 a file in every EVERY-th leaf
//   floor sweep DIR               remove the empty tree at DIR
//   floor known DIR FANOUT DEPTH [EVERY] [--threads N]
//                                 the least any sweep can do on a tree that
//                                 make made with the same arguments: it knows
//                                 which directories are empty, so it removes
//                                 each with one unlinkat and never opens it,
//                                 and it opens and reads to the end only those
//                                 that hold something; no call fails. With
//                                 --threads, the top's subdirectories are
//                                 dealt out to N threads, round robin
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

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

// Sweeps what `dir` holds, `depth` levels of it; true when all of it went.
bool sweepKnown(int dir, int depth, KnownTree& tree) {
  bool all = true;
  for (int i = 0; i < tree.fanout; i++) {
    std::string name = std::to_string(i);
    bool hasFile = depth == 1 && tree.files.nextHoldsFile();
    if (depth == 1 && !hasFile) {
      unlinkat(dir, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    readToEnd(fd);
    bool gone = !hasFile && sweepKnown(fd, depth - 1, tree);
    close(fd);
    if (gone) {
      unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      all = false;
    }
  }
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
bool sweepKnownShare(int top, int depth, int fanout, int every, int first, int stride) {
  bool all = true;
  long leavesEach = power(fanout, depth - 1);
  for (int i = first; i < fanout; i += stride) {
    // The file leaves are counted in make's order, so this subtree's count
    // starts where the subtrees before it end.
    KnownTree tree{fanout, FileLeaves{every, i * leavesEach}};
    std::string name = std::to_string(i);
    bool hasFile = depth == 1 && tree.files.nextHoldsFile();
    if (depth == 1 && !hasFile) {
      unlinkat(top, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    int fd = openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    readToEnd(fd);
    bool gone = !hasFile && sweepKnown(fd, depth - 1, tree);
    close(fd);
    if (gone) {
      unlinkat(top, name.c_str(), AT_REMOVEDIR);
    } else {
      all = false;
    }
  }
  return all;
}

bool known(const char* path, int fanout, int depth, int every, int threads) {
  int fd = openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  readToEnd(fd);
  bool all;
  if (threads <= 1 || depth == 0) {
    KnownTree tree{fanout, FileLeaves{every}};
    all = sweepKnown(fd, depth, tree);
  } else {
    std::vector<char> done(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        done[t] = sweepKnownShare(fd, depth, fanout, every, t, threads);
      });
    }
    for (auto& worker : workers) worker.join();
    all = true;
    for (char d : done) all = all && d;
  }
  close(fd);
  return all && unlinkat(AT_FDCWD, path, AT_REMOVEDIR) == 0;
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
    if (argc >= 7 && std::strcmp(argv[argc - 2], "--threads") == 0) {
      threads = std::atoi(argv[argc - 1]);
      argc -= 2;
    }
    if (argc == 5 || argc == 6) {
      return known(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                   argc == 6 ? std::atoi(argv[5]) : 0, threads)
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
               "floor list DIR | floor known DIR FANOUT DEPTH [EVERY] [--threads N] | "
               "floor peak CMD...\n");
  return 2;
}
