// Windows directory entries, classified by attribute bits and reparse tag.

#include "platform/windows/found_entry.h"

#include <gtest/gtest.h>

namespace {

TEST(FoundEntry, OnlyDirectoriesThatStayInTheTreeAreDescendedInto) {
  struct Case {
    unsigned long attributes;
    unsigned long tag;
    FoundEntry want;
  } cases[] = {
      {0x10, 0, FoundEntry::subdirectory},
      {0x12, 0, FoundEntry::subdirectory},         // hidden
      {0x17, 0, FoundEntry::subdirectory},         // read-only, hidden, system
      {0x10, 0xA000000C, FoundEntry::subdirectory},  // a tag without the bit is stale
      {0x410, 0xA000000C, FoundEntry::other},      // directory symbolic link
      {0x410, 0xA0000003, FoundEntry::other},      // junction, mount point
      {0x412, 0xA0000003, FoundEntry::other},      // hidden junction
      {0x410, 0x0, FoundEntry::other},             // tag unreadable (Wine's links)
      {0x410, 0x2000ABCD, FoundEntry::other},      // any name surrogate
      {0x410, 0x9000001A, FoundEntry::subdirectory},  // OneDrive placeholder
      {0x410, 0x9000601A, FoundEntry::subdirectory},  // cloud files, another variant
      {0x410, 0x80000013, FoundEntry::subdirectory},  // deduplicated
      {0x400, 0xA000000C, FoundEntry::other},      // file symbolic link
      {0x400, 0x80000013, FoundEntry::other},      // deduplicated file
      {0x20, 0, FoundEntry::other},                // archive
      {0x01, 0, FoundEntry::other},                // read-only file
      {0x06, 0, FoundEntry::other},                // hidden system file
      {0x00, 0, FoundEntry::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyFoundEntry(c.attributes, c.tag), c.want)
        << std::hex << c.attributes << " " << c.tag;
  }
}

}  // namespace
