/*
 * Holds exclusion patterns and tests names and relative paths against them, and parses durations.
 * Each pattern is split at separators into segments, stored one after another with their NULs in
 * text_, and flagged as matching directories only, anchored (a leading or inner separator), or
 * literal. matches() tests a bare name against unanchored patterns only. matchesPath() tests the
 * last name against unanchored ones, and the whole path, split into names once per call, against
 * anchored ones. parseDuration turns a count and a unit letter into nanoseconds.
 */
#include "exclusions.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Every name of every path swept is looked at: no call for each byte.
bool isSeparator(char c) {
  static const char* const separators = pathSyntax().separators;
  for (const char* at = separators; *at; at++) {
    if (c == *at) return true;
  }
  return false;
}

// The next segment of `pattern` at `at` (up to a separator), and where the
// one after it starts.
std::size_t segmentEnd(const char* pattern, std::size_t at, std::size_t length) {
  while (at < length && !isSeparator(pattern[at])) at++;
  return at;
}

}  // namespace

bool Patterns::add(const char* pattern) { return add(pattern, std::strlen(pattern)); }

bool Patterns::add(const char* pattern, std::size_t length) {
  Pattern added{text_.size(), 0, 0, false, false, false};
  // Any trailing separators, as in "build/" or "build//", are dropped, and the pattern then
  // applies to directories alone.
  while (length > 0 && isSeparator(pattern[length - 1])) {
    added.directoriesOnly = true;
    length--;
  }
  std::size_t start = 0;
  if (length > 0 && isSeparator(pattern[0])) {
    added.anchored = true;
    start = 1;
  }
  // Running to at == length takes the last segment too: "a/b" gives "a" (end 1 < 3, so anchored),
  // then "b" (end 3), then at is 4 and the loop stops, with two segments.
  for (std::size_t at = start; at <= length;) {
    std::size_t end = segmentEnd(pattern, at, length);
    if (end < length) added.anchored = true;
    if (end > at) {  // "a//b" is "a/b"
      if (!text_.append(pattern + at, end - at) || !text_.push('\0')) return false;
      added.segments++;
    }
    at = end + 1;
  }
  // Nothing was appended here, so the pattern is dropped and text_ is left as it was.
  if (added.segments == 0) return true;  // "/" alone names nothing below
  // Most patterns are plain names (the defaults all are), and every
  // subdirectory is compared with them.
  added.literal = !added.anchored && !pathSyntax().ignoresCase &&
                  std::strpbrk(text_.data() + added.text, "*?[\\") == nullptr;
  // A literal pattern is unanchored and so has one segment, and this length is the whole name's.
  added.length = std::strlen(text_.data() + added.text);
  return patterns_.push(added);
}

int Patterns::addFile(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (!file) return errno;
  char line[4096];
  int error = 0;
  while (std::fgets(line, sizeof line, file)) {
    // The line ending is cut off; blank lines and lines starting with '#' add nothing.
    std::size_t length = std::strcspn(line, "\r\n");
    if (length == 0 || line[0] == '#') continue;
    if (!add(line, length)) {
      error = ENOMEM;
      break;
    }
  }
  // Returns 0, the errno of a failed open, ENOMEM when a pattern could not be stored, or EIO after
  // a read error.
  if (!error && std::ferror(file)) error = EIO;
  std::fclose(file);
  return error;
}

bool Patterns::matchesName(const Pattern& pattern, const char* name) const {
  const char* text = text_.data() + pattern.text;
  return pattern.literal ? std::strcmp(text, name) == 0 : nameMatches(text, name);
}

bool Patterns::matches(const char* name) const {
  for (std::size_t i = 0; i < patterns_.size(); i++) {
    const Pattern& pattern = patterns_[i];
    if (!pattern.anchored && !pattern.directoriesOnly && matchesName(pattern, name)) {
      return true;
    }
  }
  return false;
}

// Whether the pattern's segments match the split names from `name` on:
// "**" matches any number of names, at least one when it ends the pattern.
bool Patterns::matchSegments(const char* pattern, std::size_t patternSegments,
                             const Split& split, std::size_t name) const {
  // Segments are consumed left to right with `name` indexing the split names; no segments left
  // matches only when no names are left.
  std::size_t names = split.offsets.size();
  if (patternSegments == 0) return name == names;
  const char* next = pattern + std::strlen(pattern) + 1;
  if (std::strcmp(pattern, "**") == 0) {
    if (patternSegments == 1) return name < names;
    for (std::size_t skip = name; skip <= names; skip++) {
      if (matchSegments(next, patternSegments - 1, split, skip)) return true;
    }
    return false;
  }
  return name < names && nameMatches(pattern, split.names.data() + split.offsets[name]) &&
         matchSegments(next, patternSegments - 1, split, name + 1);
}

bool Patterns::matchesPath(const char* relative, std::size_t length,
                           bool directory) const {
  // start is where the last name begins, so literal and unanchored patterns compare only that
  // name.
  std::size_t start = length;
  while (start > 0 && !isSeparator(relative[start - 1])) start--;
  // Reused between calls on the same thread and split only when an anchored pattern is reached.
  thread_local Split split;
  bool isSplit = false;
  for (std::size_t i = 0; i < patterns_.size(); i++) {
    const Pattern& pattern = patterns_[i];
    if (pattern.directoriesOnly && !directory) continue;
    const char* text = text_.data() + pattern.text;
    if (pattern.literal) {
      if (length - start == pattern.length &&
          std::memcmp(text, relative + start, pattern.length) == 0) {
        return true;
      }
      continue;
    }
    if (!pattern.anchored) {
      if (nameMatches(text, relative + start)) return true;
      continue;
    }
    if (!isSplit) {
      split.names.truncate(0);
      split.offsets.truncate(0);
      for (std::size_t at = 0; at < length;) {
        std::size_t end = segmentEnd(relative, at, length);
        if (end > at && (!split.offsets.push(split.names.size()) ||
                         !split.names.append(relative + at, end - at) ||
                         !split.names.push('\0'))) {
          return true;  // without memory, leave it alone
        }
        at = end + 1;
      }
      isSplit = true;
    }
    if (matchSegments(text, pattern.segments, split, 0)) return true;
  }
  return false;
}

bool parseDuration(const char* text, std::int64_t& nanoseconds) {
  // What fits in nanoseconds: about 292 years.
  constexpr std::int64_t kMostSeconds = INT64_MAX / 1000000000LL;
  std::int64_t count = 0;
  const char* at = text;
  for (; *at >= '0' && *at <= '9'; at++) {
    // Checking before each digit bounds count below ten times kMostSeconds plus nine, which fits
    // in 64 bits.
    if (count > kMostSeconds) return false;
    count = count * 10 + (*at - '0');
  }
  // Rejects text with no digits, with no unit, or with anything after the single unit letter.
  if (at == text || at[0] == '\0' || at[1] != '\0') return false;
  std::int64_t seconds;
  switch (*at) {
    case 's': seconds = 1; break;
    case 'm': seconds = 60; break;
    case 'h': seconds = 3600; break;
    case 'd': seconds = 86400; break;
    default: return false;
  }
  // Keeps count times the unit within kMostSeconds, so the nanosecond product fits: "90m" gives
  // 5400 seconds, 5.4e12 ns.
  if (count > kMostSeconds / seconds) return false;
  nanoseconds = count * seconds * 1000000000LL;
  return true;
}
