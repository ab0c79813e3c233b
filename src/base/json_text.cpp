/*
 * Writes JSON text into a Growable<char>: raw text as it is, strings quoted and escaped with stray
 * bytes replaced by U+FFFD, and bytes as padded base64, which decodeBase64 reads back. Each
 * function returns false once an append fails for want of memory, leaving whatever it had appended
 * so far in `out`.
 */
#include "base/json_text.h"

#include <cstring>

#include "base/utf8.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

// The bytes a JSON string holds as they are: printable ASCII but for the
// quote and the backslash.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; c++) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

}  // namespace

bool appendJsonText(Growable<char>& out, const char* text) {
  return out.append(text, std::strlen(text));
}

// `text` as a JSON string, quotes included. Runs of characters that need no
// escaping go in whole.
bool appendJsonString(Growable<char>& out, const char* text, std::size_t size,
                      bool* utf8) {
  if (utf8) *utf8 = true;
  bool ok = out.push('"');
  std::size_t run = 0;  // where the characters copied as they are begin
  for (std::size_t at = 0; ok && at < size;) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (kPlain.plain[c]) {
      at++;
      continue;
    }
    // A byte of 0x80 or above that utf8CharacterSize sizes as 0 is replaced; a non-plain ASCII
    // byte gives 1 and is escaped below.
    std::size_t bytes = c < 0x80 ? 1 : utf8CharacterSize(text + at, size - at);
    if (bytes > 1) {
      at += bytes;
      continue;
    }
    // Flushes the pending run before the escape; the run starts again after this byte.
    ok = out.append(text + run, at - run);
    if (bytes == 0) {
      ok = ok && out.append(kReplacement, 3);
      if (utf8) *utf8 = false;
    } else if (c == '"' || c == '\\') {
      char escaped[2] = {'\\', static_cast<char>(c)};
      ok = ok && out.append(escaped, 2);
    } else {
      char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      ok = ok && out.append(escaped, 6);
    }
    at++;
    run = at;
  }
  return ok && out.append(text + run, size - run) && out.push('"');
}

bool appendBase64(Growable<char>& out, const char* bytes, std::size_t size) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  bool ok = out.push('"');
  for (std::size_t at = 0; ok && at < size; at += 3) {
    // Three bytes pack into 24 bits, which are read as four 6-bit digits; a missing byte counts as
    // zero and its digit becomes '=', so two bytes left give three digits and one '='.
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
    // Only the last group may be padded; a '=' in any other group gets -1 from base64Digit and
    // fails.
    int padding = last ? (text[at + 3] == '=') + (text[at + 2] == '=') : 0;
    // A '=' in the third place followed by a digit counts 1 but is refused.
    if (padding == 1 && text[at + 2] == '=') return false;
    unsigned long group = 0;
    for (int i = 0; i < 4; i++) {
      int digit = i >= 4 - padding ? 0 : base64Digit(text[at + i]);
      if (digit < 0) return false;
      group = group << 6 | static_cast<unsigned long>(digit);
    }
    char three[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8),
                     static_cast<char>(group)};
    // Writes 3, 2 or 1 bytes for padding 0, 1 or 2.
    if (!out.append(three, static_cast<std::size_t>(3 - padding))) return false;
  }
  return true;
}
