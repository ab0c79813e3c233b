// Read-ahead: a directory layer that wraps another and, where the file
// system answers slowly, has a few helper threads open and list the
// directories the sweep will visit next, in the order it will visit them.
//
// The sweep still asks for every open and every listing itself, in its own
// order, on its own thread, and makes every decision and every removal; the
// answers are simply ready when it asks. The helpers open each directory
// relative to its parent's handle with the same rules as the sweep (no
// links, no other file systems), and a failure they meet is told when the
// sweep reaches that directory.
//
// Elsewhere it only passes calls through. It is on for a tree on a remote
// file system; DUSTR_READAHEAD=always or =never in the environment fixes
// the choice, for tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "directory_layer.h"

class ReadAheadLayer final : public DirectoryLayer {
 public:
  // `helpers` gives each helper thread a layer of its own; they are made
  // when a tree first needs them.
  using LayerMaker = DirectoryLayer* (*)();
  ReadAheadLayer(DirectoryLayer& layer, LayerMaker helpers);
  ~ReadAheadLayer() override;
  ReadAheadLayer(const ReadAheadLayer&) = delete;
  ReadAheadLayer& operator=(const ReadAheadLayer&) = delete;

  DirHandle openTop(const char* path) override;
  bool isSystemRoot(const DirectoryId& id) override { return layer_.isSystemRoot(id); }
  DirHandle openChild(DirHandle parent, const char* name, const char* path) override;
  DirHandle openParent(DirHandle child, const char* parentPath) override;
  bool identify(DirHandle dir, DirectoryId& id) override;
  ListStatus list(DirHandle dir, const char* path, Listing& listing) override;
  void close(DirHandle dir) override;
  RemoveStatus removeTop(const char* path, const DirectoryId* swept,
                         bool dryRun) override;
  bool removeChild(DirHandle parent, const char* name, const char* path) override;
  int lastError() const override { return on_ ? error_ : layer_.lastError(); }
  bool outOfHandles() const override {
    return on_ ? outOfHandles_ : layer_.outOfHandles();
  }
  int openBudget() override;
  bool isRemote(DirHandle dir) override { return layer_.isRemote(dir); }

 private:
  struct Entry;
  static constexpr int kHelpers = 16;

  DirHandle adopt(DirHandle handle);
  Entry* claim(Entry& parent, const char* name, std::unique_lock<std::mutex>& lock);
  static Entry* newChild(Entry& parent, std::size_t index);
  static std::size_t fetchedAt(const Entry& parent, const char* name);
  Entry* detach(Entry& parent, std::size_t at);
  static void openEntry(Entry& parent, Entry& child, const char* name, const char* path,
                        DirectoryLayer& layer);
  static void listEntry(Entry& entry, const char* path, DirectoryLayer& layer);
  void helperLoop(int index);
  Entry* nextToFetch();
  void fetch(Entry& child, DirectoryLayer& layer);
  bool fetchedNotEmpty(Entry& parent, const char* name);
  void drop(Entry* entry);
  void release(Entry* entry, DirectoryLayer& closer);
  bool startHelpers();

  DirectoryLayer& layer_;
  LayerMaker makeLayer_;
  bool on_ = false;  // for the tree being swept
  int error_ = 0;
  bool outOfHandles_ = false;
  int window_ = 0;   // entries fetched ahead and not yet taken, at most

  std::mutex mutex_;
  std::condition_variable work_;  // helpers wait for something to fetch
  std::condition_variable done_;  // the sweep waits for a fetch to end
  Growable<Entry*> frontier_;     // listed directories with children to fetch
  int ahead_ = 0;                 // entries fetched or being fetched, not taken
  bool stopping_ = false;
  DirectoryLayer* helperLayers_[kHelpers] = {};
  std::thread helpers_[kHelpers];
  int helperCount_ = 0;
};
