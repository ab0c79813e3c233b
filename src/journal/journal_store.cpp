// What every journal store shares: the journals' names.

#include <cstdio>
#include <cstring>
#include <string>

#include "journal/journal_store.h"

namespace {

constexpr char kPrefix[] = "run-";
constexpr char kSuffix[] = ".jsonl";
constexpr char kPart[] = ".part-";
// A part's number: at most this many digits, so that it fits an int.
constexpr std::size_t kMostPartDigits = 9;
// "20240102T030405.123456789Z": the time, as the name holds it.
constexpr char kTimeShape[] = "ddddddddTdddddd.dddddddddZ";

}  // namespace

// Drops the ISO time's '-' and ':', so "2024-05-01T10:22:31.123456789Z" with process id 77 gives
// "run-20240501T102231.123456789Z-77.jsonl".
std::string journalName(const char* isoTime, unsigned long processId) {
  std::string name = kPrefix;
  for (const char* at = isoTime; *at; at++) {
    if (*at != '-' && *at != ':') name += *at;
  }
  char id[32];
  std::snprintf(id, sizeof id, "-%lu", processId);
  return name + id + kSuffix;
}

namespace {

bool isRunName(const char* name) {
  std::size_t length = std::strlen(name);
  std::size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  std::size_t shape = sizeof kTimeShape - 1;
  // The shortest run name is "run-", the 26 characters of the time, "-", one digit and ".jsonl":
  // 38 bytes.
  if (length < prefix + shape + 2 + suffix || std::strncmp(name, kPrefix, prefix) != 0 ||
      std::strcmp(name + length - suffix, kSuffix) != 0) {
    return false;
  }
  const char* at = name + prefix;
  for (std::size_t i = 0; i < shape; i++, at++) {
    bool digit = *at >= '0' && *at <= '9';
    // A 'd' in the shape takes any digit; each other character must match exactly.
    if (kTimeShape[i] == 'd' ? !digit : *at != kTimeShape[i]) return false;
  }
  if (*at++ != '-') return false;
  for (; at < name + length - suffix; at++) {
    if (*at < '0' || *at > '9') return false;
  }
  // At least one digit of the process id must follow the '-'.
  return at > name + prefix + shape + 1;
}

}  // namespace

std::string journalPartName(const std::string& runName, int part) {
  // A part below 1, or a base that is not a run's journal's name, gives the empty name; otherwise
  // ".jsonl" is cut and put back after ".part-" and the number.
  if (part < 1 || !isRunName(runName.c_str())) return "";
  std::string base = runName.substr(0, runName.size() - (sizeof kSuffix - 1));
  return base + kPart + std::to_string(part) + kSuffix;
}

bool isJournalPart(const char* name, std::string& runName, int& part) {
  std::size_t length = std::strlen(name), suffix = sizeof kSuffix - 1;
  std::size_t mark = sizeof kPart - 1;
  if (length < suffix || std::strcmp(name + length - suffix, kSuffix) != 0) return false;
  std::size_t digits = length - suffix, first = digits;
  while (first > 0 && name[first - 1] >= '0' && name[first - 1] <= '9') first--;
  std::size_t count = digits - first;
  // Refuses no digits, more than nine, a leading zero, or digits not preceded by ".part-", so
  // ".part-03.jsonl" is not a part.
  if (count == 0 || count > kMostPartDigits || name[first] == '0' || first < mark ||
      std::strncmp(name + first - mark, kPart, mark) != 0) {
    return false;
  }
  // What stands before ".part-", with ".jsonl" added back, must itself be a run's journal's name.
  std::string run = std::string(name, first - mark) + kSuffix;
  if (!isRunName(run.c_str())) return false;
  runName = run;
  // At most nine digits with no leading zero, so the number fits an int and is at least 1.
  part = std::stoi(std::string(name + first, count));
  return true;
}

bool isJournalName(const char* name) {
  std::string runName;
  int part;
  return isRunName(name) || isJournalPart(name, runName, part);
}

std::string runOfJournal(const std::string& name) {
  std::string runName;
  int part;
  // Any name that is not a part's, journal or not, comes back unchanged.
  return isJournalPart(name.c_str(), runName, part) ? runName : name;
}
