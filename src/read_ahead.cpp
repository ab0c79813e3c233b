#include "read_ahead.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "interrupts.h"

// One directory the layer knows of: one the sweep has open, or one a helper
// is fetching or has fetched for it. The sweep's handles are Entry pointers.
struct ReadAheadLayer::Entry {
  enum class State { fetching, fetched, taken };

  Entry* parent = nullptr;
  std::size_t index = 0;  // among the parent's subdirectories
  // Where it comes in the sweep's order: the indexes of its ancestors and
  // its own, from the top down.
  Growable<std::size_t> order;
  State state = State::taken;
  Opened opened{kNoHandle, Result{Outcome::failed, 0}};  // until it is opened

  // The listing, once known: subdirectory names, NUL-terminated, in order.
  bool listed = false;
  Result listing;
  bool holdsOther = false;
  Growable<char> names;
  Growable<char> junkNames;
  Growable<std::size_t> offsets;  // where each name starts in `names`
  std::size_t nextToFetch = 0;    // the next subdirectory a helper takes
  std::size_t nextToTake = 0;     // where the sweep's next open looks first
  Growable<Entry*> children;      // fetched or being fetched, not yet taken

  int users = 0;         // helpers opening below it
  bool dropped = false;  // nobody will take it: free it when unused
};

namespace {

// Whether subdirectory `i` of `a` comes before subdirectory `j` of `b` in the
// sweep's order: depth first, each directory's entries in listing order.
bool comesFirst(const Growable<std::size_t>& a, std::size_t i,
                const Growable<std::size_t>& b, std::size_t j) {
  std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t k = 0; k < common; k++) {
    if (a[k] != b[k]) return a[k] < b[k];
  }
  if (a.size() == b.size()) return i < j;
  // One is an ancestor of the other: compare its child with the other's
  // ancestor at that depth.
  if (a.size() < b.size()) return i <= b[a.size()];
  return a[b.size()] < j;
}

bool indexNames(const Growable<char>& names, Growable<std::size_t>& offsets) {
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    if (!offsets.push(at)) return false;
  }
  return true;
}

}  // namespace

ReadAheadLayer::ReadAheadLayer(DirectoryLayer& layer, LayerMaker helpers, Choice choice)
    : layer_(layer), makeLayer_(helpers), choice_(choice) {}

ReadAheadLayer::~ReadAheadLayer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (int i = 0; i < helperCount_; i++) {
    helpers_[i].join();
    delete helperLayers_[i];
  }
}

// Without threads or memory for them, the sweep reads for itself.
bool ReadAheadLayer::startHelpers() {
  while (helperCount_ < kHelpers) {
    DirectoryLayer* layer = makeLayer_();
    if (!layer) break;
    int index = helperCount_;
    helperLayers_[index] = layer;
    try {
      helpers_[index] = std::thread([this, index] { helperLoop(index); });
    } catch (const std::system_error&) {
      delete layer;
      break;
    }
    helperCount_++;
  }
  return helperCount_ > 0;
}

Opened ReadAheadLayer::openTop(const char* path) {
  Opened opened = layer_.openTop(path);
  on_ = opened.result.ok() && choice_ != Choice::never &&
        (choice_ == Choice::always || layer_.isRemote(opened.handle)) && startHelpers();
  return on_ ? adopt(opened) : opened;
}

// An Entry for a handle opened by the sweep's own call; without memory for
// it, the handle is closed and the open fails.
Opened ReadAheadLayer::adopt(const Opened& opened) {
  if (!opened.result.ok()) return opened;
  Entry* entry = new (std::nothrow) Entry;
  if (!entry) {
    layer_.close(opened.handle);
    return Opened{kNoHandle, Result{Outcome::failed, ENOMEM}};
  }
  entry->opened = opened;
  return Opened{reinterpret_cast<DirHandle>(entry), Result{}};
}

// The sweep's share of the descriptors: the window fetched ahead, and one
// for each helper busy opening, come out of what the layer below allows.
int ReadAheadLayer::openBudget() {
  int budget = layer_.openBudget();
  if (!on_) return budget;
  int window = budget / 2;
  if (window < 1) window = 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = window;
  }
  work_.notify_all();
  int sweep = budget - window - kHelpers;
  return sweep < 2 ? 2 : sweep;
}

Opened ReadAheadLayer::openChild(DirHandle parentHandle, const char* name) {
  if (!on_) return layer_.openChild(parentHandle, name);
  Entry& parent = *reinterpret_cast<Entry*>(parentHandle);
  std::unique_lock<std::mutex> lock(mutex_);
  Entry* child = claim(parent, name, lock);
  lock.unlock();
  if (!child) return Opened{kNoHandle, Result{Outcome::failed, ENOMEM}};
  if (child->state != Entry::State::taken) {
    child->state = Entry::State::taken;
  } else {
    openEntry(parent, *child, name, layer_);
  }
  if (!child->opened.result.ok()) {
    Opened failed = child->opened;
    delete child;
    return failed;
  }
  return Opened{reinterpret_cast<DirHandle>(child), Result{}};
}

