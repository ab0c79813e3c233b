// Patterns of names and paths as gitignore writes them: what a sweep leaves
// alone (--exclude), and the files it may clear away with their directory
// (--junk).
//
//   name      without "/" (but a trailing one): that name at any depth
//   a/b, /a   with "/": anchored at the path named on the command line
//   * ? [..]  within one name, as fnmatch takes them; "**" across levels:
//             "**/x" at any depth, "a/**/b" with any levels between,
//             "a/**" everything inside a
//   name/     a trailing "/": directories only
//
// Names are compared as the platform compares them (ignoring case on
// Windows).
#pragma once

#include <cstddef>
#include <cstdint>

#include "directory_layer.h"
#include "growable.h"

class Patterns final : public NameFilter {
 public:
  Patterns() = default;
  Patterns(const Patterns&) = delete;
  Patterns& operator=(const Patterns&) = delete;

  // False when there is no memory.
  bool add(const char* pattern, std::size_t length);
  bool add(const char* pattern);
  // The patterns of a file, one a line; blank lines and lines that start
  // with "#" are skipped. Returns 0, or the errno of reading it.
  int addFile(const char* path);
  bool empty() const { return patterns_.size() == 0; }

  // Whether the entry at `relative` below the path named on the command
  // line (its names joined by the platform's separators, the last one its
  // own) is matched.
  bool matchesPath(const char* relative, std::size_t length, bool directory) const;
  // Whether a file's name is matched by a pattern of names alone; these are
  // what --junk takes. Both are safe from several threads.
  bool matches(const char* name) const override;

 private:
  struct Pattern {
    std::size_t text;      // where its segments start in text_
    std::size_t segments;  // NUL-terminated, one after the other
    std::size_t length;    // of the first
    bool anchored;
    bool directoriesOnly;
    bool literal;  // one name, no wildcard: compared byte for byte
  };

  bool matchesName(const Pattern& pattern, const char* name) const;

  // The names of an entry's path, each NUL-terminated, and where each
  // starts: one of these for each thread.
  struct Split {
    Growable<char> names;
    Growable<std::size_t> offsets;
  };

  bool matchSegments(const char* pattern, std::size_t patternSegments, const Split& split,
                     std::size_t name) const;

  Growable<char> text_;
  Growable<Pattern> patterns_;
};

// A duration as --min-age takes it: a whole number and a unit, s, m, h or
// d (90s, 30m, 2h, 7d). False when `text` is not one.
bool parseDuration(const char* text, std::int64_t& nanoseconds);
