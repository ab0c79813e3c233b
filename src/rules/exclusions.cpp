#include "rules/exclusions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/path_rules.h"

namespace {

// Whether names are compared as they stand, and the relative paths can be
// matched where they lie: "/" alone separates them, and case counts.
bool pathsAsTheyStand() {
  static const bool asTheyStand =
      !pathSyntax().ignoresCase && std::strcmp(pathSyntax().separators, "/") == 0;
  return asTheyStand;
}

// The length of `line` without its trailing spaces, unless the last one is
// escaped with "\".
std::size_t withoutTrailingSpaces(const char* line, std::size_t length) {
  std::size_t spacesFrom = length;  // where the run of spaces at the end starts
  for (std::size_t at = 0; at < length; at++) {
    if (line[at] == ' ') {
      if (spacesFrom == length) spacesFrom = at;
      continue;
    }
    spacesFrom = length;
    if (line[at] == '\\') at++;  // the next byte is escaped, whatever it is
  }
  return spacesFrom;
}

// The whole file, as bytes. 0, or the errno of reading it; a directory is
// EISDIR on every platform.
int readWhole(const char* path, Growable<char>& out) {
  struct stat st;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    int error = errno;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : error;
  }
  int error = 0;
  if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
  char buffer[65536];
  while (!error) {
    std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    if (got > 0 && !out.append(buffer, got)) error = ENOMEM;
    if (got < sizeof buffer) {
      if (std::ferror(file)) error = errno ? errno : EIO;
      break;
    }
  }
  std::fclose(file);
  return error;
}

}  // namespace

Patterns::Added Patterns::add(const char* pattern) {
  return add(pattern, std::strlen(pattern));
}

Patterns::Added Patterns::add(const char* pattern, std::size_t length) {
  return addPattern(pattern, length, patterns_);
}

bool Patterns::addDefault(const char* name) {
  return addPattern(name, std::strlen(name), defaults_) == Added::ok;
}

Patterns::Added Patterns::addPattern(const char* pattern, std::size_t length,
                                     Growable<Pattern>& to) {
  Pattern added{};
  // A NUL ends it, as it would end a line in git's reading.
  const void* nul = std::memchr(pattern, '\0', length);
  if (nul) length = static_cast<std::size_t>(static_cast<const char*>(nul) - pattern);
  if (length > 0 && pattern[0] == '!') {
    added.negated = true;
    pattern++;
    length--;
  }
  if (length > 0 && pattern[length - 1] == '/') {
    added.directoriesOnly = true;
    length--;
  }
  added.anchored = std::memchr(pattern, '/', length) != nullptr;
  if (added.anchored && pattern[0] == '/') {
    pattern++;
    length--;
  }
  if (length == 0) return Added::namesNothing;
  added.text = text_.size();
  bool copied = pathSyntax().ignoresCase ? appendFolded(pattern, length, text_)
                                         : text_.append(pattern, length);
  if (!copied || !text_.push('\0')) return Added::noMemory;
  added.length = text_.size() - 1 - added.text;
  const char* text = text_.data() + added.text;
  added.literal = true;
  for (std::size_t i = 0; i < added.length; i++) {
    char c = text[i];
    if (c == '*' || c == '?' || c == '[' || c == '\\') added.literal = false;
  }
  added.tokens = tokens_.size();
  if (!added.literal) {
    switch (compileGlob(text, added.length, pathSyntax().ignoresCase, tokens_, sets_)) {
      case Compiled::ok: break;
      case Compiled::malformed: added.never = true; break;
      case Compiled::noMemory: return Added::noMemory;
    }
  }
  added.tokenCount = tokens_.size() - added.tokens;
  return to.push(added) ? Added::ok : Added::noMemory;
}

