/*
 * Turns each event into its line of text. The format comes from messages.h, chosen by the event's
 * kind and the switches, and its %s and %d are filled with Values. The pieces go to the journal as
 * one record. Paths are escaped only when the output journal is interactive, a choice fixed at
 * construction. A path ignored for version control goes to the errors journal and every other line
 * to the output journal.
 */
#include <cstring>

#include "base/messages.h"
#include "output/terminal_text.h"
#include "output/writers.h"

namespace {

// The most conversions a line's format holds.
constexpr std::size_t kMostValues = 4;

// `number` in decimal, at the end of `digits`.
OutputJournal::Piece decimal(int number, char (&digits)[12]) {
  // Negating as unsigned keeps every int in range: -42 gives 42, and INT_MIN gives 2147483648
  // without overflow.
  unsigned int magnitude = number < 0 ? 0u - static_cast<unsigned int>(number)
                                      : static_cast<unsigned int>(number);
  char* at = digits + sizeof digits;
  // Digits go in from the end backward, and the do-while writes "0" for zero; 12 bytes hold ten
  // digits and a sign.
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (number < 0) *--at = '-';
  return {at, static_cast<std::size_t>(digits + sizeof digits - at)};
}

}  // namespace

// The text must be NUL-terminated; its size is counted once, here.
TextWriter::Value::Value(const char* text) : text(text), size(std::strlen(text)) {}

TextWriter::TextWriter(OutputJournal& out, const OutputSwitches& switches,
                       OutputJournal* errors, const char* sweepsKept)
    : out_(out), errors_(errors ? *errors : out), sweepsKept_(sweepsKept), switches_(switches),
      escaped_(out.interactive()) {}

// To a pipe or a file the bytes stay as they are: scripts read them.
TextWriter::Value TextWriter::shownPath(const Event& event) {
  if (!escaped_) return Value(event.path, event.pathLength);
  // The buffer is reused, so the returned Value holds only until the next call; each line holds
  // one path.
  shown_.truncate(0);
  if (!appendShown(event.path, event.pathLength, shown_)) return Value("?", 1);
  return Value(shown_.data(), shown_.size());
}

// One line: the format's text with each %s and %d filled in turn, handed to
// the output in pieces. The lines are many (one or two for every directory
// with -v or -d), and printf's formatting cost several times what the rest
// of a line did.
void TextWriter::put(OutputJournal& to, const char* format,
                     std::initializer_list<Value> values) {
  // Each value gets a literal before it and its own piece, and the text after the last value adds
  // one more: 2 * 4 + 1 at most.
  OutputJournal::Piece pieces[2 * kMostValues + 1];
  char digits[kMostValues][12];
  std::size_t count = 0;
  std::size_t filled = 0;
  const char* literal = format;
  const char* at = format;
  // Each % is taken as a two-character %s or %d. For "Removed %s\n" and one value, the pieces are
  // "Removed ", the path and "\n". Text after the last filled value goes out as it stands.
  while ((at = std::strchr(at, '%')) && filled < values.size() && filled < kMostValues) {
    const Value& value = values.begin()[filled];
    pieces[count++] = {literal, static_cast<std::size_t>(at - literal)};
    // Each number gets its own digit buffer, since the pieces point into it until record copies
    // them.
    pieces[count++] = value.isNumber ? decimal(value.number, digits[filled])
                                     : OutputJournal::Piece{value.text, value.size};
    filled++;
    at += 2;
    literal = at;
  }
  pieces[count++] = {literal, std::strlen(literal)};
  // One call keeps the line one record, so the journal writes it out whole.
  to.record(pieces, count);
}

void TextWriter::record(const Event& event) {
  switch (event.kind) {
    case EventKind::entering:
      if (switches_.diagTrace) {
        put(text::kScanningLevel,
            {event.level, static_cast<int>(event.pathLength), shownPath(event)});
      } else if (switches_.viewScan) {
        put(text::kScanning, {shownPath(event)});
      }
      break;
    case EventKind::leaving:
      if (switches_.diagTrace) put(text::kReturnFrom, {event.level});
      break;
    case EventKind::removed: put(text::kRemoved, {shownPath(event)}); break;
    case EventKind::foundEmpty: put(text::kFoundEmpty, {shownPath(event)}); break;
    case EventKind::wouldRemove: put(text::kWouldRemove, {shownPath(event)}); break;
    case EventKind::cantRemove: put(text::kCantRemove, {event.error, shownPath(event)}); break;
    case EventKind::cantScan: put(text::kCantScan, {event.error, shownPath(event)}); break;
    case EventKind::moved: put(text::kMoved, {shownPath(event)}); break;
    case EventKind::outOfMemory: put(text::kNoMemory, {}); break;
    case EventKind::ignored:
      if (event.why == Ignored::emptyPath) {
        put(text::kIgnoredEmpty, {});
      } else if (event.why == Ignored::versionControl) {
        put(errors_, text::kIgnoredVersionControl, {shownPath(event), sweepsKept_});
      } else {
        put(text::kIgnoredRoot, {shownPath(event)});
      }
      break;
    case EventKind::removedJunk: put(text::kRemovedJunk, {shownPath(event)}); break;
    case EventKind::wouldRemoveJunk: put(text::kWouldRemoveJunk, {shownPath(event)}); break;
    case EventKind::excluded:
    case EventKind::tooYoung:
    case EventKind::gone:
      break;
    case EventKind::cantRecord: put(text::kCantRecord, {event.error, shownPath(event)}); break;
    case EventKind::restored: put(text::kRestored, {shownPath(event)}); break;
    case EventKind::restoredWithout:
      // Without a name, the space and the name are empty, so the format still takes four values.
      put(text::kRestoredWithout, {shownPath(event), event.field, event.name ? " " : "",
                                   event.name ? event.name : ""});
      break;
    case EventKind::wouldRestore: put(text::kWouldRestore, {shownPath(event)}); break;
    case EventKind::cantRestore: put(text::kCantRestore, {event.error, shownPath(event)}); break;
    case EventKind::restoredJunk: put(text::kRestoredJunk, {shownPath(event)}); break;
    case EventKind::wouldRestoreJunk: put(text::kWouldRestoreJunk, {shownPath(event)}); break;
    case EventKind::summary:
      if (switches_.diagTrace) {
        // The counts come from the pointer the tally set on the summary.
        const Counts& counts = *event.counts;
        put(text::kSummary, {counts.maxLevel, counts.maxPathLength, counts.errors});
        put(text::kSummaryLimits, {260, 256, 256});
      }
      break;
  }
}
