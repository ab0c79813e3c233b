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
// file system, unless a test fixes the choice.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "directory_layer.h"
#include "sweep.h"

class ReadAheadLayer final : public DirectoryLayer {
 public:
  // `helpers` gives each helper thread a layer of its own; they are made
  // when a tree first needs them.
  using LayerMaker = DirectoryLayer* (*)();
  ReadAheadLayer(DirectoryLayer& layer, LayerMaker helpers, Choice choice);
  ~ReadAheadLayer() override;
  ReadAheadLayer(const ReadAheadLayer&) = delete;
  ReadAheadLayer& operator=(const ReadAheadLayer&) = delete;

  Opened openTop(const char* path) override;
  bool isSystemRoot(const DirectoryId& id) override { return layer_.isSystemRoot(id); }
  Opened openChild(DirHandle parent, const char* name) override;
  Opened openParent(DirHandle child) override;
  bool identify(DirHandle dir, DirectoryId& id) override;
  Result list(DirHandle dir, Listing& listing) override;
  void close(DirHandle dir) override;
  Result removeTop(const char* path, const DirectoryId* swept, bool dryRun) override {
    return layer_.removeTop(path, swept, dryRun);
  }
  Result removeChild(DirHandle parent, const char* name, bool dryRun) override;
  Result removeFile(DirHandle dir, const char* name, bool dryRun) override {
    return layer_.removeFile(handleBelow(dir), name, dryRun);
  }
  bool lastChange(DirHandle dir, std::int64_t& nanoseconds) override {
    return layer_.lastChange(handleBelow(dir), nanoseconds);
  }
  int openBudget() override;
  bool isRemote(DirHandle dir) override { return layer_.isRemote(dir); }
  Result describe(DirHandle dir, const char* name, bool file, Metadata& out) override {
    return layer_.describe(handleBelow(dir), name, file, out);
  }
  Result describeTop(const char* path, const DirectoryId* swept, Metadata& out,
                     Metadata& parent, Growable<char>& absolute) override {
    return layer_.describeTop(path, swept, out, parent, absolute);
  }
  int absolutePath(DirHandle dir, Growable<char>& out) override {
    return layer_.absolutePath(handleBelow(dir), out);
  }
  // A restore has no use for reading ahead: its handles are the layer's below.
  Opened openRoot(const char* path, std::size_t& rootLength) override {
    return layer_.openRoot(path, rootLength);
  }
  Opened openStep(DirHandle parent, const char* name) override {
    return layer_.openStep(parent, name);
  }
  Opened makeDirectory(DirHandle parent, const char* name) override {
    return layer_.makeDirectory(parent, name);
  }
  void give(DirHandle dir, const Metadata& from, Shortfall& shortfall) override {
    layer_.give(dir, from, shortfall);
  }
  void giveTimes(DirHandle dir, const Metadata& from, Shortfall& shortfall) override {
    layer_.giveTimes(dir, from, shortfall);
  }
  Result makeFile(DirHandle dir, const char* name, const Metadata& from,
                  Shortfall& shortfall) override {
    return layer_.makeFile(dir, name, from, shortfall);
  }

 private:
  struct Entry;
  static constexpr int kHelpers = 16;

  Opened adopt(const Opened& opened);
  // The handle of the layer below for one of this layer's.
  DirHandle handleBelow(DirHandle dir) const;
  Entry* claim(Entry& parent, const char* name, std::unique_lock<std::mutex>& lock);
  static Entry* newChild(Entry& parent, std::size_t index);
  static std::size_t fetchedAt(const Entry& parent, const char* name);
  Entry* detach(Entry& parent, std::size_t at);
  static void openEntry(Entry& parent, Entry& child, const char* name,
                        DirectoryLayer& layer);
  void listEntry(Entry& entry, DirectoryLayer& layer);
  void helperLoop(int index);
  Entry* nextToFetch();
  void fetch(Entry& child, DirectoryLayer& layer);
  bool fetchedNotEmpty(Entry& parent, const char* name);
  void drop(Entry* entry);
  void release(Entry* entry, DirectoryLayer& closer);
  bool startHelpers();

  DirectoryLayer& layer_;
  LayerMaker makeLayer_;
  Choice choice_;
  bool on_ = false;  // for the tree being swept
  const NameFilter* junk_ = nullptr;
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
