// A walk's handoff that hands nothing over and takes nothing: the tests
// that drive one walk by hand say only what they check before each step.
#pragma once

#include "engine/handoff.h"
#include "rules/optimistic_removal.h"

class QuietHandoff : public Handoff {
 public:
  void removedBeforeOpening() override {}
  bool offer(Offer&) override { return false; }
  bool wantsAhead() override { return false; }
  bool offerAhead(Offer&) override { return false; }
  void reached(std::size_t) override {}
  bool settled(std::size_t, bool) override { return true; }
  void topDecided(int, Pending, const Result&) override {}
  void abandoned() override {}
  OptimisticRemoval::Rates* successRates() override { return nullptr; }
};
