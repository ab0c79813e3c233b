// The restore log's and the restore's layer over the fake tree of
// fake_directory_layer.h: it reads entries through the sweep's handles and
// makes them again. The fake's paths are absolute below "/": "T/a" is
// "/T/a" here.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fake_directory_layer.h"
#include "journal/metadata_layer.h"
#include "journal/restore.h"

// Reads and remakes entries of the shared fake tree. Entries are reached by the path the tree
// keeps for each handle, and every change goes through the tree, so the tree's journal also
// records this layer's describes, makes, renames and times.
class FakeMetadataLayer final : public MetadataLayer {
 public:
  // Holds the tree by reference, so the tree must outlive this layer.
  explicit FakeMetadataLayer(FakeDirectoryLayer& tree) : tree_(tree) {}

  std::set<std::string> cantDescribe;          // describe() fails with EIO
  std::map<std::string, std::uint32_t> modes;  // 0755 by default
  std::set<std::string> links;                 // names that are links: no step follows them
  // give() can't set the owner there (or under the name the restore makes
  // it under first).
  std::set<std::string> refuseOwner;
  // How long each describe() waits, as on a network file system, and the
  // most that were under way at once.
  std::chrono::microseconds readWait{0};
  // describe() raises this to the count of reads under way whenever that count beats it.
  std::atomic<int> mostReadsAtOnce{0};

  // Safe from every thread, as the restore log reads from every thread
  // that removes.
  Result describe(DirHandle dir, const char* name, bool file, Metadata& out) override {
    // On failure, compare_exchange_weak reloads `most`, so the loop ends once this count or a
    // larger one is stored. With two reads under way, a third gives atOnce 3 against most 2 and
    // stores 3.
    int atOnce = ++readsAtOnce_;
    for (int most = mostReadsAtOnce; atOnce > most;) {
      if (mostReadsAtOnce.compare_exchange_weak(most, atOnce)) break;
    }
    // The wait comes before the lock, so the waits of several threads overlap and the count can
    // pass one.
    std::this_thread::sleep_for(readWait);
    Result result;
    {
      // The tree's maps and journal are not locked by the tree itself; this lock keeps concurrent
      // describes from touching them at once.
      std::lock_guard<std::mutex> lock(mutex_);
      std::string path = name ? join(tree_.pathOf(dir), name) : tree_.pathOf(dir);
      // The removal fires at the log's read of a named entry, and only once, since vanishIf takes
      // the path out of the set.
      if (name) tree_.vanishIf(tree_.goneBeforeRemoval, path);
      result = describePath(path, file, out);
      // Only a named entry that is missing counts as gone; a missing directory behind the handle
      // itself stays a failure.
      if (name && result.error == ENOENT) result.outcome = Outcome::gone;
    }
    --readsAtOnce_;
    return result;
  }

  Result describeTop(const char* path, const DirectoryId* swept, Metadata& out,
                     Metadata& parent, Growable<char>& absolute) override {
    std::string text = "/" + std::string(path);
    absolute.truncate(0);
    absolute.append(text.data(), text.size());
    // The same order as removeTop: the removal happens first, then a swept top is checked for
    // being gone or being a different directory.
    tree_.vanishIf(tree_.goneBeforeRemoval, path);
    if (swept && !tree_.exists(path)) return Result{Outcome::gone, ENOENT};
    if (swept && tree_.exists(path) && tree_.idOf(path) != swept->inode) {
      return Result{Outcome::moved, 0};
    }
    Result result = describePath(path, false, out);
    // The parent is read only once the top was; for "T" the parent is the root, the empty path.
    return result.ok() ? describePath(FakeDirectoryLayer::parentOf(path), false, parent)
                       : result;
  }

  int absolutePath(DirHandle dir, Growable<char>& out) override {
    return tree_.absolutePath(dir, out);
  }

  Opened openRoot(const char* path, std::size_t& rootLength) override {
    // Only absolute paths have a root here; its one-character length covers the "/", and the
    // fake's root is the node at the empty path.
    rootLength = path[0] == '/' ? 1 : 0;
    return rootLength ? tree_.openPath("") : FakeDirectoryLayer::fail(EINVAL);
  }

  Opened openStep(DirHandle parent, const char* name) override {
    std::string path = join(tree_.pathOf(parent), name);
    if (links.count(path)) return FakeDirectoryLayer::fail(ELOOP);
    return tree_.openPath(path);
  }

