// JSON text, as the JSON Lines writer and the restore log write it: strings
// in UTF-8 (each stray byte shown as U+FFFD), bytes in base64.
#pragma once

#include <cstddef>

#include "base/growable.h"

bool appendJsonText(Growable<char>& out, const char* text);
// `text` as a JSON string, quotes included. `utf8`, when given, is set to
// whether `text` was UTF-8 throughout (no byte was shown as U+FFFD).
bool appendJsonString(Growable<char>& out, const char* text, std::size_t size,
                      bool* utf8 = nullptr);
// `bytes` in base64 (RFC 4648, with padding), quotes included.
bool appendBase64(Growable<char>& out, const char* bytes, std::size_t size);
// Decodes base64 with its padding; false for anything else.
bool decodeBase64(const char* text, std::size_t size, Growable<char>& out);
