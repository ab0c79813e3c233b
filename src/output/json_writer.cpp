// One JSON object a line (JSON Lines), UTF-8 throughout. A path that is not
// valid UTF-8 shows each stray byte as U+FFFD in "path", and its exact bytes
// in "path_base64".

#include <cstring>
#include <initializer_list>

#include "base/json_text.h"
#include "base/path_rules.h"
#include "output/writers.h"

namespace {

// By EventKind.
constexpr const char* kEventNames[kEventKinds] = {
    "scanning",      "return",         "removed",           "found_empty",
    "would_remove",  "cant_remove",    "cant_scan",         "moved",
    "out_of_memory", "ignored",        "summary",           "removed_junk",
    "would_remove_junk", "excluded",   "too_young",         "cant_record",
    "restored",      "restored_without", "would_restore",  "cant_restore",
    "restored_junk", "would_restore_junk", "gone"};

// Text whose length the compiler knows.
template <std::size_t N>
bool appendLiteral(Growable<char>& out, const char (&text)[N]) {
  // N counts the array's terminating NUL, so ",\"" has N = 3 and appends two bytes.
  return out.append(text, N - 1);
}

}  // namespace

JsonWriter::JsonWriter(OutputJournal& out, const OutputSwitches& switches)
    : out_(out), switches_(switches) {}

// Clearing first drops whatever a previous unfinished line left in the reused buffer.
void JsonWriter::begin(const char* name) {
  line_.truncate(0);
  appendLiteral(line_, "{\"event\":\"");
  appendJsonText(line_, name);
  line_.push('"');
}

void JsonWriter::field(const char* name, long long value) {
  // Digits are written backwards from the buffer's end; 24 bytes hold the 20 digits of the largest
  // 64-bit magnitude and a sign.
  char digits[24];
  char* at = digits + sizeof digits;
  // Negating in unsigned arithmetic keeps LLONG_MIN exact: its magnitude 9223372036854775808 fits
  // in unsigned long long but not in long long.
  unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  // The do-while writes a single "0" for zero; -305 is written as 5, 0, 3, then '-', giving
  // "-305".
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (value < 0) *--at = '-';
  appendLiteral(line_, ",\"");
  appendJsonText(line_, name);
  appendLiteral(line_, "\":");
  // The length is the distance from `at` to the buffer's end.
  line_.append(at, static_cast<std::size_t>(digits + sizeof digits - at));
}

// "path", and "path_base64" where the bytes are not UTF-8.
void JsonWriter::path(const Event& event) {
  utf8_.truncate(0);
  if (!appendUtf8(event.path, event.pathLength, utf8_)) return;
  appendLiteral(line_, ",\"path\":");
  bool utf8;
  // appendJsonString sets `utf8` to whether the bytes were valid UTF-8; the base64 copy follows
  // only when they were not.
  appendJsonString(line_, utf8_.data(), utf8_.size(), &utf8);
  if (!utf8) {
    appendLiteral(line_, ",\"path_base64\":");
    appendBase64(line_, utf8_.data(), utf8_.size());
  }
}

void JsonWriter::count(const Counts& counts, EventKind kind) {
  // The key comes from the same table as the event names, so a count is keyed by the name its
  // events carry.
  field(kEventNames[static_cast<std::size_t>(kind)], counts.of(kind));
}

// The counts of the kinds this run could have, in a fixed order, then the
// errors and the maxima.
void JsonWriter::summary(const Counts& counts) {
  // These kinds are written on every summary so readers always find the same keys; recording and
  // restoring runs add their own.
  for (auto counted : {EventKind::removed, EventKind::foundEmpty, EventKind::wouldRemove,
                       EventKind::cantRemove, EventKind::cantScan, EventKind::moved,
                       EventKind::outOfMemory, EventKind::ignored, EventKind::removedJunk,
                       EventKind::wouldRemoveJunk, EventKind::excluded, EventKind::tooYoung,
                       EventKind::gone}) {
    count(counts, counted);
  }
  if (switches_.recording) count(counts, EventKind::cantRecord);
  if (switches_.restoring) {
    for (auto counted : {EventKind::restored, EventKind::restoredWithout,
                         EventKind::wouldRestore, EventKind::cantRestore,
                         EventKind::restoredJunk, EventKind::wouldRestoreJunk}) {
      count(counts, counted);
    }
  }
  field("errors", counts.errors);
  field("max_level", counts.maxLevel);
  field("max_path", counts.maxPathLength);
}

void JsonWriter::end() {
  if (line_.push('}') && line_.push('\n')) {
    out_.record(line_.data(), line_.size());
  }
}

void JsonWriter::record(const Event& event) {
  const char* name = kEventNames[static_cast<std::size_t>(event.kind)];
  switch (event.kind) {
    case EventKind::entering:
      if (!switches_.viewScan && !switches_.diagTrace) return;
      begin(name);
      path(event);
      if (switches_.diagTrace) field("level", event.level);
      break;
    case EventKind::leaving:
      if (!switches_.diagTrace) return;
      begin(name);
      field("level", event.level);
      break;
    case EventKind::cantRemove:
    case EventKind::cantScan:
    // The four failure kinds share one shape: event name, path and error number.
    case EventKind::cantRecord:
    case EventKind::cantRestore:
      begin(name);
      path(event);
      field("error", event.error);
      break;
    case EventKind::restoredWithout:
      begin(name);
      path(event);
      appendJsonText(line_, ",\"field\":");
      appendJsonString(line_, event.field, std::strlen(event.field));
      // The entry name is written only when the event carries one.
      if (event.name) {
        appendJsonText(line_, ",\"name\":");
        appendJsonString(line_, event.name, std::strlen(event.name));
      }
      field("error", event.error);
      break;
    case EventKind::ignored:
      begin(name);
      path(event);
      // Any `why` other than emptyPath or versionControl is written as root_directory.
      appendJsonText(line_, event.why == Ignored::emptyPath        ? ",\"why\":\"empty_path\""
                            : event.why == Ignored::versionControl ? ",\"why\":\"version_control\""
                                                                   : ",\"why\":\"root_directory\"");
      break;
    case EventKind::summary:
      begin(name);
      // A summary event must carry non-null counts, dereferenced here.
      summary(*event.counts);
      break;
    default:
      begin(name);
      path(event);
      break;
  }
  // Every event reaching this point ends as exactly one line; only filtered entering and leaving
  // return earlier.
  end();
}
