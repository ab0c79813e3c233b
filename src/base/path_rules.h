// How this platform writes paths and compares names, what a sweep keeps by
// default (the names other programs keep in a tree), and the names of a
// path: its last, and its parent. platform/linux/path_rules_linux.cpp and
// platform/windows/path_rules_win32.cpp hold each platform's part;
// rules/glob.h matches names, rules/repository_shape.h tells a git
// directory by its shape.
#pragma once

#include <cstddef>

#include "base/growable.h"

struct PathSyntax {
  char separator;          // the one the sweep joins names with
  const char* separators;  // every one the system takes
  bool drives;             // a path may start with a drive, "C:"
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

// The names of a path, as the separators above part them. Paths are the
// platform's own text; a length, not a NUL, ends them.

// Whether `c` separates names.
bool isSeparator(char c);

// Where the last name of path[0, length) starts: after its last separator,
// or after its drive. `length` when the path ends with a separator.
std::size_t lastNameStart(const char* path, std::size_t length);

// The last name of a path as it was named, whatever separators follow it:
// "a/b/" names "b", [2, 3); "/" and "C:\" name none (start == end).
struct NameSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};
NameSpan lastName(const char* path, std::size_t length);

// Where the parent of path[0, length) ends, a path that ends with a name:
// the separators before the name are left out, but a root keeps its own,
// so "/a/b" and "/a//b" are in "/a", "/b" in "/", "C:\b" in "C:\". 0 when
// no parent is named ("b").
std::size_t parentLength(const char* path, std::size_t length);
