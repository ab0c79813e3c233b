/*
 * Writes text into a growable char buffer in JSON forms: raw text, a quoted string with escapes,
 * and quoted base64; decodeBase64 turns padded base64 back into bytes. Each returns false as soon
 * as a push or append fails, and the output may then hold a partial result.
 */
#include "json_text.h"

#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

bool appendJsonText(Growable<char>& out, const char* text) {
  return out.append(text, std::strlen(text));
}

// `text` as a JSON string, quotes included.
bool appendJsonString(Growable<char>& out, const char* text, std::size_t size) {
  bool ok = out.push('"');
  for (std::size_t at = 0; ok && at < size;) {
    std::size_t bytes = utf8CharacterSize(text + at, size - at);
    // When utf8CharacterSize gives 0, the byte becomes U+FFFD and only that one byte is skipped,
    // so the next byte is tried as a fresh start.
    if (bytes == 0) {
      ok = out.append(kReplacement, 3);
      at++;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (bytes > 1 || (c >= 0x20 && c != '"' && c != '\\')) {
      ok = out.append(text + at, bytes);
    } else if (c == '"' || c == '\\') {
      char escaped[2] = {'\\', static_cast<char>(c)};
      ok = out.append(escaped, 2);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      ok = out.append(escaped, 6);
    }
    at += bytes;
  }
  return ok && out.push('"');
}

bool appendBase64(Growable<char>& out, const char* bytes, std::size_t size) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  bool ok = out.push('"');
  // Each 3 bytes become 4 digits, and a short last group is padded with '='. For example, the one
  // byte 0x4D gives the group 0x4D0000, whose digits 19 and 16 give "TQ==".
  for (std::size_t at = 0; ok && at < size; at += 3) {
    unsigned long group = static_cast<unsigned long>(in[at]) << 16;
    if (at + 1 < size) group |= static_cast<unsigned long>(in[at + 1]) << 8;
    if (at + 2 < size) group |= in[at + 2];
    char four[4] = {kDigits[(group >> 18) & 63], kDigits[(group >> 12) & 63],
                    at + 1 < size ? kDigits[(group >> 6) & 63] : '=',
                    at + 2 < size ? kDigits[group & 63] : '='};
    ok = out.append(four, 4);
  }
  return ok && out.push('"');
}

namespace {

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool decodeBase64(const char* text, std::size_t size, Growable<char>& out) {
  if (size % 4 != 0) return false;
  for (std::size_t at = 0; at < size; at += 4) {
    bool last = at + 4 == size;
    int padding = last ? (text[at + 3] == '=') + (text[at + 2] == '=') : 0;
    // One '=' is allowed only in the fourth place, so a group like "TQ=x" is rejected. An '=' in
    // any group but the last fails through base64Digit.
    if (padding == 1 && text[at + 2] == '=') return false;
    unsigned long group = 0;
    for (int i = 0; i < 4; i++) {
      // Padded places count as zero. Only 3 - padding bytes are kept, so "TQ==" yields the single
      // byte 0x4D.
      int digit = i >= 4 - padding ? 0 : base64Digit(text[at + i]);
      if (digit < 0) return false;
      group = group << 6 | static_cast<unsigned long>(digit);
    }
    char three[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8),
                     static_cast<char>(group)};
    if (!out.append(three, static_cast<std::size_t>(3 - padding))) return false;
  }
  return true;
}