// The entry for subdirectory `name` of `parent`, which the sweep is about
// to open: the one a helper fetched (waiting for it if the fetch is under
// way), or a new one that no helper will take any more.
ReadAheadLayer::Entry* ReadAheadLayer::claim(Entry& parent, const char* name,
                                             std::unique_lock<std::mutex>& lock) {
  std::size_t index = parent.offsets.size();
  for (std::size_t i = parent.nextToTake; i < parent.offsets.size(); i++) {
    if (std::strcmp(parent.names.data() + parent.offsets[i], name) == 0) {
      index = i;
      break;
    }
  }
  if (index < parent.offsets.size()) {
    parent.nextToTake = index + 1;
    std::size_t at = fetchedAt(parent, name);
    if (at < parent.children.size()) {
      Entry* child = parent.children[at];
      done_.wait(lock, [child] { return child->state == Entry::State::fetched; });
      return detach(parent, at);
    }
    if (parent.nextToFetch <= index) parent.nextToFetch = index + 1;
  }
  return newChild(parent, index);
}

// An entry for subdirectory `index` of `parent`; null without memory.
ReadAheadLayer::Entry* ReadAheadLayer::newChild(Entry& parent, std::size_t index) {
  Entry* child = new (std::nothrow) Entry;
  if (!child || !child->order.append(parent.order.data(), parent.order.size()) ||
      !child->order.push(index)) {
    delete child;
    return nullptr;
  }
  child->parent = &parent;
  child->index = index;
  return child;
}

// Where among `parent`'s entries fetched (or being fetched) and not taken
// the one for `name` stands; children.size() when none is. Called locked.
std::size_t ReadAheadLayer::fetchedAt(const Entry& parent, const char* name) {
  for (std::size_t at = 0; at < parent.children.size(); at++) {
    const Entry* child = parent.children[at];
    if (std::strcmp(parent.names.data() + parent.offsets[child->index], name) == 0) {
      return at;
    }
  }
  return parent.children.size();
}

// Takes entry `at` out of those fetched ahead, making room in the window.
// Called locked.
ReadAheadLayer::Entry* ReadAheadLayer::detach(Entry& parent, std::size_t at) {
  Entry* child = parent.children[at];
  parent.children[at] = parent.children.back();
  parent.children.truncate(parent.children.size() - 1);
  ahead_--;
  work_.notify_all();
  return child;
}

// Opens `child` of `parent` through `layer`.
void ReadAheadLayer::openEntry(Entry& parent, Entry& child, const char* name,
                               DirectoryLayer& layer) {
  child.opened = layer.openChild(parent.opened.handle, name);
}

// Lists `entry` through `layer` and indexes its subdirectories.
void ReadAheadLayer::listEntry(Entry& entry, DirectoryLayer& layer) {
  Listing listing{entry.names};
  listing.junk = junk_;
  listing.junkNames = &entry.junkNames;
  entry.listing = layer.list(entry.opened.handle, listing);
  entry.holdsOther = listing.holdsOther;
  if (!indexNames(entry.names, entry.offsets)) {
    entry.listing = Result{Outcome::noMemory, ENOMEM};
  }
  entry.listed = true;
}

Opened ReadAheadLayer::openParent(DirHandle childHandle) {
  if (!on_) return layer_.openParent(childHandle);
  Entry& child = *reinterpret_cast<Entry*>(childHandle);
  return adopt(layer_.openParent(child.opened.handle));
}

DirHandle ReadAheadLayer::handleBelow(DirHandle dir) const {
  return on_ ? reinterpret_cast<Entry*>(dir)->opened.handle : dir;
}

bool ReadAheadLayer::identify(DirHandle dir, DirectoryId& id) {
  return layer_.identify(handleBelow(dir), id);
}

