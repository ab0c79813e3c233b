/*
 * Turns a parsed command line and a few environment variables into what the sweep engine reads.
 * setSweepRules copies the run-wide Settings into SweepRules, and points at the pattern sets only
 * when they hold something. The other functions read test overrides from the environment and fall
 * back to built-in defaults when a variable is unset.
 */
#include "cli/run_rules.h"

#include <cstdlib>
#include <cstring>

Choice fixedChoice(const char* variable) {
  const char* fixed = std::getenv(variable);
  // Only the exact strings "always" and "never" fix the choice; an unset variable or any other
  // text leaves it measured.
  if (fixed && std::strcmp(fixed, "always") == 0) return Choice::always;
  if (fixed && std::strcmp(fixed, "never") == 0) return Choice::never;
  return Choice::measured;
}

void setSweepRules(SweepRules& rules, const CommandLine& command, std::int64_t now) {
  const Settings& settings = command.settings;
  rules.removeUnopened = fixedChoice("DUSTR_OPTIMISTIC");
  // The rules keep pointers into `command`'s settings, so `command` must outlive them; an empty
  // set leaves whatever pointer `rules` held before.
  if (!settings.exclusions.empty()) rules.exclusions = &settings.exclusions;
  if (!settings.junk.empty()) rules.junk = &settings.junk;
  rules.defaultExcludes = settings.defaultExcludes;
  rules.minAge = settings.minAge;
  rules.now = now;
  rules.dryRun = settings.dryRun;
  rules.keepTop = settings.keepTop;
}

void setUpParallelSweep(ParallelSweep& parallel) {
  parallel.adoptByTicket(fixedChoice("DUSTR_ADOPT_BY_TICKET") == Choice::always);
}

JournalBounds journalBounds() {
  JournalBounds bounds;
  if (const char* runs = std::getenv("DUSTR_JOURNAL_RUNS")) {
    bounds.runs = std::strtoull(runs, nullptr, 10);
  }
  if (const char* bytes = std::getenv("DUSTR_JOURNAL_BYTES")) {
    bounds.bytes = std::strtoull(bytes, nullptr, 10);
  }
  return bounds;
}

std::int64_t mostHeldBytes() {
  const char* most = std::getenv("DUSTR_MOST_HELD_BYTES");
  // Unset, this is the built-in bound; mpi_main gives ranks other than 0 a quarter of what this
  // returns.
  return most ? std::strtoll(most, nullptr, 10) : ParallelSweep::kMostHeldBytes;
}
