// The directories a walk holds open: each one an OwnedHandle, which closes
// itself and counts against the walk's HandleBudget while it is open, so
// that whatever way a walk leaves a directory, or ends, its descriptors
// come back and the count stays true.
#pragma once

#include "engine/directory_layer.h"

class OwnedHandle;

// How many directories a walk may hold open, and how many it holds. Closing
// goes through the layer of the thread the walk runs on.
class HandleBudget {
 public:
  // More open directories than this only save reopening the ancestors of
  // very deep trees.
  static constexpr int kMostUseful = 64;

  explicit HandleBudget(DirectoryLayer& layer) : layer_(&layer) {}
  HandleBudget(const HandleBudget&) = delete;
  HandleBudget& operator=(const HandleBudget&) = delete;

  void useLayer(DirectoryLayer& layer) { layer_ = &layer; }
  int most() const { return most_; }
  void setMost(int most) { most_ = most; }
  int held() const { return held_; }
  // Whether the next directory opened would go past the budget.
  bool full() const { return held_ >= most_; }
  // Takes `handle`, just opened (or let go by another walk), into this
  // budget.
  OwnedHandle adopt(DirHandle handle);

 private:
  friend class OwnedHandle;

  DirectoryLayer* layer_;
  int most_ = 2;
  int held_ = 0;
};

// An open directory, closed when it is let go, moved or destroyed. Move-only.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.handle_), budget_(other.budget_) {
    other.handle_ = kNoHandle;
  }
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      budget_ = other.budget_;
      other.handle_ = kNoHandle;
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { close(); }

  DirHandle get() const { return handle_; }
  bool open() const { return handle_ != kNoHandle; }

  void close() {
    if (handle_ == kNoHandle) return;
    budget_->layer_->close(handle_);
    budget_->held_--;
    handle_ = kNoHandle;
  }

  // Lets the directory go open, out of this budget, for another walk to
  // adopt.
  DirHandle release() {
    DirHandle handle = handle_;
    if (handle != kNoHandle) budget_->held_--;
    handle_ = kNoHandle;
    return handle;
  }

 private:
  friend class HandleBudget;
  OwnedHandle(DirHandle handle, HandleBudget* budget) : handle_(handle), budget_(budget) {}

  DirHandle handle_ = kNoHandle;
  HandleBudget* budget_ = nullptr;
};

inline OwnedHandle HandleBudget::adopt(DirHandle handle) {
  held_++;
  return OwnedHandle(handle, this);
}
