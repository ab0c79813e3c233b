// Patterns as gitignore writes them, one table of paths below the named
// directory: what each form matches and what it doesn't.

#include "rules/exclusions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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
      // Malformed patterns match nothing, as in git: a set never closed, an
      // unknown class, a "\\" that ends the pattern.
      {"a[b", "a[b", true, false},
      {"[]", "]", true, false},
      {"[[:nothing:]]", "a", true, false},
      {"x\\", "x", true, false},
      // A "/" inside a set makes the pattern anchored; the set matches no "/".
      {"[a/b]", "a", true, true},
      {"[a/b]", "x/a", true, false},
      {"a[/]b", "a/b", true, false},
      {"a//b", "a/b", true, false},
      // Escapes, sets and classes on bytes.
      {"\\*", "*", true, true},
      {"\\*", "x", true, false},
      {"[!a]", "b", true, true},
      {"[^a]", "a", true, false},
      {"[]a]", "]", true, true},
      {"[a-]", "-", true, true},
      {"[[:digit:]x]", "7", true, true},
      {"[[:alpha]", "[", true, true},
      {"?", "\xc3\xa9", true, false},
      {"??", "\xc3\xa9", true, true},
      // "**" counts at the start of what follows the plain start of a
      // pattern, as git has it; elsewhere it is "*".
      {"a**/b", "a/b", true, true},
      {"a**/b", "ax/y/b", true, true},
      {"x/*a**/b", "x/ba/y/b", true, false},
      {"**/b", "b", true, true},
  };
  for (const Case& c : cases) {
    Patterns patterns;
    ASSERT_EQ(patterns.add(c.pattern), Patterns::Added::ok) << c.pattern;
    EXPECT_EQ(patterns.matchesPath(c.path, std::strlen(c.path), c.directory), c.matched)
        << c.pattern << " on " << c.path;
  }
}

// Several "**" on a deep path: each place they may end is tried once,
// not every combination of them (which would not end in this test's time).
TEST(Patterns, ManyDoubleStarsOnADeepPath) {
  std::string path;
  for (int i = 0; i < 3000; i++) path += "x/";
  path += "y";
  Patterns patterns;
  ASSERT_EQ(patterns.add("**/x/**/x/**/x/**/z"), Patterns::Added::ok);
  ASSERT_EQ(patterns.add("x/**/x/**/x/**/x**/y"), Patterns::Added::ok);
  EXPECT_TRUE(patterns.matchesPath(path.data(), path.size(), true));
  path.back() = 'w';
  EXPECT_FALSE(patterns.matchesPath(path.data(), path.size(), true));
}

// The last pattern that matches decides: a negation takes back what an
// earlier one matched, and a later one takes it again. "\\!" is a plain "!".
// A default exclude is taken back by nothing.
TEST(Patterns, TheLastPatternThatMatchesDecides) {
  Patterns patterns;
  for (const char* pattern : {"*.tmp", "!keep.tmp", "!/x/", "x", "\\!bang", "!"}) {
    patterns.add(pattern);
  }
  ASSERT_TRUE(patterns.addDefault(".git"));
  ASSERT_EQ(patterns.add("!.git"), Patterns::Added::ok);
  ASSERT_EQ(patterns.add("!*"), Patterns::Added::ok);
  ASSERT_EQ(patterns.add("*.tmp"), Patterns::Added::ok);
  struct Case {
    const char* path;
    bool matched;
  } cases[] = {{"a.tmp", true}, {"d/keep.tmp", true}, {"x", false}, {"d/x", false},
               {"!bang", false}, {"bang", false}, {".git", true}, {"d/.git", true},
               {"other", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(patterns.matchesPath(c.path, std::strlen(c.path), true), c.matched) << c.path;
  }
  Patterns ordered;
  for (const char* pattern : {"*.tmp", "!keep.tmp", "x", "\\!bang"}) ordered.add(pattern);
  EXPECT_FALSE(ordered.matchesPath("keep.tmp", 8, false));
  EXPECT_TRUE(ordered.matchesPath("k.tmp", 5, false));
  EXPECT_TRUE(ordered.matchesPath("!bang", 5, true));
}

// What names nothing is not added: the command line refuses it.
TEST(Patterns, APatternThatNamesNothing) {
  Patterns patterns;
  for (const char* pattern : {"", "!", "/", "!/", "//"}) {
    EXPECT_EQ(patterns.add(pattern), Patterns::Added::namesNothing) << pattern;
  }
  EXPECT_TRUE(patterns.empty());
}

// Junk takes names alone: patterns with a "/" or for directories only don't
// name files. A negation takes a name back.
TEST(Patterns, JunkMatchesFileNamesOnly) {
  Patterns junk;
  for (const char* pattern : {"Thumbs.db", "._*", "dir/", "a/b", "*.tmp", "!keep.tmp"}) {
    junk.add(pattern);
  }
  EXPECT_TRUE(junk.matches("Thumbs.db"));
  EXPECT_TRUE(junk.matches("._photo.jpg"));
  EXPECT_FALSE(junk.matches("thumbs.db"));
  EXPECT_FALSE(junk.matches("dir"));
  EXPECT_FALSE(junk.matches("b"));
  EXPECT_TRUE(junk.matches("x.tmp"));
  EXPECT_FALSE(junk.matches("keep.tmp"));
}

// A file of patterns is read as git reads a .gitignore, as bytes.
TEST(Patterns, FilesAreReadAsGitReadsThem) {
  struct Case {
    const char* content;
    std::size_t size;
    const char* path;
    bool matched;
  } cases[] = {
      {"build \n", 7, "build", true},                  // trailing spaces go
      {"build  \r\n", 9, "build", true},              // after the CR
      {"sp\\ \n", 5, "sp ", true},                   // but an escaped one stays
      {"sp\\ \n", 5, "sp", false},
      {"\xef\xbb\xbf" "bom\n", 7, "bom", true},       // a byte order mark is skipped
      {"a\r\nb\r\n", 6, "b", true},                   // CR LF
      {"k\n\x1a\ncache\n", 10, "cache", true},        // Ctrl-Z is a byte like any
      {"#c\n\n  \n\\#d\n", 11, "#c", false},          // comments and blank lines
      {"#c\n\n  \n\\#d\n", 11, "#d", true},
      {"last", 4, "last", true},                         // no line end at the end
      {"a\n!a\n", 5, "a", false},                       // negation
  };
  for (const Case& c : cases) {
    char path[] = "/tmp/dustr-patterns-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.content, c.size), static_cast<ssize_t>(c.size));
    close(fd);
    Patterns patterns;
    Patterns::FileError read = patterns.addFile(path);
    unlink(path);
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(patterns.matchesPath(c.path, std::strlen(c.path), true), c.matched)
        << "\"" << c.content << "\" on " << c.path;
  }
}

TEST(Patterns, AFileThatCantBeRead) {
  Patterns patterns;
  EXPECT_EQ(patterns.addFile("/").error, EISDIR);
  EXPECT_EQ(patterns.addFile("/nowhere/at/all").error, ENOENT);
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
