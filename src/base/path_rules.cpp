/*
 * Finds a path's last name and its parent using the platform's separators. lastName and
 * parentLength both build on lastNameStart, and a leading drive counts as part of the root.
 */
#include "base/path_rules.h"

#include <cstring>

namespace {

// Whether the path starts with a drive, "C:".
bool startsWithDrive(const char* path, std::size_t length) {
  if (!pathSyntax().drives || length < 2 || path[1] != ':') return false;
  // Setting bit 0x20 lowercases an ASCII letter, and no other byte lands in a to z.
  char letter = static_cast<char>(path[0] | 0x20);
  return letter >= 'a' && letter <= 'z';
}

}  // namespace

bool isSeparator(char c) {
  static const char* const separators = pathSyntax().separators;
  return c != '\0' && std::strchr(separators, c) != nullptr;
}

std::size_t lastNameStart(const char* path, std::size_t length) {
  std::size_t start = length;
  while (start > 0 && !isSeparator(path[start - 1])) start--;
  return start == 0 && startsWithDrive(path, length) ? 2 : start;
}

NameSpan lastName(const char* path, std::size_t length) {
  std::size_t end = length;
  while (end > 0 && isSeparator(path[end - 1])) end--;
  return NameSpan{lastNameStart(path, end), end};
}

std::size_t parentLength(const char* path, std::size_t length) {
  std::size_t start = lastNameStart(path, length);
  std::size_t end = start;
  while (end > 0 && isSeparator(path[end - 1])) end--;
  if (end == start) return start;  // "b", "C:b": no separator before the name
  // For "/b" end is 0, and for "C:\b" end is 2. The root keeps its separator, giving 1 and 3.
  bool root = end == 0 || (end == 2 && startsWithDrive(path, length));
  return root ? end + 1 : end;
}
