// What a directory, or a junk file, has that its removal loses: enough to
// make it again. An empty directory has no content, so this is all of it
// but its inode number and the times only the system sets.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/growable.h"

// The most a junk file may hold: what a restore record keeps of it.
constexpr std::int64_t kMostJunkBytes = 1 << 20;

struct Metadata {
  // Which fields the file system gave.
  enum : unsigned {
    kMode = 1,
    kOwner = 2,
    kTimes = 4,        // accessed and modified
    kMoreTimes = 256,  // created too, as Windows keeps it
    kFlags = 8,        // the inode flags (FS_IOC_GETFLAGS)
    kProject = 16,     // the project id (FS_IOC_FSGETXATTR)
    kAttributes = 32,  // Windows file attributes
    kSecurity = 64,    // Windows security descriptor: owner, group, DACL
    kContent = 128,    // a junk file's bytes
    // Changed: Windows keeps it; on Linux, of a directory's times read for
    // two runs that met, it tells which were read first.
    kStatusChange = 512,
  };
  unsigned has = 0;
  std::uint32_t mode = 0;  // permission bits and setuid, setgid, sticky
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  // Nanoseconds since 1970.
  std::int64_t accessed = 0;
  std::int64_t modified = 0;
  std::int64_t created = 0;
  std::int64_t changed = 0;
  std::uint32_t flags = 0;
  std::uint32_t project = 0;
  std::uint32_t attributes = 0;
  // Extended attributes, one after another: the name and its NUL, the
  // value's size in four bytes (least significant first), the value.
  Growable<char> xattrs;
  Growable<char> security;  // self-relative
  Growable<char> content;

  void clear() {
    has = 0;
    xattrs.truncate(0);
    security.truncate(0);
    content.truncate(0);
  }

  bool addXattr(const char* name, const char* value, std::uint32_t size) {
    unsigned char length[4] = {static_cast<unsigned char>(size),
                               static_cast<unsigned char>(size >> 8),
                               static_cast<unsigned char>(size >> 16),
                               static_cast<unsigned char>(size >> 24)};
    return xattrs.append(name, std::strlen(name) + 1) &&
           xattrs.append(reinterpret_cast<const char*>(length), 4) &&
           xattrs.append(value, size);
  }
};

// One extended attribute of Metadata::xattrs at a time:
//   for (XattrCursor at(m.xattrs); at.next();) use(at.name, at.value, at.size);
struct XattrCursor {
  explicit XattrCursor(const Growable<char>& packed) : packed_(packed) {}

  bool next() {
    std::size_t end = packed_.size();
    if (at_ >= end) return false;
    name = packed_.data() + at_;
    std::size_t nameEnd = at_ + std::strlen(name) + 1;
    if (nameEnd + 4 > end) return false;
    const auto* length = reinterpret_cast<const unsigned char*>(packed_.data() + nameEnd);
    size = length[0] | (length[1] << 8) | (length[2] << 16) |
           (static_cast<std::uint32_t>(length[3]) << 24);
    if (size > end - nameEnd - 4) return false;
    value = packed_.data() + nameEnd + 4;
    at_ = nameEnd + 4 + size;
    return true;
  }

  const char* name = nullptr;
  const char* value = nullptr;
  std::uint32_t size = 0;

 private:
  const Growable<char>& packed_;
  std::size_t at_ = 0;
};

// Told of each field that could not be given back: "owner", "mode",
// "xattr NAME", "flags", "project id", "times", "attributes", "security",
// "content", with the platform's code.
class Shortfall {
 public:
  virtual ~Shortfall() = default;
  virtual void lacks(const char* field, const char* name, int error) = 0;
};