  Result lookUp(DirHandle parent, const char* name) override {
    std::string path = join(tree_.pathOf(parent), name);
    // A link counts as present even though the tree holds no node for it.
    if (tree_.exists(path) || links.count(path)) return Result{};
    return FakeDirectoryLayer::refuse(ENOENT);
  }

  Opened makeDirectory(DirHandle parent, const char* name) override {
    std::string path = join(tree_.pathOf(parent), name);
    if (tree_.exists(path) || links.count(path)) return FakeDirectoryLayer::fail(EEXIST);
    tree_.make(path, true);
    return tree_.openPath(path);
  }

  // An existing empty directory is reused. A missing path fails in openPath with ENOENT, and a
  // file fails there with ENOTDIR.
  Opened openEmpty(DirHandle parent, const char* name) override {
    std::string path = join(tree_.pathOf(parent), name);
    if (links.count(path)) return FakeDirectoryLayer::fail(ELOOP);
    if (tree_.exists(path) && tree_.hasChildren(path)) return FakeDirectoryLayer::fail(ENOTEMPTY);
    return tree_.openPath(path);
  }

  void give(DirHandle dir, const Metadata& from, Shortfall& shortfall) override {
    const std::string& path = tree_.pathOf(dir);
    if (from.has & Metadata::kMode) modes[path] = from.mode;
    for (const std::string& refused : refuseOwner) {
      std::string temporary = FakeDirectoryLayer::parentOf(refused) + "/" +
                              temporaryName(FakeDirectoryLayer::nameOf(refused));
      // The owner is refused under either name, so a test sees the shortfall whether the restore
      // gives it before or after the rename.
      if (path == refused || path == temporary) shortfall.lacks("owner", nullptr, EPERM);
    }
  }

  void giveTimes(DirHandle dir, const Metadata&, Shortfall&) override {
    // Only recorded, so tests can check when times are given relative to the renames.
    tree_.journal.push_back("times " + tree_.pathOf(dir));
  }

  // A file is opened as the fake opens anything: by its path.
  Opened makeFile(DirHandle dir, const char* name, const Metadata& from,
                  Shortfall&) override {
    std::string path = join(tree_.pathOf(dir), name);
    if (tree_.exists(path) || links.count(path)) return FakeDirectoryLayer::fail(EEXIST);
    tree_.make(path, false);
    if (from.has & Metadata::kMode) modes[path] = from.mode;
    // openAny counts the handle as open, but it does not enter `opened` or raise maxOpen.
    return Opened{tree_.openAny(path), Result{}};
  }

  Result rename(DirHandle parent, DirHandle, const char* from, const char* to) override {
    std::string target = join(tree_.pathOf(parent), to);
    // A rename never replaces: an existing target or link makes it fail with EEXIST.
    if (tree_.exists(target) || links.count(target)) return FakeDirectoryLayer::refuse(EEXIST);
    std::string source = join(tree_.pathOf(parent), from);
    tree_.move(source, target);
    auto mode = modes.find(source);
    if (mode != modes.end()) {
      modes[target] = mode->second;
      modes.erase(mode);
    }
    return Result{};
  }

  Result discard(DirHandle parent, const char* name, bool directory) override {
    return tree_.removeMade(join(tree_.pathOf(parent), name), directory);
  }

  void close(DirHandle dir) override { tree_.close(dir); }

 private:
  static std::string join(const std::string& parent, const std::string& name) {
    // At the root, the name alone, so paths keep no leading slash.
    return parent.empty() ? name : parent + "/" + name;
  }

  Result describePath(const std::string& path, bool file, Metadata& out) {
    // Recorded before any failure, so a failed read still shows in the journal.
    tree_.journal.push_back("describe " + path);
    if (cantDescribe.count(path)) return FakeDirectoryLayer::refuse(EIO);
    if (!tree_.exists(path)) return FakeDirectoryLayer::refuse(ENOENT);
    if (file && tree_.isDirectory(path)) return Result{Outcome::outsideTree, 0};
    out.clear();
    auto mode = modes.find(path);
    out.mode = mode == modes.end() ? 0755 : mode->second;
    // Times are taken from the node's id, so each entry's times differ and follow the order of
    // creation.
    out.modified = out.accessed = static_cast<std::int64_t>(tree_.idOf(path));
    out.has = Metadata::kMode | Metadata::kTimes;
    if (file) out.has |= Metadata::kContent;
    return Result{};
  }

  FakeDirectoryLayer& tree_;
  std::mutex mutex_;
  std::atomic<int> readsAtOnce_{0};
};
