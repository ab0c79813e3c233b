// UTF-8 as RFC 3629 has it: the readers that must not pass on bytes as they
// are (the JSON writer, and what a terminal is shown) go by it.
#pragma once

#include <cstddef>

// The bytes of the well-formed UTF-8 character at `text`, of `left` bytes;
// 0 when a byte there starts none (a stray continuation, an overlong form,
// a surrogate, a code point past U+10FFFF, a character cut short).
inline std::size_t utf8CharacterSize(const char* text, std::size_t left) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  unsigned char lead = bytes[0];
  std::size_t size;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (size > left || bytes[1] < low || bytes[1] > high) return 0;
  for (std::size_t i = 2; i < size; i++) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
  }
  return size;
}

inline bool isUtf8(const char* text, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    std::size_t step = utf8CharacterSize(text + at, size - at);
    if (step == 0) return false;
    at += step;
  }
  return true;
}
