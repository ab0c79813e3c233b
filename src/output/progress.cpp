#include "output/progress.h"

#include <cstdio>
#include <cstring>

#include "output/terminal_text.h"

namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// Until then a rate would mostly tell how the run started.
constexpr auto kRateAfter = std::chrono::seconds(3);

}  // namespace

Progress::Progress(StatusTerminal& terminal, const Counts& counts)
    : terminal_(terminal), counts_(counts), start_(Clock::now()), lastDrawn_(start_) {}

// Drawn as a directory is entered, at most so often.
void Progress::record(const Event& event) {
  if (event.kind != EventKind::entering) return;
  Clock::time_point now = Clock::now();
  if (now - start_ < kQuietStart || now - lastDrawn_ < kRedrawEvery) return;
  lastDrawn_ = now;
  draw(event.path, event.pathLength, now - start_);
}

// Also from a signal handler, which may have come in the middle of a draw
// or of another erase: everything it uses is its own.
void Progress::beforeWrite() {
  std::size_t shown = static_cast<std::size_t>(shownColumns_);
  if (shown == 0) return;
  char erase[kMostColumns + 2];
  erase[0] = '\r';
  std::memset(erase + 1, ' ', shown);
  erase[shown + 1] = '\r';
  terminal_.write(erase, shown + 2);
  shownColumns_ = 0;
}

// "1234 scanned, 56 removed: path", cut to the terminal's width, the path
// losing its beginning first; after a few seconds, with the directories
// scanned a second: "81234 scanned (20308/s), ...". Control characters and
// bytes that are not UTF-8 in names show as "?".
void Progress::draw(const char* path, std::size_t pathSize, Clock::duration elapsed) {
  char counts[160];
  long long scanned = counts_.of(EventKind::entering);
  int length = std::snprintf(counts, sizeof counts, "%lld scanned", scanned);
  if (elapsed >= kRateAfter) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    length += std::snprintf(counts + length, sizeof counts - length, " (%.0f/s)",
                            static_cast<double>(scanned) / seconds);
  }
  const struct {
    EventKind kind;
    const char* word;
  } kinds[] = {{EventKind::removed, "removed"},
               {EventKind::foundEmpty, "found"},
               {EventKind::wouldRemove, "to remove"}};
  for (const auto& kind : kinds) {
    long long count = counts_.of(kind.kind);
    if (count == 0) continue;
    length += std::snprintf(counts + length, sizeof counts - length, ", %lld %s", count,
                            kind.word);
  }
  length += std::snprintf(counts + length, sizeof counts - length, ": ");

  std::size_t room = static_cast<std::size_t>(terminal_.width()) - 1;
  if (room > kMostColumns) room = kMostColumns;
  char line[kMostColumns * 6];
  std::size_t used = 1;
  line[0] = '\r';
  std::size_t countColumns = static_cast<std::size_t>(length);
  if (countColumns + 4 > room) return;
  std::memcpy(line + used, counts, countColumns);
  used += countColumns;

  std::size_t pathColumns = shownColumns(path, pathSize);
  std::size_t pathRoom = room - countColumns;
  std::size_t skipped = 0;  // bytes of the path's beginning left out
  if (pathColumns > pathRoom) {
    std::memcpy(line + used, "...", 3);
    used += 3;
    for (std::size_t cut = pathColumns - (pathRoom - 3); cut > 0; cut--) {
      skipped += shownStep(path + skipped, pathSize - skipped);
    }
  }
  used += writeShown(line + used, path + skipped, pathSize - skipped);
  std::size_t shown = shownColumns(line + 1, used - 1);
  std::size_t before = static_cast<std::size_t>(shownColumns_);
  while (shown < before && used < sizeof line - 1) {  // cover a longer line
    line[used++] = ' ';
    shown++;
  }
  // Should an interrupt erase the line while it is being drawn, it covers
  // whichever of the two lines is wider.
  shownColumns_ = static_cast<std::sig_atomic_t>(shown);
  terminal_.write(line, used);
}
