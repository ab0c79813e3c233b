// An in-memory directory layer for the sweep's unit tests, with hooks for
// what real trees can't be made to do on demand: run out of memory, break a
// listing off, refuse a removal, swap a directory for a link between the
// listing and the open, move a directory while the sweep is below it, mount
// another file system in the tree, or run out of handles.
#pragma once

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "directory_layer.h"

class FakeDirectoryLayer final : public DirectoryLayer {
 public:
  // "a/b/" is a directory, "a/f" anything else; parents are made as needed.
  void add(const std::string& entry) {
    bool dir = entry.back() == '/';
    std::string path = dir ? entry.substr(0, entry.size() - 1) : entry;
    for (std::size_t at = path.find('/'); at != std::string::npos;
         at = path.find('/', at + 1)) {
      place(path.substr(0, at), true);
    }
    place(path, dir);
  }

  // What is left, in the notation of add(), sorted.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const auto& [path, node] : nodes_) {
      if (path.empty()) continue;
      out.push_back(node.dir ? path + "/" : path);
    }
    return out;
  }

  std::set<std::string> noMemoryListing;        // list() reports no memory
  std::map<std::string, std::size_t> breakAfter;  // list() fails after N entries
  std::map<std::string, int> refuseRemoval;     // remove fails with this errno
  std::set<std::string> swapForLinkBeforeOpen;  // a link by the time it is opened
  std::set<std::string> movedOnReopen;          // ".." leads elsewhere
  // Not part of the tree when opened: another file system is mounted there,
  // or (on Windows) the handle shows another directory than the listing did.
  std::set<std::string> outsideTree;
  std::set<std::string> outOfHandlesOnOpen;     // opening it fails with EMFILE
  // Renames (from, to) made after the top was opened: the path named on the
  // command line then leads somewhere else.
  std::vector<std::pair<std::string, std::string>> renameAfterTopOpened;
  std::string systemRoot;                       // the path of the system's root
  std::map<std::string, std::string> topLeadsTo;  // opening the top opens this
  int budget = 32;
  std::vector<std::string> opened;              // every directory opened
  std::vector<std::string> removalsTried;       // every removeChild()
  std::vector<std::string> listed;              // every directory listed
  int openedAhead = 0;                          // opens that gave no path
  int open = 0;
  int maxOpen = 0;

  DirHandle openTop(const char* path) override {
    auto redirected = topLeadsTo.find(path);
    DirHandle handle = openPath(redirected == topLeadsTo.end() ? path : redirected->second);
    for (const auto& [from, to] : renameAfterTopOpened) rename(from, to);
    return handle;
  }

  bool isSystemRoot(const DirectoryId& id) override {
    auto root = nodes_.find(systemRoot);
    return root != nodes_.end() && id.inode == root->second.id;
  }

  DirHandle openChild(DirHandle parent, const char* name, const char* path) override {
    std::string child = handles_.at(parent) + "/" + name;
    // The sweep must not lose track of its path; a helper reading ahead gives
    // none.
    if (!pathsMoved() && *path && child != path) return fail(EFAULT);
    if (!*path) openedAhead++;
    if (swapForLinkBeforeOpen.count(child)) {
      nodes_[child].dir = false;
      return fail(ELOOP);
    }
    if (outsideTree.count(child)) return kOutsideTree;
    if (outOfHandlesOnOpen.count(child)) return fail(EMFILE);
    return openPath(child);
  }

  DirHandle openParent(DirHandle child, const char* parentPath) override {
    const std::string& path = handles_.at(child);
    std::string parent = path.substr(0, path.rfind('/'));
    if (parent != parentPath) return fail(EFAULT);
    DirHandle handle = openPath(parent);
    if (handle != kNoHandle && movedOnReopen.count(parent)) moved_.insert(handle);
    return handle;
  }

  bool identify(DirHandle dir, DirectoryId& id) override {
    const std::string& path = handles_.at(dir);
    id = DirectoryId{1, nodes_.at(path).id + (moved_.count(dir) ? 1 : 0)};
    return true;
  }

  ListStatus list(DirHandle dir, const char*, Listing& listing) override {
    const std::string& path = handles_.at(dir);
    listed.push_back(path);
    if (noMemoryListing.count(path)) return ListStatus::noMemory;
    auto limit = breakAfter.find(path);
    std::size_t seen = 0;
    for (const std::string& name : nodes_.at(path).children) {
      if (limit != breakAfter.end() && seen++ == limit->second) {
        error_ = EIO;
        return ListStatus::unreadable;
      }
      if (nodes_.at(path + "/" + name).dir) {
        listing.subdirectories.append(name.c_str(), name.size() + 1);
      } else {
        listing.holdsOther = true;
      }
    }
    return ListStatus::complete;
  }

  void close(DirHandle dir) override {
    handles_.erase(dir);
    moved_.erase(dir);
    open--;
  }

  RemoveStatus removeTop(const char* path, const DirectoryId* swept,
                         bool dryRun) override {
    auto found = nodes_.find(path);
    if (swept && found != nodes_.end() && found->second.id != swept->inode) {
      return RemoveStatus::moved;
    }
    if (dryRun) {
      if (found == nodes_.end()) return refuse(ENOENT) ? RemoveStatus::removed : RemoveStatus::refused;
      if (!found->second.dir) return refuse(ENOTDIR) ? RemoveStatus::removed : RemoveStatus::refused;
      return RemoveStatus::removed;
    }
    return remove(path) ? RemoveStatus::removed : RemoveStatus::refused;
  }

  bool removeChild(DirHandle parent, const char* name, const char* path) override {
    std::string child = handles_.at(parent) + "/" + name;
    if (!pathsMoved() && child != path) return refuse(EFAULT);
    removalsTried.push_back(child);
    if (outsideTree.count(child)) return refuse(EBUSY);
    if (outOfHandlesOnOpen.count(child)) return refuse(ENOTEMPTY);
    if (swapForLinkBeforeOpen.count(child)) {
      nodes_[child].dir = false;
      return refuse(ENOTDIR);
    }
    return remove(child);
  }

  int lastError() const override { return error_; }
  bool outOfHandles() const override { return error_ == EMFILE; }
  int openBudget() override { return budget; }
  bool isRemote(DirHandle) override { return false; }

 private:
  struct Node {
    std::uint64_t id = 0;
    bool dir = false;
    std::vector<std::string> children;  // in listing order
  };

  void place(const std::string& path, bool dir) {
    if (nodes_.count(path)) return;
    nodes_[path].dir = dir;
    nodes_[path].id = ++lastId_;
    std::size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    nodes_[parent].dir = true;
    nodes_[parent].children.push_back(name);
  }

  bool pathsMoved() const { return !renameAfterTopOpened.empty(); }

  // Moves the subtree at `from` to `to`, whose parent must exist; open
  // handles move with their directories.
  void rename(const std::string& from, const std::string& to) {
    std::map<std::string, Node> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase(nodes_[parentOf(from)].children, nameOf(from));
    nodes_[parentOf(to)].children.push_back(nameOf(to));
    nodes_.merge(moved);
    for (auto& [handle, path] : handles_) {
      if (path == from || path.rfind(from + "/", 0) == 0) {
        path = to + path.substr(from.size());
      }
    }
  }

  static std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }

  static std::string nameOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  DirHandle openPath(const std::string& path) {
    auto found = nodes_.find(path);
    if (found == nodes_.end()) return fail(ENOENT);
    if (!found->second.dir) return fail(ENOTDIR);
    DirHandle handle = next_++;
    handles_[handle] = path;
    opened.push_back(path);
    if (++open > maxOpen) maxOpen = open;
    return handle;
  }

  bool remove(const std::string& path) {
    auto refused = refuseRemoval.find(path);
    if (refused != refuseRemoval.end()) return refuse(refused->second);
    auto found = nodes_.find(path);
    if (found == nodes_.end()) return refuse(ENOENT);
    if (!found->second.dir) return refuse(ENOTDIR);
    if (!found->second.children.empty()) return refuse(ENOTEMPTY);
    nodes_.erase(found);
    std::size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    auto& siblings = nodes_[parent].children;
    std::erase(siblings, slash == std::string::npos ? path : path.substr(slash + 1));
    return true;
  }

  DirHandle fail(int error) {
    error_ = error;
    return kNoHandle;
  }

  bool refuse(int error) {
    error_ = error;
    return false;
  }

  std::map<std::string, Node> nodes_;
  std::map<DirHandle, std::string> handles_;
  std::set<DirHandle> moved_;
  DirHandle next_ = 3;
  std::uint64_t lastId_ = 0;
  int error_ = 0;
};
