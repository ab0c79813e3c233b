// When directories had last changed before this run first changed them:
// what --min-age judges a directory on when an earlier path of the run
// removed something in it (dustr a/b a: removing a/b touches a). The
// threads of a parallel sweep share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/growable.h"
#include "engine/directory_handle.h"

class FirstChanges {
 public:
  // Keeps `changed` unless this directory's is kept already. False when
  // there is no memory (the directory may then look younger than it was).
  bool note(const Changed& changed) {
    std::lock_guard<std::mutex> lock(mutex_);
    return add(changed);
  }

  // When the directory had changed before the run changed it, if it did.
  bool before(const DirectoryId& id, std::int64_t& at) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (used_ == 0) return false;
    const Slot& slot = find(id);
    if (slot.used) at = slot.changed.at;
    return slot.used;
  }

 private:
  struct Slot {
    Changed changed;
    bool used;
  };

  bool add(const Changed& changed) {
    if ((used_ + 1) * 2 > slots_.size() && !grow()) return false;
    Slot& slot = find(changed.id);
    if (!slot.used) {
      slot = Slot{changed, true};
      used_++;
    }
    return true;
  }

  Slot& find(const DirectoryId& id) {
    std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>(id.inode * 0x9E3779B97F4A7C15ull ^ id.device) & mask;
    while (slots_[at].used && !(slots_[at].changed.id == id)) at = (at + 1) & mask;
    return slots_[at];
  }

  bool grow() {
    std::size_t size = slots_.size() ? slots_.size() * 2 : 64;
    Growable<Slot> old;
    if (!old.append(slots_.data(), slots_.size())) return false;
    slots_.truncate(0);
    if (!slots_.extend(size)) return false;
    used_ = 0;
    for (std::size_t i = 0; i < old.size(); i++) {
      if (old[i].used) add(old[i].changed);
    }
    return true;
  }

  std::mutex mutex_;
  Growable<Slot> slots_;
  std::size_t used_ = 0;
};
