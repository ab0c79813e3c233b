#include "output/terminal_text.h"

#include <cstring>

#include "base/utf8.h"

std::size_t shownStep(const char* text, std::size_t left) {
  std::size_t size = utf8CharacterSize(text, left);
  return size ? size : 1;
}

std::size_t shownColumns(const char* text, std::size_t size) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < size; at += shownStep(text + at, size - at)) count++;
  return count;
}

namespace {

// A C0 or C1 control character, or DEL: a terminal may act on it.
bool isControl(const char* text, std::size_t bytes) {
  auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  return (bytes == 1 && (byte(0) < 0x20 || byte(0) == 0x7F)) ||
         (bytes == 2 && byte(0) == 0xC2 && byte(1) < 0xA0);
}

}  // namespace

std::size_t writeShown(char* line, const char* text, std::size_t size) {
  std::size_t used = 0;
  for (std::size_t at = 0; at < size;) {
    std::size_t bytes = utf8CharacterSize(text + at, size - at);
    if (bytes == 0 || isControl(text + at, bytes)) {
      line[used++] = '?';
      at += bytes ? bytes : 1;
      continue;
    }
    std::memcpy(line + used, text + at, bytes);
    used += bytes;
    at += bytes;
  }
  return used;
}

bool appendShown(const char* text, std::size_t size, Growable<char>& out) {
  std::size_t start = out.size();
  // No more bytes than the text: each "?" stands for at least one byte.
  char* line = out.extend(size);
  if (!line) return false;
  out.truncate(start + writeShown(line, text, size));
  return true;
}
