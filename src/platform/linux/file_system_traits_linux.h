// What each file system keeps of a directory beyond statx: extended
// attributes, inode flags, project ids. Learnt once per file system (by its
// device) from answers that hold for the whole file system, never from a
// refusal that concerns one directory, so that no field a file system keeps
// is ever passed over for a directory that has it.
//
// Read and noted by every thread that records, without a lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

class FileSystemTraits {
 public:
  enum : unsigned {
    kLearnt = 1,       // the flags and the project id were asked once
    kNoXattrs = 2,     // its extended attribute calls answer "not supported"
    kFlags = 4,        // it keeps inode flags (FS_IOC_GETFLAGS)
    kProjects = 8,     // it keeps project ids (FS_IOC_FSGETXATTR)
    kCommonFlags = 16, // every flag it keeps is one file_getattr tells
  };

  // What is known of the file system on `device`: 0 before anything.
  unsigned of(dev_t device) const {
    std::uint64_t key = keyOf(device);
    for (const Slot& slot : slots_) {
      std::uint64_t held = slot.device.load(std::memory_order_acquire);
      if (held == key) return slot.traits.load(std::memory_order_acquire);
      if (held == 0) return 0;
    }
    return 0;
  }

  // Adds `traits` to what is known of `device`. Past kSlots file systems
  // nothing more is kept, and the others are asked every time.
  void note(dev_t device, unsigned traits) {
    std::uint64_t key = keyOf(device);
    for (Slot& slot : slots_) {
      std::uint64_t held = slot.device.load(std::memory_order_acquire);
      if (held == 0 &&
          slot.device.compare_exchange_strong(held, key, std::memory_order_acq_rel)) {
        held = key;
      }
      if (held == key) {
        slot.traits.fetch_or(traits, std::memory_order_acq_rel);
        return;
      }
    }
  }

 private:
  static constexpr int kSlots = 32;
  struct Slot {
    std::atomic<std::uint64_t> device{0};  // the device plus one; 0 is free
    std::atomic<unsigned> traits{0};
  };

  static std::uint64_t keyOf(dev_t device) { return static_cast<std::uint64_t>(device) + 1; }

  Slot slots_[kSlots];
};
