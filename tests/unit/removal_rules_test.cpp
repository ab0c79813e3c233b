// What stays and what goes, as one table: what a walk learnt of a
// directory, the run's mode, and the verdict. The sweep's tests and the
// case table check the same through the walk; this is the rule alone.

#include "rules/removal_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

enum class Mode { removal, preview, list, removalByAge, previewByAge };

RemovalRules rulesFor(Mode mode) {
  RemovalRules rules;
  rules.dryRun = mode == Mode::preview || mode == Mode::previewByAge;
  rules.listOnly = mode == Mode::list;
  if (mode == Mode::removalByAge || mode == Mode::previewByAge) rules.minAge = 1;
  return rules;
}

TEST(RemovalRules, WhatStaysAndWhatGoes) {
  using Read = Findings::Read;
  constexpr bool held = true, empty = false, young = true, old = false;
  constexpr bool kept = true, notKept = false;
  struct Case {
    Mode mode;
    bool holdsContent;
    Read read;
    bool young;
    bool keptTop;
    Verdict verdict;
  } cases[] = {
      // Removal: what is empty goes; what holds content stands, silently.
      {Mode::removal, empty, Read::whole, old, notKept, Verdict::goes},
      {Mode::removal, held, Read::whole, old, notKept, Verdict::stands},
      // An unread directory's removal is still tried: the system tells.
      {Mode::removal, empty, Read::failed, old, notKept, Verdict::goes},
      {Mode::removal, held, Read::failed, old, notKept, Verdict::stands},
      // ... unless no handle was left to read it at all.
      {Mode::removal, empty, Read::outOfHandles, old, notKept, Verdict::refused},
      // The top kept stands, reported only when it could not be read.
      {Mode::removal, empty, Read::whole, old, kept, Verdict::stands},
      {Mode::removal, empty, Read::failed, old, kept, Verdict::unread},
      // A preview says the same, and predicts what an unread one meets.
      {Mode::preview, empty, Read::whole, old, notKept, Verdict::goes},
      {Mode::preview, held, Read::failed, old, notKept, Verdict::predicted},
      {Mode::preview, empty, Read::outOfHandles, old, notKept, Verdict::predicted},
      // List mode removes nothing: what is empty is found, or too young.
      {Mode::list, empty, Read::whole, old, notKept, Verdict::foundEmpty},
      {Mode::list, empty, Read::whole, young, notKept, Verdict::tooYoung},
      {Mode::list, held, Read::whole, old, notKept, Verdict::stands},
      {Mode::list, held, Read::failed, old, notKept, Verdict::unread},
      {Mode::list, empty, Read::whole, old, kept, Verdict::stands},
      // By age: a young empty directory stands, reported; an unread one's
      // age is unknown, so what its removal meets is predicted.
      {Mode::removalByAge, empty, Read::whole, young, notKept, Verdict::tooYoung},
      {Mode::removalByAge, held, Read::whole, young, notKept, Verdict::stands},
      {Mode::removalByAge, empty, Read::whole, old, notKept, Verdict::goes},
      {Mode::removalByAge, empty, Read::failed, young, notKept, Verdict::predicted},
      {Mode::previewByAge, empty, Read::whole, young, notKept, Verdict::tooYoung},
  };
  for (const Case& c : cases) {
    RemovalRules rules = rulesFor(c.mode);
    Findings found;
    found.holdsContent = c.holdsContent;
    found.read = c.read;
    found.young = c.young;
    found.keptTop = c.keptTop;
    std::string what = "case " + std::to_string(&c - cases);
    EXPECT_EQ(rules.decide(found), c.verdict) << what;
    // Junk goes first exactly when the directory, read whole, goes.
    EXPECT_EQ(rules.clearsJunk(found), c.verdict == Verdict::goes && c.read == Read::whole)
        << what;
  }
}

TEST(RemovalRules, ATopIsKeptByTheSwitchOrByANameThatCantBeRemoved) {
  RemovalRules rules;
  for (const char* path : {".", "..", "a/.", "a/..", "a/../", "/x/./"}) {
    EXPECT_TRUE(rules.keepsTop(path)) << path;
  }
  for (const char* path : {"a", ".a", "...", "a/.b", "/"}) {
    EXPECT_FALSE(rules.keepsTop(path)) << path;
  }
  rules.keepTop = true;
  EXPECT_TRUE(rules.keepsTop("a"));
}

// Removal before opening needs a run that removes and need not read ages.
TEST(RemovalRules, OnlyARemovalThatJudgesNoAgeRemovesUnopened) {
  for (Mode mode : {Mode::removal, Mode::preview, Mode::list, Mode::removalByAge}) {
    EXPECT_EQ(rulesFor(mode).removesUnopened(), mode == Mode::removal);
  }
}

}  // namespace
