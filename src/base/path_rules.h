// How this platform writes paths and compares names, and what a sweep keeps
// by default: the names other programs keep in a tree, and a git
// directory, known by its shape whatever its name. path_rules_posix.cpp and
// path_rules_win32.cpp hold each platform's part; glob.h matches names.
#pragma once

#include <cstddef>
#include <cstring>

#include "base/growable.h"

struct PathSyntax {
  char separator;          // the one the sweep joins names with
  const char* separators;  // every one the system takes
  bool ignoresCase;        // in names
  // What other programs keep in a tree and expect to find there: left
  // alone unless --no-default-excludes. Ends with a null.
  const char* const* defaultExcludes;
  // The platform's codes for a name already taken, for one that is not
  // found, and for one that can't be a directory's ("", ".", ".."); and
  // the one a restore gives a record outside the trees its run swept.
  int exists;
  int notFound;
  int badName;
  int outsideTrees;
};

const PathSyntax& pathSyntax();

// Appends a path as the platform writes it (its own text: bytes here, the
// ANSI code page on Windows) to `out` in UTF-8. False when there is no
// memory.
bool appendUtf8(const char* text, std::size_t length, Growable<char>& out);

// Appends `text` as names are compared on this platform: as it is where
// case counts; where it doesn't, each letter in upper case, in any script
// (as the system compares names), the bytes that are not a character left
// as they are. False when there is no memory.
bool appendFolded(const char* text, std::size_t length, Growable<char>& out);

// A git directory, whatever its name (a bare repository, a repository's
// metadata): an entry HEAD that is no directory, and entries objects and
// refs, which is what git itself looks for. A listing notes each of them
// as it passes; all three make the shape. objects and refs count whatever
// they are (git follows a link there), so that more is kept, never less.
constexpr unsigned kHeadMark = 1;
constexpr unsigned kObjectsMark = 2;
constexpr unsigned kRefsMark = 4;
constexpr unsigned kRepositoryShape = kHeadMark | kObjectsMark | kRefsMark;

// What entry `name` (of `length` characters, bytes or UTF-16 units) adds
// to the shape. Called for every entry of every listing: one comparison
// of the length for nearly all of them.
template <typename Char>
unsigned repositoryMark(const Char* name, std::size_t length, bool directory,
                        bool ignoresCase) {
  auto same = [&](const char* word) {
    for (std::size_t i = 0; i < length; i++) {
      Char c = name[i];
      if (ignoresCase && c >= 'a' && c <= 'z') c = static_cast<Char>(c - 'a' + 'A');
      char w = word[i];
      if (ignoresCase && w >= 'a' && w <= 'z') w = static_cast<char>(w - 'a' + 'A');
      if (c != static_cast<Char>(static_cast<unsigned char>(w))) return false;
    }
    return true;
  };
  switch (length) {
    case 4:
      if (same("HEAD")) return directory ? 0 : kHeadMark;
      return same("refs") ? kRefsMark : 0;
    case 7:
      return same("objects") ? kObjectsMark : 0;
    default:
      return 0;
  }
}

// The same for a NUL-terminated name, where case counts.
inline unsigned repositoryMark(const char* name, bool directory) {
  if (name[0] != 'H' && name[0] != 'o' && name[0] != 'r') return 0;
  return repositoryMark(name, std::strlen(name), directory, false);
}
