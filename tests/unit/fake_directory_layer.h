// An in-memory tree behind the sweep's layer, for the unit tests, with hooks
// for what real trees can't be made to do on demand: run out of memory,
// break a listing off, refuse a removal, swap a directory for a link
// between the listing and the open, move a directory while the sweep is
// below it, mount another file system in the tree, run out of handles, or
// have another process remove a directory first.
// It implements only the sweep's calls; fake_metadata_layer.h reads and
// makes the same tree for the restore log and the restore.
#pragma once

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rules/repository_shape.h"
#include "engine/directory_layer.h"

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
  // Removals fail with this errno. EACCES, EPERM and EROFS can be told
  // beforehand, and a preview tells them.
  std::map<std::string, int> refuseRemoval;
  // Every removal in these directories fails with this errno, as in a
  // directory this user may not write, or an immutable one; a preview asks
  // refusalIn() for it.
  std::map<std::string, int> refuseIn;
  std::vector<std::string> refusalsAsked;       // every refusalIn()
  std::set<std::string> swapForLinkBeforeOpen;  // a link by the time it is opened
  std::set<std::string> movedOnReopen;          // ".." leads elsewhere
  // Once a subtree is handed over, before its walker opens it by its
  // ticket, another process moves it aside (to "Aside/NAME", handles and
  // all) and puts in its place a link, another directory (holding "new/"),
  // or another file system's root (holding "new/").
  enum class Swap { link, directory, mount };
  std::map<std::string, Swap> swapBeforeAdoption;
  std::vector<std::string> openedBeneath;  // every openBeneath(), by the path it named
  // Not part of the tree when opened: another file system is mounted there,
  // or (on Windows) the handle shows another directory than the listing did.
  std::set<std::string> outsideTree;
  std::set<std::string> outOfHandlesOnOpen;     // opening it fails with EMFILE
  // Another process removes these, with all below them, just before the
  // sweep opens them or tries to remove them unopened; or, for the second,
  // just before the sweep removes (or describes) them once it swept them.
  std::set<std::string> goneBeforeOpen;
  std::set<std::string> goneBeforeRemoval;
  std::set<std::string> goneAfterRecord;  // the same at the removal itself
  // Listing these sets their access times, as where the system would not
  // open them otherwise; their listing goes to the journal ("list P").
  std::set<std::string> touchedByListing;
  // Renames (from, to) made after the top was opened: the path named on the
  // command line then leads somewhere else.
  std::vector<std::pair<std::string, std::string>> renameAfterTopOpened;
  std::string systemRoot;                       // the path of the system's root
  std::map<std::string, std::string> topLeadsTo;  // opening the top opens this
  std::map<std::string, std::int64_t> lastChanged;  // ns since 1970; 0 by default
  std::int64_t removalsChangeAt = 0;  // when set, a removal changes its parent then
  std::set<std::string> bigFiles;               // more than a junk file may hold
  std::set<std::string> notRegular;             // fifos, sockets, links
  std::set<std::string> turnsIntoContent;       // no junk any more when removed
  std::vector<std::string> filesRemoved;        // every junk file removed
  int budget = 32;
  // Opens fail with EMFILE while this many handles are open: the limit the
  // budget only estimates.
  int handleLimit = 1 << 30;
  std::vector<std::string> opened;              // every directory opened
  std::vector<std::string> removalsTried;       // every removeChild() that removes
  std::vector<std::string> listed;              // every directory listed
  // What befell each path, in order: "describe P" (read for the restore
  // log), "remove P" (removed, a directory or a junk file), "make P".
  std::vector<std::string> journal;
  int open = 0;
  int maxOpen = 0;

  Opened openTop(const char* path) override {
    auto redirected = topLeadsTo.find(path);
    Opened result = openPath(redirected == topLeadsTo.end() ? path : redirected->second);
    for (const auto& [from, to] : renameAfterTopOpened) rename(from, to);
    return result;
  }

  bool isSystemRoot(const DirectoryId& id) override {
    auto root = nodes_.find(systemRoot);
    return root != nodes_.end() && id.inode == root->second.id;
  }

  Opened openChild(DirHandle parent, const char* name) override {
    std::string child = handles_.at(parent) + "/" + name;
    vanishIf(goneBeforeOpen, child);
    if (!exists(child)) return Opened{kNoHandle, Result{Outcome::gone, ENOENT}};
    if (swapForLinkBeforeOpen.count(child)) {
      nodes_[child].dir = false;
      return fail(ELOOP);
    }
    if (outsideTree.count(child)) return Opened{kNoHandle, Result{Outcome::outsideTree, EXDEV}};
    if (outOfHandlesOnOpen.count(child)) return fail(EMFILE);
    return openPath(child);
  }

  bool identityOf(DirHandle dir, Identity& identity) override {
    DirectoryId id;
    identify(dir, id);
    identity = Identity{id.inode, static_cast<std::int64_t>(id.inode) * 1000};
    return true;
  }

  // Name by name from `top`, as a link, a mount point or a missing name
  // stops the real ones.
  Opened openBeneath(DirHandle top, const char* below, Identity& identity) override {
    std::string path = handles_.at(top);
    openedBeneath.push_back(path + "/" + below);
    swapIf(path + "/" + below);
    for (std::size_t at = 0, end; *below && at != std::string::npos; at = end) {
      end = std::string(below).find('/', at);
      std::string name = std::string(below).substr(at, end == std::string::npos ? end : end - at);
      if (end != std::string::npos) end++;
      if (name.empty() || name == "." || name == "..") return fail(EINVAL);
      path += "/" + name;
      if (!exists(path)) return Opened{kNoHandle, Result{Outcome::gone, ENOENT}};
      if (!isDirectory(path)) return Opened{kNoHandle, Result{Outcome::outsideTree, ELOOP}};
      if (outsideTree.count(path)) return Opened{kNoHandle, Result{Outcome::outsideTree, EXDEV}};
    }
    Opened result = openPath(path);
    if (result.result.ok()) identityOf(result.handle, identity);
    return result;
  }

  Opened openParent(DirHandle child) override {
    const std::string& path = handles_.at(child);
    std::string parent = path.substr(0, path.rfind('/'));
    Opened result = openPath(parent);
    if (result.result.ok() && movedOnReopen.count(parent)) moved_.insert(result.handle);
    return result;
  }

  bool identify(DirHandle dir, DirectoryId& id) override {
    const std::string& path = handles_.at(dir);
    id = DirectoryId{1, nodes_.at(path).id + (moved_.count(dir) ? 1 : 0)};
    return true;
  }

  bool listingTouches(DirHandle dir) override {
    return touchedByListing.count(handles_.at(dir)) > 0;
  }

  Result list(DirHandle dir, Listing& listing) override {
    const std::string& path = handles_.at(dir);
    listed.push_back(path);
    if (touchedByListing.count(path)) journal.push_back("list " + path);
    if (noMemoryListing.count(path)) return Result{Outcome::noMemory, ENOMEM};
    auto limit = breakAfter.find(path);
    std::size_t seen = 0;
    for (const std::string& name : nodes_.at(path).children) {
      if (limit != breakAfter.end() && seen++ == limit->second) {
        return Result{Outcome::failed, EIO};
      }
      std::string child = path + "/" + name;
      listing.repository |= repositoryMark(name.c_str(), nodes_.at(child).dir);
      if (nodes_.at(child).dir) {
        listing.subdirectories.append(name.c_str(), name.size() + 1);
      } else if (listing.junk && listing.junk->matches(name.c_str()) &&
                 !bigFiles.count(child) && !notRegular.count(child)) {
        listing.junkNames->append(name.c_str(), name.size() + 1);
      } else {
        listing.holdsOther = true;
      }
    }
    return Result{};
  }

  void close(DirHandle dir) override {
    handles_.erase(dir);
    moved_.erase(dir);
    open--;
  }

  Result removeTop(const char* path, const DirectoryId* swept, bool dryRun,
                   Changed* parentBefore) override {
    if (parentBefore) changeOf(parentOf(path), *parentBefore);
    vanishIf(goneBeforeRemoval, path);
    if (!dryRun) vanishIf(goneAfterRecord, path);
    if (swept && !exists(path)) return Result{Outcome::gone, ENOENT};
    auto found = nodes_.find(path);
    if (swept && found != nodes_.end() && found->second.id != swept->inode) {
      return Result{Outcome::moved, 0};
    }
    if (dryRun) {
      if (found == nodes_.end()) return refuse(ENOENT);
      if (!found->second.dir) return refuse(ENOTDIR);
      auto refusedIn = refuseIn.find(parentOf(path));
      if (refusedIn != refuseIn.end()) return refuse(refusedIn->second);
      return predicted(path);
    }
    return remove(path);
  }

  Result refusalIn(DirHandle dir) override {
    const std::string& path = handles_.at(dir);
    refusalsAsked.push_back(path);
    auto refused = refuseIn.find(path);
    return refused == refuseIn.end() ? Result{} : refuse(refused->second);
  }

  Result removeChild(DirHandle parent, const char* name, bool dryRun) override {
    std::string child = handles_.at(parent) + "/" + name;
    if (dryRun) return predicted(child);
    bool opened = std::find(this->opened.begin(), this->opened.end(), child) != this->opened.end();
    vanishIf(opened ? goneBeforeRemoval : goneBeforeOpen, child);
    vanishIf(goneAfterRecord, child);
    if (!exists(child)) return Result{Outcome::gone, ENOENT};
    removalsTried.push_back(child);
    if (outsideTree.count(child)) return refuse(EBUSY);
    if (outOfHandlesOnOpen.count(child)) return refuse(ENOTEMPTY);
    if (swapForLinkBeforeOpen.count(child)) {
      nodes_[child].dir = false;
      return refuse(ENOTDIR);
    }
    return remove(child);
  }

  Result removeFile(DirHandle dir, const char* name, bool dryRun) override {
    std::string file = handles_.at(dir) + "/" + name;
    auto found = nodes_.find(file);
    if (found == nodes_.end() || found->second.dir || turnsIntoContent.count(file)) {
      return Result{Outcome::outsideTree, 0};
    }
    if (dryRun) return predicted(file);
    Result refused = refusal(file);
    if (!refused.ok()) return refused;
    filesRemoved.push_back(file);
    journal.push_back("remove " + file);
    nodes_.erase(found);
    std::erase(nodes_[parentOf(file)].children, nameOf(file));
    changed(parentOf(file));
    return Result{};
  }

  bool lastChange(DirHandle dir, Changed& changed) override {
    return changeOf(handles_.at(dir), changed);
  }

  int openBudget(int most) override { return budget < most ? budget : most; }

  // The fake's paths are absolute below "/": "T/a" is "/T/a" here.
  int absolutePath(DirHandle dir, Growable<char>& out) override {
    std::string path = "/" + handles_.at(dir);
    out.truncate(0);
    out.append(path.data(), path.size());
    return 0;
  }

  EntryKind kindOf(const char* path) override {
    if (path[0] != '/') return EntryKind::none;
    auto found = nodes_.find(path + 1);
    if (found == nodes_.end()) return EntryKind::none;
    return found->second.dir ? EntryKind::directory : EntryKind::other;
  }

  // What the fake metadata layer reaches the same tree by.
  const std::string& pathOf(DirHandle dir) const { return handles_.at(dir); }
  // Which directory identify() says `path` is, or 0 when there is nothing.
  std::uint64_t idOf(const std::string& path) const {
    auto found = nodes_.find(path);
    return found == nodes_.end() ? 0 : found->second.id;
  }
  bool exists(const std::string& path) const { return nodes_.count(path) != 0; }
  bool isDirectory(const std::string& path) const {
    auto found = nodes_.find(path);
    return found != nodes_.end() && found->second.dir;
  }
  // Another process removes `path` and all below it, once, if it is among
  // `when`.
  void vanishIf(std::set<std::string>& when, const std::string& path) {
    if (!when.erase(path)) return;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      bool below = it->first == path || it->first.rfind(path + "/", 0) == 0;
      it = below ? nodes_.erase(it) : std::next(it);
    }
    std::erase(nodes_[parentOf(path)].children, nameOf(path));
  }

  void make(const std::string& path, bool dir) {
    place(path, dir);
    journal.push_back("make " + path);
  }
  bool hasChildren(const std::string& path) const {
    auto found = nodes_.find(path);
    return found != nodes_.end() && !found->second.children.empty();
  }
  // What the restore does with what it made: a rename, which replaces
  // nothing, and the removal of one it could not rename.
  void move(const std::string& from, const std::string& to) {
    rename(from, to);
    journal.push_back("rename " + from + " " + to);
  }
  Result removeMade(const std::string& path, bool dir) {
    auto found = nodes_.find(path);
    if (found == nodes_.end()) return refuse(ENOENT);
    if (found->second.dir != dir) return refuse(dir ? ENOTDIR : EISDIR);
    return dir ? remove(path) : removeFileAt(path);
  }
  // A handle on anything, a file too, for the restore's steps.
  DirHandle openAny(const std::string& path) {
    DirHandle handle = next_++;
    handles_[handle] = path;
    open++;
    return handle;
  }

  Opened openPath(const std::string& path) {
    auto found = nodes_.find(path);
    if (found == nodes_.end()) return fail(ENOENT);
    if (!found->second.dir) return fail(ENOTDIR);
    if (open >= handleLimit) return fail(EMFILE);
    DirHandle handle = next_++;
    handles_[handle] = path;
    opened.push_back(path);
    if (++open > maxOpen) maxOpen = open;
    return Opened{handle, Result{}};
  }

  static std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }

  static std::string nameOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  static Opened fail(int error) {
    return Opened{kNoHandle, Result{error == EMFILE ? Outcome::outOfHandles : Outcome::failed,
                                    error}};
  }

  static Result refuse(int error) { return Result{Outcome::failed, error}; }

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
    nodes_[parentOf(path)].dir = true;
    nodes_[parentOf(path)].children.push_back(nameOf(path));
  }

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

  void swapIf(const std::string& path) {
    auto swap = swapBeforeAdoption.find(path);
    if (swap == swapBeforeAdoption.end()) return;
    Swap kind = swap->second;
    swapBeforeAdoption.erase(swap);
    place("Aside", true);
    rename(path, "Aside/" + nameOf(path));
    if (kind == Swap::link) {
      place(path, false);
      notRegular.insert(path);
      return;
    }
    add(path + "/new/");
    if (kind == Swap::mount) outsideTree.insert(path);
  }

  void changed(const std::string& path) {
    if (removalsChangeAt) lastChanged[path] = removalsChangeAt;
  }

  bool changeOf(const std::string& path, Changed& changed) {
    auto node = nodes_.find(path);
    if (node == nodes_.end()) return false;
    auto found = lastChanged.find(path);
    changed = Changed{DirectoryId{1, node->second.id},
                      found == lastChanged.end() ? 0 : found->second};
    return true;
  }

  // Why the removal of `path` fails, if it does for a reason of its own or
  // of its directory's.
  Result refusal(const std::string& path) {
    auto refused = refuseRemoval.find(path);
    if (refused != refuseRemoval.end()) return refuse(refused->second);
    auto refusedIn = refuseIn.find(parentOf(path));
    if (refusedIn != refuseIn.end()) return refuse(refusedIn->second);
    return Result{};
  }

  Result removeFileAt(const std::string& path) {
    journal.push_back("remove " + path);
    nodes_.erase(path);
    std::erase(nodes_[parentOf(path)].children, nameOf(path));
    return Result{};
  }

  Result remove(const std::string& path) {
    Result refused = refusal(path);
    if (!refused.ok()) return refused;
    auto found = nodes_.find(path);
    if (found == nodes_.end()) return refuse(ENOENT);
    if (!found->second.dir) return refuse(ENOTDIR);
    if (!found->second.children.empty()) return refuse(ENOTEMPTY);
    journal.push_back("remove " + path);
    nodes_.erase(found);
    std::erase(nodes_[parentOf(path)].children, nameOf(path));
    changed(parentOf(path));
    return Result{};
  }

  // What a preview can tell of a removal from the entry itself: the
  // refusals known beforehand.
  Result predicted(const std::string& path) {
    auto refused = refuseRemoval.find(path);
    if (refused != refuseRemoval.end() &&
        (refused->second == EACCES || refused->second == EPERM ||
         refused->second == EROFS)) {
      return refuse(refused->second);
    }
    return Result{};
  }

  std::map<std::string, Node> nodes_;
  std::map<DirHandle, std::string> handles_;
  std::set<DirHandle> moved_;
  DirHandle next_ = 3;
  std::uint64_t lastId_ = 0;
};
