// The journal store on Linux: $XDG_STATE_HOME/dustr or ~/.local/state/dustr,
// every step below the home opened relative to the one before with
// O_NOFOLLOW, and trusted only when it, and every directory above it up to
// the root, belongs to the effective user or root and no one else may
// write it.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/messages.h"
#include "journal/journal_store.h"

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string said(const char* format, const std::string& path, const char* what) {
  std::vector<char> text(path.size() + std::strlen(format) + std::strlen(what) + 32);
  std::snprintf(text.data(), text.size(), format, path.c_str(), what);
  return text.data();
}

std::string saidOwner(const std::string& path, unsigned owner) {
  std::vector<char> text(path.size() + std::strlen(text::kJournalOwner) + 32);
  std::snprintf(text.data(), text.size(), text::kJournalOwner, path.c_str(), owner);
  return text.data();
}

// How many directories above the store are looked at, at most: a chain
// longer than any path can be is no file system's.
constexpr int kMostAbove = 4096;

// Why others than the effective user and root might change what a
// directory holds, or null when they can't: it must belong to one of them
// and be writable by no one else. A directory of root's with the sticky bit
// (/tmp, /dev/shm) may be writable by others: they can add names there, but
// not rename or remove what is not theirs. That holds for the directories
// on the way, not for the store, where every journal counts.
const char* doubtOf(const struct stat& st, bool holdsJournals) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return text::kJournalOwner;
  bool sticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) && !holdsJournals;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky) return text::kJournalWritable;
  return nullptr;
}

// The directory `levels` above `path`, as the file system names it (links
// resolved), for a message.
std::string above(const std::string& path, int levels) {
  char* real = realpath(path.c_str(), nullptr);
  std::string named = real ? real : path;
  std::free(real);
  for (int i = 0; i < levels; i++) {
    std::size_t slash = named.find_last_of('/');
    if (slash == std::string::npos) return path;
    named = slash == 0 ? "/" : named.substr(0, slash);
  }
  return named;
}

// The line for `doubt` (doubtOf's) of the directory `path`, of `owner`'s.
std::string saidDoubt(const char* doubt, const std::string& path, unsigned owner) {
  return doubt == text::kJournalOwner ? saidOwner(path, owner) : said(doubt, path, "");
}

// How many directories up from `fd` the first lies that can't be trusted
// (see doubtOf), with its status in `st`; 0 when every one up to the root
// can be, -1 with `error` when one can't be looked at. Looked at through
// "..", so that what counts is where a link in the path led, not the
// link's own directory; opened only to be looked at (O_PATH), so that a
// directory the user may search but not read is looked at too.
int untrustedAbove(int fd, struct stat& st, int& error) {
  struct stat here;
  if (fstat(fd, &here) != 0) {
    error = errno;
    return -1;
  }
  int at = fd;
  for (int levels = 1; levels <= kMostAbove; levels++) {
    int parent = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    error = parent < 0 || fstat(parent, &st) != 0 ? errno : 0;
    if (at != fd) close(at);
    if (error) {
      if (parent >= 0) close(parent);
      return -1;
    }
    at = parent;
    // The root is its own parent.
    bool root = st.st_dev == here.st_dev && st.st_ino == here.st_ino;
    if (root || doubtOf(st, false)) {
      close(parent);
      return root ? 0 : levels;
    }
    here = st;
  }
  if (at != fd) close(at);
  error = ELOOP;
  return -1;
}

// The effective user's home in the password database, or "".
std::string passwordHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry, *found = nullptr;
    int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found && found->pw_dir ? found->pw_dir : "";
  }
}

class PosixJournalStore final : public JournalStore {
 public:
  ~PosixJournalStore() override {
    if (dir_ >= 0) close(dir_);
  }

  Opening open(bool make, std::string& why) override {
    if (dir_ >= 0) return Opening::opened;
    missing_ = false;
    std::vector<std::string> below;
    bool fromState = false;
    if (!start(below, fromState, why)) return Opening::refused;
    std::string full = where_;
    for (const std::string& name : below) full = full + "/" + name;
    int fd = base(make, fromState, below, why);
    for (std::size_t i = 0; fd >= 0 && i < below.size(); i++) {
      fd = step(fd, below[i].c_str(), make, i + 1 == below.size(), why);
    }
    where_ = full;
    if (fd < 0) return missing_ ? Opening::missing : Opening::refused;
    dir_ = fd;
    return Opening::opened;
  }

  const std::string& where() const override { return where_; }

  bool list(std::vector<JournalFile>& out, int& error) override {
    int fd = dup(dir_);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!listing) {
      error = errno;
      if (fd >= 0) close(fd);
      return false;
    }
    rewinddir(listing);
    while (struct dirent* entry = readdir(listing)) {
      struct stat st;
      if (!isJournalName(entry->d_name) ||
          fstatat(dir_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      out.push_back(JournalFile{entry->d_name, static_cast<std::uint64_t>(st.st_size)});
    }
    closedir(listing);
    return true;
  }

  bool create(const char* time, std::string& name, std::intptr_t& handle,
              std::string& why) override {
    name = journalName(time, static_cast<unsigned long>(getpid()));
    return createNamed(name, handle, why);
  }

  bool createNamed(const std::string& name, std::intptr_t& handle, std::string& why) override {
    if (!isJournalName(name.c_str())) {
      why = said(text::kJournalFailed, where_, std::strerror(EINVAL));
      return false;
    }
    int fd = openat(dir_, name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      why = said(text::kJournalFailed, where_, std::strerror(errno));
      return false;
    }
    // Held while the run writes: a run that prunes passes it over.
    flock(fd, LOCK_EX | LOCK_NB);
    handle = fd;
    return true;
  }

  std::string explain(int error) const override { return std::strerror(error); }

  std::FILE* read(const char* name, int& error) override {
    int fd = openFile(name, O_RDONLY, error);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "rb");
    if (!file) {
      error = errno;
      close(fd);
    }
    return file;
  }