// The listing a helper made, or one made now; either way its subdirectories
// become the helpers' to fetch.
Result ReadAheadLayer::list(DirHandle dir, Listing& listing) {
  if (!on_) return layer_.list(dir, listing);
  Entry& entry = *reinterpret_cast<Entry*>(dir);
  if (!entry.listed) {
    // The same filter for the whole run, set before the first helper lists.
    if (junk_ != listing.junk) junk_ = listing.junk;
    listEntry(entry, layer_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (entry.offsets.size() > 0 && frontier_.push(&entry)) work_.notify_all();
  }
  listing.holdsOther = entry.holdsOther;
  if (entry.listing.outcome == Outcome::noMemory) return entry.listing;
  if (!listing.subdirectories.append(entry.names.data(), entry.names.size()) ||
      (listing.junkNames &&
       !listing.junkNames->append(entry.junkNames.data(), entry.junkNames.size()))) {
    return Result{Outcome::noMemory, ENOMEM};
  }
  return entry.listing;
}

void ReadAheadLayer::close(DirHandle dir) {
  if (!on_) return layer_.close(dir);
  std::lock_guard<std::mutex> lock(mutex_);
  drop(reinterpret_cast<Entry*>(dir));
}

// A subdirectory removed before it was opened won't be taken: what a helper
// fetched of it goes.
Result ReadAheadLayer::removeChild(DirHandle parentHandle, const char* name, bool dryRun) {
  if (!on_) return layer_.removeChild(parentHandle, name, dryRun);
  Entry& parent = *reinterpret_cast<Entry*>(parentHandle);
  if (!dryRun && fetchedNotEmpty(parent, name)) return Result{Outcome::failed, ENOTEMPTY};
  Result result = layer_.removeChild(parent.opened.handle, name, dryRun);
  if (!result.ok() || dryRun) return result;
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t at = fetchedAt(parent, name);
  if (at < parent.children.size()) drop(detach(parent, at));
  return result;
}

// A removal asked of a subdirectory the sweep hasn't opened is a try before
// opening. When a helper has read it, or is reading it, and finds something
// in it, the call would only be refused, at a round trip's cost on a network
// file system; the sweep opens it next and sees that same listing.
bool ReadAheadLayer::fetchedNotEmpty(Entry& parent, const char* name) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t at = fetchedAt(parent, name);
  if (at == parent.children.size()) return false;
  const Entry* child = parent.children[at];
  done_.wait(lock, [child] { return child->state == Entry::State::fetched; });
  return child->listed && child->listing.ok() &&
         (child->holdsOther || child->offsets.size() > 0);
}

// Nobody will take `entry` or what was fetched below it. Called locked.
void ReadAheadLayer::drop(Entry* entry) {
  entry->dropped = true;
  for (std::size_t i = 0; i < frontier_.size(); i++) {
    if (frontier_[i] != entry) continue;
    frontier_[i] = frontier_.back();  // nextToFetch() looks at all of them
    frontier_.truncate(frontier_.size() - 1);
    break;
  }
  for (std::size_t i = 0; i < entry->children.size(); i++) {
    Entry* child = entry->children[i];
    ahead_--;
    if (child->state == Entry::State::fetched) {
      drop(child);
    } else {
      child->dropped = true;  // its helper drops it when the fetch ends
    }
  }
  entry->children.truncate(0);
  work_.notify_all();
  release(entry, layer_);
}

// Closes and frees `entry` once nobody wants it and no helper works below
// it, through the layer of the thread that calls.
void ReadAheadLayer::release(Entry* entry, DirectoryLayer& closer) {
  if (!entry->dropped || entry->users > 0 ||
      entry->state == Entry::State::fetching) {
    return;
  }
  if (entry->opened.result.ok()) closer.close(entry->opened.handle);
  delete entry;
}

// The next subdirectory in the sweep's order that no one has fetched: the
// sweep goes depth first, and so do the helpers, whichever of them finished
// first. Called locked.
ReadAheadLayer::Entry* ReadAheadLayer::nextToFetch() {
  Entry* first = nullptr;
  for (std::size_t i = 0; i < frontier_.size();) {
    Entry* dir = frontier_[i];
    if (dir->nextToFetch >= dir->offsets.size()) {
      frontier_[i] = frontier_.back();
      frontier_.truncate(frontier_.size() - 1);
      continue;
    }
    if (!first || comesFirst(dir->order, dir->nextToFetch, first->order,
                             first->nextToFetch)) {
      first = dir;
    }
    i++;
  }
  if (!first) return nullptr;
  Entry* child = newChild(*first, first->nextToFetch);
  if (!child || !first->children.push(child)) {
    delete child;
    return nullptr;
  }
  first->nextToFetch++;
  child->state = Entry::State::fetching;
  first->users++;
  ahead_++;
  return child;
}

void ReadAheadLayer::helperLoop(int index) {
  blockInterruptsInThisThread();
  DirectoryLayer& layer = *helperLayers_[index];
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Entry* child = nullptr;
    work_.wait(lock, [&] {
      return stopping_ || (ahead_ < window_ && (child = nextToFetch()) != nullptr);
    });
    if (stopping_) {
      if (child) child->state = Entry::State::fetched;
      return;
    }
    lock.unlock();
    fetch(*child, layer);
    lock.lock();
    Entry* parent = child->parent;
    parent->users--;
    child->state = Entry::State::fetched;
    if (child->dropped) {
      release(child, layer);
    } else if (child->listed && child->offsets.size() > 0) {
      frontier_.push(child);
    }
    release(parent, layer);
    done_.notify_all();
    work_.notify_all();
  }
}

// Opens and lists one subdirectory, as the sweep would. Runs unlocked: the
// parent stays open while `users` counts this helper.
void ReadAheadLayer::fetch(Entry& child, DirectoryLayer& layer) {
  Entry& parent = *child.parent;
  openEntry(parent, child, parent.names.data() + parent.offsets[child.index], layer);
  if (child.opened.result.ok()) listEntry(child, layer);
}
