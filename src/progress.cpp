#include "progress.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Columns a UTF-8 text takes, counting each character as one.
std::size_t columns(const char* text, std::size_t size) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; i++) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) count++;
  }
  return count;
}

}  // namespace

Progress::Progress(StatusTerminal& terminal)
    : terminal_(terminal), start_(Clock::now()), lastDrawn_(start_) {
  erase_[0] = '\r';
  std::memset(erase_ + 1, ' ', kMostColumns);
  erase_[kMostColumns + 1] = '\r';
}

void Progress::scanned(const char* path) {
  scanned_++;
  Clock::time_point now = Clock::now();
  if (now - start_ < kQuietStart || now - lastDrawn_ < kRedrawEvery) return;
  lastDrawn_ = now;
  draw(path);
}

void Progress::lineAdded(const char* line) {
  if (startsWith(line, "Removed ")) {
    removed_++;
  } else if (startsWith(line, "Found empty ")) {
    found_++;
  } else if (startsWith(line, "Would remove ")) {
    previewed_++;
  }
}

void Progress::beforeWrite() {
  std::size_t shown = static_cast<std::size_t>(shownColumns_);
  if (shown == 0) return;
  erase_[shown + 1] = '\r';
  terminal_.write(erase_, shown + 2);
  erase_[shown + 1] = ' ';
  shownColumns_ = 0;
}

// "1234 scanned, 56 removed: path", cut to the terminal's width, the path
// losing its beginning first. Control characters in names show as "?".
void Progress::draw(const char* path) {
  char counts[128];
  int length = std::snprintf(counts, sizeof counts, "%lu scanned", scanned_);
  const struct {
    unsigned long count;
    const char* word;
  } kinds[] = {{removed_, "removed"}, {found_, "found"}, {previewed_, "to remove"}};
  for (const auto& kind : kinds) {
    if (kind.count == 0) continue;
    length += std::snprintf(counts + length, sizeof counts - length, ", %lu %s",
                            kind.count, kind.word);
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

  std::size_t pathSize = std::strlen(path);
  const char* shownPath = path;
  std::size_t pathRoom = room - countColumns;
  if (columns(path, pathSize) > pathRoom) {
    std::memcpy(line + used, "...", 3);
    used += 3;
    pathRoom -= 3;
    shownPath = path + pathSize;
    for (std::size_t taken = 0; taken < pathRoom && shownPath > path; taken++) {
      do {
        shownPath--;
      } while (shownPath > path && (static_cast<unsigned char>(*shownPath) & 0xC0) == 0x80);
    }
  }
  for (const char* c = shownPath; *c; c++) {
    unsigned char byte = static_cast<unsigned char>(*c);
    line[used++] = byte < 0x20 || byte == 0x7F ? '?' : *c;
  }
  std::size_t shown = columns(line + 1, used - 1);
  std::size_t before = static_cast<std::size_t>(shownColumns_);
  while (shown < before && used < sizeof line - 1) {  // cover a longer line
    line[used++] = ' ';
    shown++;
  }
  shownColumns_ = 0;
  terminal_.write(line, used);
  shownColumns_ = static_cast<std::sig_atomic_t>(shown);
}
