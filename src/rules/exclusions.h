// Patterns of names and paths as git reads a .gitignore: what a sweep
// leaves alone (--exclude), and the files it may clear away with their
// directory (--junk). The wildcards are glob.h's.
//
//   name      without "/" (but a trailing one): that name at any depth
//   a/b, /a   with "/": anchored at the path named on the command line
//   name/     a trailing "/": directories only
//   !pattern  what pattern matches is not matched after all: the last
//             pattern that matches decides ("\!" is a plain "!")
//
// The default excludes are added apart: nothing re-includes them.
//
// Names are compared as the platform compares them (path_rules.h):
// ignoring case on Windows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/growable.h"
#include "rules/glob.h"
#include "rules/name_filter.h"

class Patterns final : public NameFilter {
 public:
  Patterns() = default;
  Patterns(const Patterns&) = delete;
  Patterns& operator=(const Patterns&) = delete;

  enum class Added { ok, namesNothing, noMemory };
  // A pattern as given on the command line. namesNothing: it is empty,
  // "!", "/" or the like, and was not added.
  Added add(const char* pattern, std::size_t length);
  Added add(const char* pattern);
  // A default exclude: a name that no later pattern re-includes.
  bool addDefault(const char* name);

  // The patterns of a file, as git reads a .gitignore: one a line (LF or
  // CR LF), a UTF-8 byte order mark at the start skipped, blank lines and
  // lines that start with "#" skipped, spaces at a line's end dropped
  // unless the last one is escaped ("\ "). Read as bytes on every platform.
  struct FileError {
    int error = 0;            // errno: it could not be read
    std::size_t line = 0;     // else the line rejected by `rejects`, from 1
  };
  // `rejects`, when given, may refuse a line's pattern.
  FileError addFile(const char* path, bool (*rejects)(const char*, std::size_t) = nullptr);
  bool empty() const { return patterns_.size() == 0 && defaults_.size() == 0; }

  // Whether the entry at `relative` below the path named on the command
  // line (its names joined by the platform's separators, the last one its
  // own) is matched.
  bool matchesPath(const char* relative, std::size_t length, bool directory) const;
  // Whether a file's name is matched by the patterns of names alone; these
  // are what --junk takes. Both are safe from several threads.
  bool matches(const char* name) const override;

 private:
  struct Pattern {
    std::size_t text;    // where its bytes start in text_, NUL-terminated
    std::size_t length;
    std::size_t tokens;  // where its tokens start in tokens_
    std::size_t tokenCount;
    bool negated;
    bool anchored;  // with a "/": matched against the whole relative path
    bool directoriesOnly;
    bool literal;   // no wildcard: compared byte for byte
    bool never;     // malformed: it matches nothing
  };

  Added addPattern(const char* pattern, std::size_t length, Growable<Pattern>& to);
  bool matchesOne(const Pattern& pattern, const char* path, std::size_t length,
                  std::size_t nameStart) const;

  Growable<char> text_;
  Growable<GlobToken> tokens_;
  Growable<ByteSet> sets_;
  Growable<Pattern> patterns_;
  Growable<Pattern> defaults_;  // nothing re-includes them
};

// A duration as --min-age takes it: a whole number and a unit, s, m, h or
// d (90s, 30m, 2h, 7d). False when `text` is not one.
bool parseDuration(const char* text, std::int64_t& nanoseconds);
