// Paths on Linux: "/" alone separates names, and case counts.

#include <cerrno>

#include "base/path_rules.h"

namespace {

// Version-control metadata.
constexpr const char* kDefaultExcludes[] = {".git", ".hg", ".svn", ".bzr", "_darcs",
                                            "CVS", nullptr};

}  // namespace

// Built once, on the first call, as a function-local static; the error codes are errno values, and
// the excludes list is a pointer whose last item is nullptr.
const PathSyntax& pathSyntax() {
  static const PathSyntax syntax{.separator = '/',
                                 .separators = "/",
                                 .drives = false,
                                 .ignoresCase = false,
                                 .defaultExcludes = kDefaultExcludes,
                                 .exists = EEXIST,
                                 .notFound = ENOENT,
                                 .badName = EINVAL,
                                 .outsideTrees = EPERM};
  return syntax;
}

// Names are appended as the bytes given, with no conversion; the result is whatever append
// returns.
bool appendUtf8(const char* text, std::size_t length, Growable<char>& out) {
  return out.append(text, length);
}

// Case counts here, so folding copies the bytes unchanged, exactly as appendUtf8 does.
bool appendFolded(const char* text, std::size_t length, Growable<char>& out) {
  return out.append(text, length);
}
