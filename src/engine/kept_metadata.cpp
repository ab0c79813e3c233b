/*
 * Tells whether the directory a path named opened lies within kept metadata. It resolves the
 * handle's absolute path, then checks two things. First, whether any component matches a default
 * exclude, both folded as the platform compares names. Second, whether any directory above it has
 * git's shape: HEAD of kind other, with objects and refs present.
 */
#include "engine/kept_metadata.h"

#include <cstring>

#include "base/path_rules.h"

namespace {

// Whether a name of `path` is one of the default excludes, compared as
// the platform compares names.
bool namesDefaultExclude(const char* path, std::size_t length) {
  Growable<char> folded, name;
  if (!appendFolded(path, length, folded)) return false;
  for (const char* const* exclude = pathSyntax().defaultExcludes; *exclude; exclude++) {
    name.truncate(0);
    if (!appendFolded(*exclude, std::strlen(*exclude), name)) return false;
    // Components are the runs between separators; a leading separator yields an empty one, which
    // matches no nonempty name.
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

// Whether the directory path[0, length) has git's shape.
bool hasRepositoryShape(DirectoryLayer& layer, const char* path, std::size_t length) {
  Growable<char> entry;
  auto kindOf = [&](const char* name) {
    entry.truncate(0);
    bool joined = entry.append(path, length) &&
                  (isSeparator(path[length - 1]) || entry.push(pathSyntax().separator)) &&
                  entry.append(name, std::strlen(name));
    return joined ? layer.kindOf(entry.data()) : EntryKind::none;
  };
  return kindOf("HEAD") == EntryKind::other && kindOf("objects") != EntryKind::none &&
         kindOf("refs") != EntryKind::none;
}

}  // namespace

bool withinKeptMetadata(DirectoryLayer& layer, DirHandle top) {
  Growable<char> path;
  // When the real path can't be had, the top counts as not kept.
  if (layer.absolutePath(top, path) != 0) return false;
  if (namesDefaultExclude(path.data(), path.size())) return true;
  // Each directory above, up to the root ("/", "C:\"), which keeps its
  // separator.
  for (std::size_t end = path.size();;) {
    std::size_t name = end;
    while (name > 0 && !isSeparator(path[name - 1])) name--;
    // No separator before this component: there is nothing above it to check.
    if (name == 0) return false;
    std::size_t above = name - 1;
    while (above > 0 && isSeparator(path[above - 1])) above--;
    bool root = true;
    for (std::size_t i = 0; i < above && root; i++) root = !isSeparator(path[i]);
    // For "/srv/proj.git/x", this checks "/srv/proj.git", then "/srv", then "/" (root keeps its
    // separator, so length `name`), then stops; "C:\x" checks "C:\".
    if (hasRepositoryShape(layer, path.data(), root ? name : above)) return true;
    if (root) return false;
    end = above;
  }
}