Patterns::FileError Patterns::addFile(const char* path,
                                      bool (*rejects)(const char*, std::size_t)) {
  FileError result;
  Growable<char> bytes;
  if ((result.error = readWhole(path, bytes))) return result;
  const char* at = bytes.data();
  const char* end = at + bytes.size();
  if (bytes.size() >= 3 && std::memcmp(at, "\xEF\xBB\xBF", 3) == 0) at += 3;
  for (std::size_t line = 1; at < end; line++) {
    const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
    const char* lineEnd = newline ? newline : end;
    std::size_t length = static_cast<std::size_t>(lineEnd - at);
    if (length > 0 && at[length - 1] == '\r') length--;
    length = withoutTrailingSpaces(at, length);
    if (length > 0 && at[0] != '#') {
      if (rejects && rejects(at, length)) {
        result.line = line;
        return result;
      }
      if (addPattern(at, length, patterns_) == Added::noMemory) {
        result.error = ENOMEM;
        return result;
      }
    }
    at = newline ? newline + 1 : end;
  }
  return result;
}

// Whether `pattern` matches the entry at path[0, length), whose own name
// starts at nameStart; the path as patterns compare it. Most patterns are
// plain names (the defaults all are), and every subdirectory is compared
// with them: by length first.
inline bool Patterns::matchesOne(const Pattern& pattern, const char* path, std::size_t length,
                                 std::size_t nameStart) const {
  const char* subject = pattern.anchored ? path : path + nameStart;
  std::size_t subjectLength = pattern.anchored ? length : length - nameStart;
  if (pattern.literal) {
    return subjectLength == pattern.length &&
           std::memcmp(subject, text_.data() + pattern.text, subjectLength) == 0;
  }
  return !pattern.never && globMatches(tokens_.data() + pattern.tokens, pattern.tokenCount,
                                       sets_.data(), subject, subjectLength);
}

bool Patterns::matchesPath(const char* relative, std::size_t length, bool directory) const {
  const char* path = relative;
  if (!pathsAsTheyStand()) {
    // Case folded, and "/" between the names, as the patterns were written.
    thread_local Growable<char> compared;
    compared.truncate(0);
    if (!(pathSyntax().ignoresCase ? appendFolded(relative, length, compared)
                                   : compared.append(relative, length))) {
      return true;  // without memory, leave it alone
    }
    for (std::size_t i = 0; i < compared.size(); i++) {
      if (isSeparator(compared[i])) compared[i] = '/';
    }
    path = compared.data();
    length = compared.size();
  }
  std::size_t nameStart = length;
  while (nameStart > 0 && path[nameStart - 1] != '/') nameStart--;
  for (std::size_t i = 0; i < defaults_.size(); i++) {
    const Pattern& pattern = defaults_[i];
    if (pattern.directoriesOnly && !directory) continue;
    if (matchesOne(pattern, path, length, nameStart)) return true;
  }
  for (std::size_t i = patterns_.size(); i-- > 0;) {
    const Pattern& pattern = patterns_[i];
    if (pattern.directoriesOnly && !directory) continue;
    if (matchesOne(pattern, path, length, nameStart)) return !pattern.negated;
  }
  return false;
}

bool Patterns::matches(const char* name) const {
  std::size_t length = std::strlen(name);
  if (pathSyntax().ignoresCase) {
    thread_local Growable<char> folded;
    folded.truncate(0);
    if (!appendFolded(name, length, folded)) return false;  // a file, kept
    name = folded.data();
    length = folded.size();
  }
  for (std::size_t i = patterns_.size(); i-- > 0;) {
    const Pattern& pattern = patterns_[i];
    if (pattern.anchored || pattern.directoriesOnly) continue;
    if (matchesOne(pattern, name, length, 0)) return !pattern.negated;
  }
  return false;
}

bool parseDuration(const char* text, std::int64_t& nanoseconds) {
  // What fits in nanoseconds: about 292 years.
  constexpr std::int64_t kMostSeconds = INT64_MAX / 1000000000LL;
  std::int64_t count = 0;
  const char* at = text;
  for (; *at >= '0' && *at <= '9'; at++) {
    if (count > kMostSeconds) return false;
    count = count * 10 + (*at - '0');
  }
  if (at == text || at[0] == '\0' || at[1] != '\0') return false;
  std::int64_t seconds;
  switch (*at) {
    case 's': seconds = 1; break;
    case 'm': seconds = 60; break;
    case 'h': seconds = 3600; break;
    case 'd': seconds = 86400; break;
    default: return false;
  }
  if (count > kMostSeconds / seconds) return false;
  nanoseconds = count * seconds * 1000000000LL;
  return true;
}
