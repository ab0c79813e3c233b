/*
 * Turns each reported event into one line of text on the output journal. The one exception is the
 * version-control ignore, which goes to the error journal; that journal is the output journal
 * itself when none is given. Paths are escaped through appendShown only when the output is
 * interactive, and otherwise go out byte for byte. Scan traces and the summary depend on the run
 * state's diagTrace and viewScan flags, read anew at each event. Excluded and too-young events
 * print nothing.
 */
#include <cstring>

#include "messages.h"
#include "terminal_text.h"
#include "writers.h"

// Whether paths are escaped is fixed here, once, from out.interactive(); later changes to the
// journal don't affect it.
TextWriter::TextWriter(OutputJournal& out, const RunState& state, OutputJournal* errors,
                       const char* sweepsKept)
    : out_(out), errors_(errors ? *errors : out), sweepsKept_(sweepsKept), state_(state),
      escaped_(out.interactive()) {}

// To a pipe or a file the bytes stay as they are: scripts read them.
const char* TextWriter::shown(const Event& event) {
  if (!escaped_) return event.path;
  // The shown_ buffer is reused on every call, so a pointer returned earlier is only good until
  // the next shown() call.
  shown_.truncate(0);
  // If appendShown fails, "?" is printed in place of the path rather than a partly escaped one.
  return appendShown(event.path, event.pathLength, shown_) ? shown_.data() : "?";
}

void TextWriter::record(const Event& event) {
  switch (event.kind) {
    case EventKind::entering:
      // diagTrace wins over viewScan: with both set, only the line tagged with the level is
      // written.
      if (state_.diagTrace) {
        out_.line(text::kScanningLevel, event.level, static_cast<int>(event.pathLength),
                  shown(event));
      } else if (state_.viewScan) {
        out_.line(text::kScanning, shown(event));
      }
      break;
    case EventKind::leaving:
      if (state_.diagTrace) out_.line(text::kReturnFrom, event.level);
      break;
    case EventKind::removed: out_.line(text::kRemoved, shown(event)); break;
    case EventKind::foundEmpty: out_.line(text::kFoundEmpty, shown(event)); break;
    case EventKind::wouldRemove: out_.line(text::kWouldRemove, shown(event)); break;
    case EventKind::cantRemove:
      out_.line(text::kCantRemove, event.error, shown(event));
      break;
    case EventKind::cantScan: out_.line(text::kCantScan, event.error, shown(event)); break;
    case EventKind::moved: out_.line(text::kMoved, shown(event)); break;
    case EventKind::outOfMemory: out_.line(text::kNoMemory); break;
    case EventKind::ignored:
      if (event.why == Ignored::emptyPath) {
        out_.line(text::kIgnoredEmpty);
      } else if (event.why == Ignored::versionControl) {
        errors_.line(text::kIgnoredVersionControl, shown(event), sweepsKept_);
      } else {
        out_.line(text::kIgnoredRoot, shown(event));
      }
      break;
    case EventKind::removedJunk: out_.line(text::kRemovedJunk, shown(event)); break;
    case EventKind::wouldRemoveJunk:
      out_.line(text::kWouldRemoveJunk, shown(event));
      break;
    case EventKind::excluded:
    case EventKind::tooYoung:
      break;
    case EventKind::cantRecord:
      out_.line(text::kCantRecord, event.error, shown(event));
      break;
    case EventKind::restored: out_.line(text::kRestored, shown(event)); break;
    case EventKind::restoredWithout: {
      const char* path = shown(event);
      // With no name, both the space and the name are empty strings, so the line ends right after
      // the field.
      out_.line(text::kRestoredWithout, path, event.field, event.name ? " " : "",
                event.name ? event.name : "");
      break;
    }
    case EventKind::wouldRestore: out_.line(text::kWouldRestore, shown(event)); break;
    case EventKind::cantRestore:
      out_.line(text::kCantRestore, event.error, shown(event));
      break;
    case EventKind::restoredJunk: out_.line(text::kRestoredJunk, shown(event)); break;
    case EventKind::wouldRestoreJunk:
      out_.line(text::kWouldRestoreJunk, shown(event));
      break;
    case EventKind::summary:
      // Without diagTrace the summary event writes nothing at all.
      if (state_.diagTrace) {
        out_.line(text::kSummary, state_.maxLevel, state_.maxPathLength,
                  state_.errorCount);
        out_.line(text::kSummaryLimits, 260, 256, 256);
      }
      break;
  }
}
