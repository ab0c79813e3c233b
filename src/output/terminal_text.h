// What a terminal is shown of a path: every control character, and every
// byte that starts no UTF-8 character, as "?". A name can then move no
// cursor and start no escape sequence, and each column shown is one
// character, of at most four bytes.
#pragma once

#include <cstddef>

#include "base/growable.h"

// The bytes from `text` to the next character shown: a stray byte is one.
std::size_t shownStep(const char* text, std::size_t left);
// The columns `text` takes as shown, counting each character as one.
std::size_t shownColumns(const char* text, std::size_t size);
// Writes `text` as shown into `line`, which has room for 4 bytes a column;
// returns the bytes written.
std::size_t writeShown(char* line, const char* text, std::size_t size);
// Appends `text` as shown to `out`, NUL-terminated. False without memory.
bool appendShown(const char* text, std::size_t size, Growable<char>& out);
