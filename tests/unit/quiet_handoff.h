// A walk's handoff that hands nothing over and takes nothing: the tests
// that drive one walk by hand say only what they check before each step.
#pragma once

#include "engine/handoff.h"
#include "rules/optimistic_removal.h"

class QuietHandoff : public Handoff {
 public:
  void named(DirectoryLayer&, const char*, DirHandle) override {}
  bool subtreesFinished() override { return false; }
  void removedBeforeOpening() override {}
  Subtree* offer(Offer&) override { return nullptr; }
  bool wantsBranch() override { return false; }
  Subtree* offerBranch(Offer&) override { return nullptr; }
  void mark(Subtree&) override {}
  void handBackTop(int, Pending, const Result&) override {}
  void abandoned() override {}
  OptimisticRemoval::Rates* successRates() override { return nullptr; }
};
