// The names of a path on Linux, where "/" alone separates them and a path
// has no drive: its last name, as it stands and as it was named, and where
// its parent ends. (The drives' rows run under Wine, through the restore.)

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/path_rules.h"

namespace {

struct Row {
  const char* path;
  std::size_t lastNameStart;
  const char* lastName;  // as named, whatever separators follow it
  const char* parent;    // of the path, when it ends with a name
};

constexpr Row kRows[] = {
    {"/a/b", 3, "b", "/a"},
    {"/b", 1, "b", "/"},
    {"b", 0, "b", ""},
    {"/a//b", 4, "b", "/a"},
    {"//b", 2, "b", "/"},
    {"a/b/", 4, "b", nullptr},
    {"a//", 3, "a", nullptr},
    {"/", 1, "", nullptr},
    {"", 0, "", nullptr},
    // ":" is a character of a name here: no drive, no root after it.
    {"/x:/b", 4, "b", "/x:"},
    {"C:b", 0, "C:b", ""},
    {"C:/b", 3, "b", "C:"},
    // "\" too.
    {"/a\\b", 1, "a\\b", "/"},
};

TEST(PathRules, LastNameAndParent) {
  for (const Row& row : kRows) {
    std::size_t length = std::strlen(row.path);
    EXPECT_EQ(lastNameStart(row.path, length), row.lastNameStart) << row.path;
    NameSpan name = lastName(row.path, length);
    EXPECT_EQ(std::string(row.path + name.start, name.end - name.start), row.lastName)
        << row.path;
    if (row.parent) {
      EXPECT_EQ(std::string(row.path, parentLength(row.path, length)), row.parent) << row.path;
    }
  }
}

TEST(PathRules, SeparatorsAreTheSyntaxs) {
  for (char c : std::string("/")) EXPECT_TRUE(isSeparator(c));
  for (char c : std::string("\\:a.")) EXPECT_FALSE(isSeparator(c)) << c;
  EXPECT_FALSE(isSeparator('\0'));
}

}  // namespace
