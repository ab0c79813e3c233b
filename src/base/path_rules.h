// How this platform writes paths and compares names, and what a sweep keeps
// by default: the names other programs keep in a tree.
// platform/linux/path_rules_linux.cpp and
// platform/windows/path_rules_win32.cpp hold each platform's part;
// rules/glob.h matches names, rules/repository_shape.h tells a git
// directory by its shape.
#pragma once

#include <cstddef>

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