  int append(const char* name, std::intptr_t& handle) override {
    int error = 0;
    int fd = openFile(name, O_WRONLY | O_APPEND, error);
    if (fd < 0) return error;
    handle = fd;
    return 0;
  }

  int remove(const char* name) override {
    int error = 0;
    int fd = openFile(name, O_RDONLY, error);
    if (fd < 0) return error;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error = errno;
      close(fd);
      return error;
    }
    // unlinkat removes the name itself, never what a link would lead to.
    error = unlinkat(dir_, name, 0) == 0 ? 0 : errno;
    close(fd);
    return error;
  }

 private:
  // Where the store lies below (where_: XDG_STATE_HOME or the home, as
  // named), and the names below it down to the store.
  bool start(std::vector<std::string>& below, bool& fromState, std::string& why) {
    const char* home = std::getenv("HOME");
    const char* state = std::getenv("XDG_STATE_HOME");
    if (home && home[0] != '/') home = nullptr;
    if (state && state[0] != '/') state = nullptr;
    std::string foreignHome;
    if (home) {
      struct stat st;
      if (stat(home, &st) == 0 && st.st_uid != geteuid()) {
        // HOME and XDG_STATE_HOME are another user's (sudo keeps them):
        // this user's own home instead.
        foreignHome = passwordHome();
        if (foreignHome.empty() || foreignHome[0] != '/') {
          why = saidOwner(home, st.st_uid);
          return false;
        }
        home = foreignHome.c_str();
        state = nullptr;
      }
    }
    if (!state && !home) {
      why = text::kJournalNoHome;
      return false;
    }
    where_ = state ? state : home;
    while (where_.size() > 1 && where_.back() == '/') where_.pop_back();
    below.clear();
    if (!state) below = {".local", "state"};
    below.push_back("dustr");
    fromState = state != nullptr;
    return true;
  }

  // where_ opened as named (links followed), if it and every directory
  // above it can be trusted. With `make`, where XDG_STATE_HOME is missing:
  // the nearest directory above it that is there, the names missing put
  // first in `below`, to be made only once that directory is trusted.
  int base(bool make, bool fromState, std::vector<std::string>& below, std::string& why) {
    for (;;) {
      int fd = ::open(where_.c_str(), kDirectoryFlags);
      if (fd >= 0) return trustedToTheRoot(fd, why);
      int error = errno;
      std::size_t slash = where_.find_last_of('/');
      if (error != ENOENT || !make || !fromState || where_.size() == 1) {
        missing_ = fromState && error == ENOENT;
        why = said(text::kJournalFailed, where_, std::strerror(error));
        return -1;
      }
      std::string name = where_.substr(slash + 1);
      if (!name.empty()) below.insert(below.begin(), name);
      where_.resize(slash == 0 ? 1 : slash);
    }
  }

  // `fd` (where_), if it and every directory above it up to the root can
  // be trusted: see doubtOf.
  int trustedToTheRoot(int fd, std::string& why) {
    if ((fd = trusted(fd, false, why)) < 0) return -1;
    struct stat st;
    int error = 0;
    int levels = untrustedAbove(fd, st, error);
    if (levels == 0) return fd;
    why = levels < 0 ? said(text::kJournalFailed, where_ + "/..", std::strerror(error))
                     : saidDoubt(doubtOf(st, false), above(where_, levels), st.st_uid);
    close(fd);
    return -1;
  }

  // `name` in `parent`, made when missing and `make`; `parent` is closed.
  // `last`: the store itself.
  int step(int parent, const char* name, bool make, bool last, std::string& why) {
    where_ += '/';
    where_ += name;
    int fd = openat(parent, name, kDirectoryFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && make) {
      if (mkdirat(parent, name, 0700) == 0 || errno == EEXIST) {
        fd = openat(parent, name, kDirectoryFlags | O_NOFOLLOW);
      }
    }
    if (fd < 0) {
      int error = errno;
      missing_ = error == ENOENT;
      struct stat st;
      bool link = fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      why = link ? said(text::kJournalLink, where_, "")
                 : said(text::kJournalFailed, where_, std::strerror(error));
      close(parent);
      return -1;
    }
    close(parent);
    return trusted(fd, last, why);
  }

  // `fd` (where_), if it can be trusted: see doubtOf.
  int trusted(int fd, bool holdsJournals, std::string& why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      why = said(text::kJournalFailed, where_, std::strerror(errno));
    } else if (const char* doubt = doubtOf(st, holdsJournals)) {
      why = saidDoubt(doubt, where_, st.st_uid);
    } else {
      return fd;
    }
    close(fd);
    return -1;
  }

  // A journal, if it is a regular file reached by its name (no link).
  int openFile(const char* name, int flags, int& error) {
    int fd = openat(dir_, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      error = fd < 0 ? errno : EINVAL;
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }

  int dir_ = -1;
  std::string where_;
  bool missing_ = false;  // a step is not there (and was not to be made)
};

}  // namespace

JournalStore& platformJournalStore() {
  static PosixJournalStore store;
  return store;
}
