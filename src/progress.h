// A status line on standard error, when that is a terminal, while a long
// sweep runs: how many directories were scanned, how many removed, found or
// previewed, and where the sweep is. It shows once the run has gone on for
// about a second, is redrawn at most ten times a second, steps aside for
// every line of output, and is erased at the end. Standard output is not
// touched.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>

#include "directory_layer.h"
#include "output_journal.h"

// Standard error as a terminal. Per platform; write() may be called from a
// signal handler.
class StatusTerminal {
 public:
  virtual ~StatusTerminal() = default;
  virtual int width() = 0;
  virtual void write(const char* bytes, std::size_t size) = 0;
};

// Null when standard error is not a terminal.
StatusTerminal* statusTerminal();

class Progress final : public OutputObserver {
 public:
  explicit Progress(StatusTerminal& terminal);

  void scanned(const char* path);
  void lineAdded(const char* line) override;
  void beforeWrite() override;
  void finish() { beforeWrite(); }

 private:
  static constexpr std::size_t kMostColumns = 400;
  using Clock = std::chrono::steady_clock;

  void draw(const char* path);

  StatusTerminal& terminal_;
  Clock::time_point start_;
  Clock::time_point lastDrawn_;
  unsigned long scanned_ = 0;
  unsigned long removed_ = 0;
  unsigned long found_ = 0;
  unsigned long previewed_ = 0;
  volatile std::sig_atomic_t shownColumns_ = 0;
  char erase_[kMostColumns + 2];
};

// The directory layer, telling the progress of every directory it opens, and
// of every one removed without being opened first.
class ProgressLayer final : public DirectoryLayer {
 public:
  ProgressLayer(DirectoryLayer& layer, Progress& progress)
      : layer_(layer), progress_(progress) {}

  DirHandle openTop(const char* path) override {
    opened(path);
    return layer_.openTop(path);
  }
  bool isSystemRoot(const DirectoryId& id) override { return layer_.isSystemRoot(id); }
  DirHandle openChild(DirHandle parent, const char* name, const char* path) override {
    opened(path);
    return layer_.openChild(parent, name, path);
  }
  DirHandle openParent(DirHandle child, const char* parentPath) override {
    return layer_.openParent(child, parentPath);
  }
  bool identify(DirHandle dir, DirectoryId& id) override {
    return layer_.identify(dir, id);
  }
  ListStatus list(DirHandle dir, const char* path, Listing& listing) override {
    return layer_.list(dir, path, listing);
  }
  void close(DirHandle dir) override { layer_.close(dir); }
  RemoveStatus removeTop(const char* path, const DirectoryId* swept,
                         bool dryRun) override {
    return layer_.removeTop(path, swept, dryRun);
  }
  bool removeChild(DirHandle parent, const char* name, const char* path) override {
    bool removed = layer_.removeChild(parent, name, path);
    if (removed && !openedBelow(path)) progress_.scanned(path);
    return removed;
  }
  int lastError() const override { return layer_.lastError(); }
  bool outOfHandles() const override { return layer_.outOfHandles(); }
  int openBudget() override { return layer_.openBudget(); }
  bool isRemote(DirHandle dir) override { return layer_.isRemote(dir); }

 private:
  void opened(const char* path) {
    progress_.scanned(path);
    lastOpened_.truncate(0);
    lastOpened_.append(path, std::strlen(path));
  }

  // Whether `path` or a directory below it was the last one opened: then
  // its removal comes after its sweep, and it was counted when opened.
  bool openedBelow(const char* path) {
    std::size_t length = std::strlen(path);
    return lastOpened_.size() >= length &&
           std::memcmp(lastOpened_.data(), path, length) == 0 &&
           (lastOpened_.size() == length || lastOpened_[length] == '/' ||
            lastOpened_[length] == '\\');
  }

  DirectoryLayer& layer_;
  Progress& progress_;
  Growable<char> lastOpened_;
};
