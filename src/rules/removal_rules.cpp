#include "rules/removal_rules.h"

#include <cstring>

#include "base/growable.h"
#include "base/path_rules.h"

namespace {

// Whether the last component of `path` is "." or "..".
bool namesItself(const char* path) {
  NameSpan name = lastName(path, std::strlen(path));
  std::size_t length = name.end - name.start;
  return (length == 1 || length == 2) && std::strncmp(path + name.start, "..", length) == 0;
}

// Whether a name of `path` is one of the default excludes, compared as
// the platform compares names.
bool namesDefaultExclude(const char* path, std::size_t length) {
  Growable<char> folded, name;
  if (!appendFolded(path, length, folded)) return false;
  for (const char* const* exclude = pathSyntax().defaultExcludes; *exclude; exclude++) {
    name.truncate(0);
    if (!appendFolded(*exclude, std::strlen(*exclude), name)) return false;
    for (std::size_t at = 0; at < folded.size();) {
      std::size_t end = at;
      while (end < folded.size() && !isSeparator(folded[end])) end++;
      if (end - at == name.size() && std::memcmp(folded.data() + at, name.data(), end - at) == 0) {
        return true;
      }
      at = end + 1;
    }
  }
  return false;
}

// The marks of git's shape (path_rules.h) that the entries HEAD, objects
// and refs of the directory path[0, length) make, looked up in turn until
// one is missing.
unsigned repositoryMarksAt(const char* path, std::size_t length,
                           const RemovalRules::LookUp& lookUp) {
  Growable<char> entry;
  unsigned marks = 0;
  for (const char* name : {"HEAD", "objects", "refs"}) {
    entry.truncate(0);
    bool directory = false;
    bool joined = entry.append(path, length) &&
                  (isSeparator(path[length - 1]) || entry.push(pathSyntax().separator)) &&
                  entry.append(name, std::strlen(name));
    unsigned mark = joined && lookUp(entry.data(), directory) ? repositoryMark(name, directory) : 0;
    if (mark == 0) return marks;
    marks |= mark;
  }
  return marks;
}

}  // namespace

// What could not be read can't be said to be empty; a preview still tells
// when its removal would be refused whatever it holds, and so does a
// removal that must know its age. In list mode, and for the top kept,
// nothing goes: what is empty is reported (the top kept is not), and
// what could not be read.
Verdict RemovalRules::decide(const Findings& found) const {
  bool read = found.read == Findings::Read::whole;
  if (found.keptTop || listOnly) {
    if (!read) return Verdict::unread;
    if (found.keptTop || found.holdsContent) return Verdict::stands;
    return found.young ? Verdict::tooYoung : Verdict::foundEmpty;
  }
  if (!read && (dryRun || judgesAge())) return Verdict::predicted;
  if (found.holdsContent) return Verdict::stands;
  if (found.young) return Verdict::tooYoung;
  if (found.read == Findings::Read::outOfHandles) return Verdict::refused;
  return Verdict::goes;
}

bool RemovalRules::clearsJunk(const Findings& found) const {
  return found.read == Findings::Read::whole && decide(found) == Verdict::goes;
}

bool RemovalRules::keepsTop(const char* path) const { return keepTop || namesItself(path); }

// Each directory above, up to the root ("/", "C:\"), which keeps its
// separator.
bool RemovalRules::withinKeptMetadata(const char* path, std::size_t length,
                                      const LookUp& lookUp) const {
  if (namesDefaultExclude(path, length)) return true;
  for (std::size_t end = length;;) {
    std::size_t above = parentLength(path, end);
    if (above == 0 || above == lastNameStart(path, end)) return false;
    bool root = isSeparator(path[above - 1]);
    if (repositoryMarksAt(path, above, lookUp) == kRepositoryShape) return true;
    if (root) return false;
    end = above;
  }
}
