#include "progress.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The bytes of the well-formed UTF-8 character at `text`, of `left` bytes;
// 0 when a byte there starts none.
std::size_t characterSize(const char* text, std::size_t left) {
  unsigned char lead = static_cast<unsigned char>(text[0]);
  std::size_t size = lead < 0x80                   ? 1
                     : lead >= 0xC2 && lead <= 0xDF ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                    : 0;
  if (size > left) return 0;
  for (std::size_t i = 1; i < size; i++) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  }
  return size;
}

// The bytes from `text` to the next character shown: a stray byte is one.
std::size_t step(const char* text, std::size_t left) {
  std::size_t size = characterSize(text, left);
  return size ? size : 1;
}

// Columns `text` takes, counting each character or stray byte as one.
std::size_t columns(const char* text, std::size_t size) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < size; at += step(text + at, size - at)) count++;
  return count;
}

// Appends `text` as shown: a control character or a byte that is not part
// of a UTF-8 character becomes "?", so that every column is one character
// the terminal shows. At most four bytes a column.
std::size_t appendShown(char* line, const char* text, std::size_t size) {
  std::size_t used = 0;
  for (std::size_t at = 0; at < size;) {
    std::size_t bytes = characterSize(text + at, size - at);
    unsigned char byte = static_cast<unsigned char>(text[at]);
    if (bytes == 0 || (bytes == 1 && (byte < 0x20 || byte == 0x7F))) {
      line[used++] = '?';
      at++;
      continue;
    }
    std::memcpy(line + used, text + at, bytes);
    used += bytes;
    at += bytes;
  }
  return used;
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
// losing its beginning first. Control characters and bytes that are not
// UTF-8 in names show as "?".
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
  std::size_t pathColumns = columns(path, pathSize);
  std::size_t pathRoom = room - countColumns;
  std::size_t skipped = 0;  // bytes of the path's beginning left out
  if (pathColumns > pathRoom) {
    std::memcpy(line + used, "...", 3);
    used += 3;
    for (std::size_t cut = pathColumns - (pathRoom - 3); cut > 0; cut--) {
      skipped += step(path + skipped, pathSize - skipped);
    }
  }
  used += appendShown(line + used, path + skipped, pathSize - skipped);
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
