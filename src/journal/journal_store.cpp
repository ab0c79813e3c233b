// What every journal store shares: the journals' names.

#include <cstdio>
#include <cstring>

#include "journal/journal_store.h"

namespace {

constexpr char kPrefix[] = "run-";
constexpr char kSuffix[] = ".jsonl";
// "20240102T030405.123456789Z": the time, as the name holds it.
constexpr char kTimeShape[] = "ddddddddTdddddd.dddddddddZ";

}  // namespace

std::string journalName(const char* isoTime, unsigned long processId) {
  std::string name = kPrefix;
  for (const char* at = isoTime; *at; at++) {
    if (*at != '-' && *at != ':') name += *at;
  }
  char id[32];
  std::snprintf(id, sizeof id, "-%lu", processId);
  return name + id + kSuffix;
}

bool isJournalName(const char* name) {
  std::size_t length = std::strlen(name);
  std::size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  std::size_t shape = sizeof kTimeShape - 1;
  if (length < prefix + shape + 2 + suffix || std::strncmp(name, kPrefix, prefix) != 0 ||
      std::strcmp(name + length - suffix, kSuffix) != 0) {
    return false;
  }
  const char* at = name + prefix;
  for (std::size_t i = 0; i < shape; i++, at++) {
    bool digit = *at >= '0' && *at <= '9';
    if (kTimeShape[i] == 'd' ? !digit : *at != kTimeShape[i]) return false;
  }
  if (*at++ != '-') return false;
  for (; at < name + length - suffix; at++) {
    if (*at < '0' || *at > '9') return false;
  }
  return at > name + prefix + shape + 1;
}
