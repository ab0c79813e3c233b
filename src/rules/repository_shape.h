// What a sweep keeps by default beside the names of path_rules.h: a git
// directory, known by its shape. Each platform's directory layer notes the
// marks as its listing passes the entries.
#pragma once

#include <cstddef>
#include <cstring>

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
