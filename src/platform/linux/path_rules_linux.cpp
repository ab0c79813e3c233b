// Paths on Linux: "/" alone separates names, and case counts.

#include <cerrno>

#include "base/path_rules.h"

namespace {

// Version-control metadata.
constexpr const char* kDefaultExcludes[] = {".git", ".hg", ".svn", ".bzr", "_darcs",
                                            "CVS", nullptr};

}  // namespace

const PathSyntax& pathSyntax() {
  static const PathSyntax syntax{'/', "/", false, kDefaultExcludes, EEXIST, ENOENT, EINVAL,
                                 EPERM};
  return syntax;
}

bool appendUtf8(const char* text, std::size_t length, Growable<char>& out) {
  return out.append(text, length);
}

bool appendFolded(const char* text, std::size_t length, Growable<char>& out) {
  return out.append(text, length);
}
