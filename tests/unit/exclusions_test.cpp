// Patterns as gitignore writes them, one table of paths below the named
// directory: what each form matches and what it doesn't.

#include "exclusions.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Patterns, EachFormMatchesWhatGitignoreMeans) {
  struct Case {
    const char* pattern;
    const char* path;
    bool directory;
    bool matched;
  } cases[] = {
      // A name without "/" matches at any depth, and only whole names.
      {".git", ".git", true, true},
      {".git", "a/b/.git", true, true},
      {".git", "a/.gitx", true, false},
      {".git", "a/.git/objects", true, false},
      {"*.tmp", "x/y.tmp", false, true},
      {"*.tmp", "x.tmp/y", true, false},
      {"?", "a/x", true, true},
      {"?", "a/xy", true, false},
      {"[ab]c", "ac", true, true},
      {"[ab]c", "cc", true, false},
      {"*", ".hidden", true, true},
      // A "/" anchors the pattern at the named directory.
      {"/cache", "cache", true, true},
      {"/cache", "x/cache", true, false},
      {"a/b", "a/b", true, true},
      {"a/b", "x/a/b", true, false},
      {"a/*/c", "a/b/c", true, true},
      {"a/*/c", "a/b/d/c", true, false},
      // "**" matches across levels.
      {"**/cache", "cache", true, true},
      {"**/cache", "x/y/cache", true, true},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"a/**/b", "x/a/b", true, false},
      {"a/**", "a/x", true, true},
      {"a/**", "a/x/y", false, true},
      {"a/**", "a", true, false},
      // A trailing "/" matches directories only.
      {"build/", "x/build", true, true},
      {"build/", "x/build", false, false},
      {"/out/", "out", true, true},
  };
  for (const Case& c : cases) {
    Patterns patterns;
    ASSERT_TRUE(patterns.add(c.pattern));
    EXPECT_EQ(patterns.matchesPath(c.path, std::strlen(c.path), c.directory), c.matched)
        << c.pattern << " on " << c.path;
  }
}

// Junk takes names alone: patterns with a "/" or for directories only don't
// name files.
TEST(Patterns, JunkMatchesFileNamesOnly) {
  Patterns junk;
  for (const char* pattern : {"Thumbs.db", "._*", "dir/", "a/b"}) junk.add(pattern);
  EXPECT_TRUE(junk.matches("Thumbs.db"));
  EXPECT_TRUE(junk.matches("._photo.jpg"));
  EXPECT_FALSE(junk.matches("thumbs.db"));
  EXPECT_FALSE(junk.matches("dir"));
  EXPECT_FALSE(junk.matches("b"));
}

TEST(Patterns, DurationsTakeAWholeNumberAndAUnit) {
  struct Case {
    const char* text;
    bool valid;
    std::int64_t seconds;
  } cases[] = {{"90s", true, 90},   {"30m", true, 1800}, {"2h", true, 7200},
               {"7d", true, 604800}, {"0s", true, 0},    {"3", false, 0},
               {"3x", false, 0},    {"s", false, 0},     {"-1d", false, 0},
               {"1.5h", false, 0},  {"", false, 0},      {"99999999999999d", false, 0},
               {"106751d", true, 106751LL * 86400}, {"106752d", false, 0}};
  for (const Case& c : cases) {
    std::int64_t nanoseconds = -1;
    EXPECT_EQ(parseDuration(c.text, nanoseconds), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(nanoseconds, c.seconds * 1000000000LL) << c.text;
    }
  }
}

}  // namespace
