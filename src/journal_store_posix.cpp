// The journal store on Linux: $XDG_STATE_HOME/dustr or ~/.local/state/dustr,
// every step below the home opened relative to the one before with
// O_NOFOLLOW, and trusted only when it belongs to the effective user or
// root and no one else may write it.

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

#include "journal_store.h"
#include "messages.h"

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

// `path` and what is missing above it, each made only for its owner, as
// the directory XDG_STATE_HOME names is made where it is missing.
bool makeAll(const std::string& path, std::string& why) {
  for (std::size_t end = 1; end <= path.size(); end++) {
    if (end < path.size() && path[end] != '/') continue;
    std::string step = path.substr(0, end);
    if (mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) {
      why = said(text::kJournalFailed, step, std::strerror(errno));
      return false;
    }
  }
  return true;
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
    std::vector<const char*> below;
    int fd = home(make, below, why);
    std::string full = where_;
    for (const char* name : below) full = full + "/" + name;
    for (std::size_t i = 0; fd >= 0 && i < below.size(); i++) {
      fd = step(fd, below[i], make, why);
    }
    if (!where_.empty()) where_ = full;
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
  // The directory the store lies below, trusted as named (links followed),
  // and the names below it down to the store.
  int home(bool make, std::vector<const char*>& below, std::string& why) {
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
          return -1;
        }
        home = foreignHome.c_str();
        state = nullptr;
      }
    }
    below.clear();
    if (state) {
      where_ = state;
      if (make && !makeAll(where_, why)) return -1;
    } else if (home) {
      where_ = home;
      below = {".local", "state"};
    } else {
      why = text::kJournalNoHome;
      return -1;
    }
    below.push_back("dustr");
    int fd = ::open(where_.c_str(), kDirectoryFlags);
    if (fd < 0) {
      missing_ = state && errno == ENOENT;
      why = said(text::kJournalFailed, where_, std::strerror(errno));
      return -1;
    }
    return trusted(fd, why);
  }

  // `name` in `parent`, made when missing and `make`; `parent` is closed.
  int step(int parent, const char* name, bool make, std::string& why) {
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
    return trusted(fd, why);
  }

  // `fd`, if it belongs to this user or root and no one else may write it.
  int trusted(int fd, std::string& why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      why = said(text::kJournalFailed, where_, std::strerror(errno));
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
      why = saidOwner(where_, st.st_uid);
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      why = said(text::kJournalWritable, where_, "");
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
