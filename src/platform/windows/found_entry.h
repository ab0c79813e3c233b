// How an entry of a Windows directory counts for the sweep, by its attribute
// bits and, for a reparse point, its reparse tag.
#pragma once

enum class FoundEntry { subdirectory, other };

constexpr unsigned long kAttributeDirectory = 0x10;
constexpr unsigned long kAttributeReparsePoint = 0x400;
constexpr unsigned long kReparseTagNameSurrogate = 0x20000000;

// A reparse point whose tag names another place (a symbolic link, a
// junction, a mount point), or whose tag can't be read (0), leads out of the
// tree: it is an entry like a file, never descended into or removed. Other
// tags (cloud placeholders, deduplicated data) leave an ordinary directory.
inline FoundEntry classifyFoundEntry(unsigned long attributes,
                                     unsigned long reparseTag) {
  if (!(attributes & kAttributeDirectory)) return FoundEntry::other;
  if ((attributes & kAttributeReparsePoint) &&
      (reparseTag == 0 || (reparseTag & kReparseTagNameSurrogate))) {
    return FoundEntry::other;
  }
  return FoundEntry::subdirectory;
}
