/*
 * Writes the restore log's records as one JSON object per line and reads such a line back. Each
 * writer appends to a Growable buffer through a chain of && steps, so a failed allocation stops
 * the line and returns false; a path or name that is not UTF-8 goes under a "_base64" key instead.
 * parseRecord resets a LogRecord, reads the keys in any order, gives known ones to readField and
 * readMetadataField, passes over the rest with skipValue, and then checks that the kind has what
 * it needs. kKindNames is indexed by RecordKind's value both when writing and in readKind, so its
 * order fixes each kind's name in the log.
 */
#include "journal/log_format.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/json_text.h"
#include "base/utf8.h"

namespace {

constexpr const char* kKindNames[] = {"header", "directory", "junk", "times",  "end",
                                      "undone", "tree",      "kept", "undoing"};
constexpr int kKinds = sizeof kKindNames / sizeof kKindNames[0];

// Begins with a comma: every key is written after the "record" field, so an object never opens
// with one; appendXattrs strips it for an item's first key.
bool appendKey(Growable<char>& line, const char* name) {
  return line.push(',') && line.push('"') && appendJsonText(line, name) &&
         appendJsonText(line, "\":");
}

// to_chars, not snprintf: a record has seven numbers, and formatting them
// was the most of the time a record took outside the system calls.
bool appendNumber(Growable<char>& line, const char* name, long long value) {
  char text[32];
  // A long long takes at most 20 characters (a sign and 19 digits), so 32 bytes always hold it.
  char* end = std::to_chars(text, text + sizeof text, value).ptr;
  return appendKey(line, name) && line.append(text, static_cast<std::size_t>(end - text));
}

// Text as a JSON string under `name` when it is UTF-8, else its bytes in
// base64 under `name`_base64.
bool appendText(Growable<char>& line, const char* name, const char* text,
                std::size_t size) {
  if (isUtf8(text, size)) {
    return appendKey(line, name) && appendJsonString(line, text, size);
  }
  char key[32];
  // The keys passed are short literals, so "path_base64" and the like fit.
  std::snprintf(key, sizeof key, "%s_base64", name);
  return appendKey(line, key) && appendBase64(line, text, size);
}

bool appendXattrs(Growable<char>& line, const Growable<char>& xattrs) {
  bool ok = appendKey(line, "xattrs") && line.push('[');
  bool first = true;
  // `first` tells whether a comma must come before the item.
  for (XattrCursor at(xattrs); ok && at.next(); first = false) {
    Growable<char> item;
    // The name goes to a scratch buffer so that its leading comma can be dropped: "name" is the
    // object's first key.
    ok = (first || line.push(',')) && line.push('{') &&
         appendText(item, "name", at.name, std::strlen(at.name)) &&
         line.append(item.data() + 1, item.size() - 1) &&  // without its comma
         appendKey(line, "value") && appendBase64(line, at.value, at.size) &&
         line.push('}');
  }
  return ok && line.push(']');
}

}  // namespace

// Zero flags, a zero project id and no extended attributes are left out:
// a version 2 reader takes them so (log_reader.cpp).
bool appendRecord(Growable<char>& line, RecordKind kind, const char* path,
                  std::size_t pathLength, const Metadata& m, bool below) {
  // The key is "below" or "path" by `below`, and readField sets `below` back from which one it
  // finds.
  bool ok = appendJsonText(line, "{\"record\":\"") &&
            appendJsonText(line, kKindNames[static_cast<int>(kind)]) && line.push('"') &&
            appendText(line, below ? "below" : "path", path, pathLength);
  // A times record keeps only the time bits, whatever else `m` holds.
  unsigned has = kind == RecordKind::times
                     ? m.has & (Metadata::kTimes | Metadata::kMoreTimes | Metadata::kStatusChange)
                     : m.has;
  if (ok && (has & Metadata::kMode)) {
    char octal[4];
    // Four octal digits from bits 11..9 down to 2..0: 0755 gives "0755", 02775 gives "2775";
    // higher bits are not written.
    for (int i = 0; i < 4; i++) octal[i] = static_cast<char>('0' + (m.mode >> (9 - 3 * i) & 7));
    ok = appendKey(line, "mode") && appendJsonString(line, octal, sizeof octal);
  }
  if (ok && (has & Metadata::kOwner)) {
    ok = appendNumber(line, "uid", m.owner) && appendNumber(line, "gid", m.group);
  }
  if (ok && (has & Metadata::kTimes)) {
    ok = appendNumber(line, "atime", m.accessed) && appendNumber(line, "mtime", m.modified);
  }
  if (ok && (has & Metadata::kMoreTimes)) ok = appendNumber(line, "btime", m.created);
  if (ok && (has & Metadata::kStatusChange)) ok = appendNumber(line, "ctime", m.changed);
  if (ok && (has & Metadata::kAttributes)) ok = appendNumber(line, "attributes", m.attributes);
  if (ok && (has & Metadata::kFlags) && m.flags) ok = appendNumber(line, "flags", m.flags);
  if (ok && (has & Metadata::kProject) && m.project) {
    ok = appendNumber(line, "project", m.project);
  }
  if (ok && (has & Metadata::kSecurity)) {
    ok = appendKey(line, "security") &&
         appendBase64(line, m.security.data(), m.security.size());
  }
  // Extended attributes are left out of a times record, since `has` does not filter them.
  if (ok && kind != RecordKind::times && m.xattrs.size()) ok = appendXattrs(line, m.xattrs);
  if (ok && (has & Metadata::kContent)) {
    ok = appendKey(line, "content") && appendBase64(line, m.content.data(), m.content.size());
  }
  // The newline closes the record: one record to a line.
  return ok && line.push('}') && line.push('\n');
}

bool appendTree(Growable<char>& line, const char* path, std::size_t pathLength) {
  return appendJsonText(line, "{\"record\":\"tree\"") &&
         appendText(line, "path", path, pathLength) && appendJsonText(line, "}\n");
}

bool appendHeader(Growable<char>& line, const char* time, const char* host, int argc,
                  char** argv, const char* run, int part) {
  // The reader refuses a header whose version is not above zero.
  bool ok = appendJsonText(line, "{\"record\":\"header\"") &&
            appendNumber(line, "version", kLogVersion) && appendKey(line, "time") &&
            appendJsonString(line, time, std::strlen(time)) && appendKey(line, "host") &&
            appendJsonString(line, host, std::strlen(host)) && appendKey(line, "command") &&
            line.push('[');
  for (int i = 0; ok && i < argc; i++) {
    ok = (i == 0 || line.push(',')) && appendJsonString(line, argv[i], std::strlen(argv[i]));
  }
  ok = ok && line.push(']');
  // The run's name and the part's number are written together, only when `run` is given.
  if (ok && run) {
    ok = appendKey(line, "run") && appendJsonString(line, run, std::strlen(run)) &&
         appendNumber(line, "part", part);
  }
  return ok && appendJsonText(line, "}\n");
}

bool appendEnd(Growable<char>& line, const char* time, std::int64_t removed,
               std::int64_t removedJunk) {
  return appendJsonText(line, "{\"record\":\"end\"") && appendKey(line, "time") &&
         appendJsonString(line, time, std::strlen(time)) &&
         appendNumber(line, "removed", removed) &&
         appendNumber(line, "removed_junk", removedJunk) && appendJsonText(line, "}\n");
}

bool appendUndoMark(Growable<char>& line, RecordKind kind, const char* time) {
  return appendJsonText(line, "{\"record\":\"") &&
         appendJsonText(line, kKindNames[static_cast<int>(kind)]) && line.push('"') &&
         appendKey(line, "time") &&
         appendJsonString(line, time, std::strlen(time)) && appendJsonText(line, "}\n");
}

// The reader takes any bytes: every step checks what is left, nesting is
// bounded, and nothing grows beyond the line it reads.
namespace {

// How deep skipValue follows nested objects and arrays before refusing the line; it bounds the
// recursion.
constexpr int kMostNesting = 16;

struct Cursor {
  const char* at;
  const char* end;

  // '\n' is not among these, so a line given to parseRecord with its newline still on it is
  // refused.
  void skipSpace() {
    while (at < end && (*at == ' ' || *at == '\t' || *at == '\r')) at++;
  }
  // Passes over the spaces and then `c`, when it is next.
  bool consume(char c) {
    skipSpace();
    if (at >= end || *at != c) return false;
    at++;
    return true;
  }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHex4(Cursor& c, unsigned& value) {
  // Four characters must be left before any is read.
  if (c.end - c.at < 4) return false;
  value = 0;
  for (int i = 0; i < 4; i++) {
    int digit = hexDigit(c.at[i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  c.at += 4;
  return true;
}

bool appendCodePoint(Growable<char>& out, unsigned point) {
  char bytes[4];
  std::size_t size;
  // Code points here reach at most 0x10FFFF, so four bytes are enough.
  if (point < 0x80) {
    bytes[0] = static_cast<char>(point);
    size = 1;
  } else if (point < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | point >> 6);
    bytes[1] = static_cast<char>(0x80 | (point & 0x3F));
    size = 2;
  } else if (point < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | point >> 12);
    bytes[1] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (point & 0x3F));
    size = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | point >> 18);
    bytes[1] = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (point & 0x3F));
    size = 4;
  }
  return out.append(bytes, size);
}

// \uXXXX, a surrogate pair as one character.
bool readEscapedCharacter(Cursor& c, Growable<char>& out) {
  unsigned point;
  if (!readHex4(c, point)) return false;
  if (point >= 0xDC00 && point <= 0xDFFF) return false;
  if (point >= 0xD800 && point <= 0xDBFF) {
    unsigned low;
    if (c.end - c.at < 2 || c.at[0] != '\\' || c.at[1] != 'u') return false;
    c.at += 2;
    if (!readHex4(c, low) || low < 0xDC00 || low > 0xDFFF) return false;
    point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
  }
  return appendCodePoint(out, point);
}

bool readString(Cursor& c, Growable<char>& out) {
  out.truncate(0);
  if (!out.append("", 0) || !c.consume('"')) return false;  // allocated: data() is a string
  while (c.at < c.end) {
    char ch = *c.at++;
    if (ch == '"') return true;
    // Control bytes must come escaped, as JSON requires.
    if (static_cast<unsigned char>(ch) < 0x20) return false;
    if (ch != '\\') {
      if (!out.push(ch)) return false;
      continue;
    }
    if (c.at >= c.end) return false;
    char escape = *c.at++;
    const char* from = "\"\\/bfnrt";
    const char* to = "\"\\/\b\f\n\r\t";
    // strchr would find the terminator for a NUL byte, so that byte is kept out of the lookup.
    const char* found = escape ? std::strchr(from, escape) : nullptr;
    if (found) {
      // An escape maps by its place in `from` to the same place in `to`: 'n' at 6 gives '\n'.
      if (!out.push(to[found - from])) return false;
    } else if (escape != 'u' || !readEscapedCharacter(c, out)) {
      return false;
    }
  }
  return false;
}

bool readInteger(Cursor& c, std::int64_t low, std::int64_t high, std::int64_t& value) {
  c.skipSpace();
  bool negative = c.at < c.end && *c.at == '-';
  if (negative) c.at++;
  if (c.at >= c.end || *c.at < '0' || *c.at > '9') return false;
  // A leading zero before more digits is refused: "0" is read, "07" is not.
  if (*c.at == '0' && c.end - c.at > 1 && c.at[1] >= '0' && c.at[1] <= '9') return false;
  std::uint64_t magnitude = 0;
  for (; c.at < c.end && *c.at >= '0' && *c.at <= '9'; c.at++) {
    // Stops before magnitude * 10 + 9 could wrap around.
    if (magnitude > (UINT64_MAX - 9) / 10) return false;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(*c.at - '0');
  }
  // Magnitudes above INT64_MAX are refused, for either sign.
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
  value = negative ? -static_cast<std::int64_t>(magnitude)
                   : static_cast<std::int64_t>(magnitude);
  // The range is checked after the sign: with readUnsigned32's 0..UINT32_MAX, "-1" is refused.
  return value >= low && value <= high;
}

bool readUnsigned32(Cursor& c, std::uint32_t& value) {
  std::int64_t read;
  if (!readInteger(c, 0, UINT32_MAX, read)) return false;
  value = static_cast<std::uint32_t>(read);
  return true;
}

bool readBase64(Cursor& c, Growable<char>& text, Growable<char>& out) {
  out.truncate(0);
  // `text` holds the encoded string; the decoded bytes go to `out`.
  return readString(c, text) && decodeBase64(text.data(), text.size(), out);
}

bool skipValue(Cursor& c, int depth);

bool skipContainer(Cursor& c, char close, bool keyed, int depth) {
  // Nesting past kMostNesting refuses the line.
  if (depth > kMostNesting) return false;
  // An empty object or array.
  if (c.consume(close)) return true;
  Growable<char> key;
  do {
    // Only objects have a key and ':' before each value.
    if (keyed && (!readString(c, key) || !c.consume(':'))) return false;
    if (!skipValue(c, depth + 1)) return false;
  } while (c.consume(','));
  return c.consume(close);
}

bool skipWord(Cursor& c, const char* word) {
  std::size_t length = std::strlen(word);
  if (static_cast<std::size_t>(c.end - c.at) < length ||
      std::memcmp(c.at, word, length) != 0) {
    return false;
  }
  c.at += length;
  return true;
}

bool skipNumber(Cursor& c) {
  const char* start = c.at;
  if (c.at < c.end && *c.at == '-') c.at++;
  const char* digits = c.at;
  while (c.at < c.end && ((*c.at >= '0' && *c.at <= '9') || *c.at == '.' || *c.at == 'e' ||
                          *c.at == 'E' || *c.at == '+' || *c.at == '-')) {
    c.at++;
  }
  // Any run of number characters that begins with a digit is taken; the value itself is only
  // passed over, not checked.
  return c.at > digits && c.at > start && digits[0] >= '0' && digits[0] <= '9';
}

// A value of a field this reader has no use for.
bool skipValue(Cursor& c, int depth) {
  c.skipSpace();
  if (c.at >= c.end) return false;
  Growable<char> text;
  switch (*c.at) {
    // The string's bytes are read and dropped.
    case '"': return readString(c, text);
    case '{': c.at++; return skipContainer(c, '}', true, depth);
    case '[': c.at++; return skipContainer(c, ']', false, depth);
    case 't': return skipWord(c, "true");
    case 'f': return skipWord(c, "false");
    case 'n': return skipWord(c, "null");
    default: return skipNumber(c);
  }
}

bool isName(const Growable<char>& name) {
  // Not empty, and no NUL inside: strlen stops at the first one, so it equals the size only
  // without one.
  return name.size() > 0 && std::strlen(name.data()) == name.size();
}

// One {"name":..., "value":...} of "xattrs".
bool readXattr(Cursor& c, Metadata& m) {
  Growable<char> key, text, name, value;
  bool named = false, valued = false;
  if (!c.consume('{')) return false;
  do {
    if (!readString(c, key) || !c.consume(':')) return false;
    if (std::strcmp(key.data(), "name") == 0) {
      if (!readString(c, name)) return false;
      named = true;
    } else if (std::strcmp(key.data(), "name_base64") == 0) {
      if (!readBase64(c, text, name)) return false;
      named = true;
    } else if (std::strcmp(key.data(), "value") == 0) {
      if (!readBase64(c, text, value)) return false;
      valued = true;
    } else if (!skipValue(c, 2)) {
      return false;
    }
  } while (c.consume(','));
  // Both a name and a value are needed, and the name must be non-empty and hold no NUL.
  return c.consume('}') && named && valued && isName(name) &&
         m.addXattr(name.data(), value.data(), static_cast<std::uint32_t>(value.size()));
}

bool readXattrs(Cursor& c, Metadata& m) {
  if (!c.consume('[')) return false;
  if (c.consume(']')) return true;
  do {
    if (!readXattr(c, m)) return false;
  } while (c.consume(','));
  return c.consume(']');
}

// "0755", "2775": at most four octal digits.
bool readMode(Cursor& c, Growable<char>& text, std::uint32_t& mode) {
  // Empty text or more than four digits is refused.
  if (!readString(c, text) || text.size() == 0 || text.size() > 4) return false;
  mode = 0;
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '7') return false;
    mode = mode << 3 | static_cast<std::uint32_t>(text[i] - '0');
  }
  return true;
}

bool readKind(Cursor& c, Growable<char>& text, RecordKind& kind) {
  if (!readString(c, text)) return false;
  for (int i = 0; i < kKinds; i++) {
    // Length and bytes must both match, so a longer string beginning with a kind's name is
    // refused.
    if (text.size() == std::strlen(kKindNames[i]) &&
        std::memcmp(text.data(), kKindNames[i], text.size()) == 0) {
      kind = static_cast<RecordKind>(i);
      return true;
    }
  }
  return false;
}

// A header's "command": an array of strings, each kept with a NUL after it.
bool readCommand(Cursor& c, Growable<char>& text, Growable<char>& out) {
  out.truncate(0);
  if (!c.consume('[')) return false;
  if (c.consume(']')) return true;
  do {
    // size() + 1 copies each string's NUL too, leaving the strings one after the other.
    if (!readString(c, text) || !out.append(text.data(), text.size() + 1)) return false;
  } while (c.consume(','));
  return c.consume(']');
}

// A field of what a directory or a file held: what it holds goes to `m`.
// Any other field is passed over.
bool readMetadataField(Cursor& c, const char* key, Metadata& m) {
  Growable<char> text;
  auto is = [key](const char* name) { return std::strcmp(key, name) == 0; };
  // The time's bit is set only once its number is read.
  auto time = [&](std::int64_t& to, unsigned bit) {
    if (!readInteger(c, INT64_MIN, INT64_MAX, to)) return false;
    m.has |= bit;
    return true;
  };
  if (is("mode")) {
    m.has |= Metadata::kMode;
    return readMode(c, text, m.mode);
  }
  if (is("uid") || is("gid")) {
    m.has |= Metadata::kOwner;
    // Either key sets kOwner; a record with only one of them leaves the other as clear() left it.
    return readUnsigned32(c, is("uid") ? m.owner : m.group);
  }
  if (is("atime")) return time(m.accessed, Metadata::kTimes);
  if (is("mtime")) return time(m.modified, Metadata::kTimes);
  if (is("btime")) return time(m.created, Metadata::kMoreTimes);
  if (is("ctime")) return time(m.changed, Metadata::kStatusChange);
  if (is("flags")) {
    m.has |= Metadata::kFlags;
    return readUnsigned32(c, m.flags);
  }
  if (is("project")) {
    m.has |= Metadata::kProject;
    return readUnsigned32(c, m.project);
  }
  if (is("attributes")) {
    m.has |= Metadata::kAttributes;
    return readUnsigned32(c, m.attributes);
  }
  if (is("security")) {
    m.has |= Metadata::kSecurity;
    return readBase64(c, text, m.security);
  }
  if (is("content")) {
    m.has |= Metadata::kContent;
    // Decoded content above 1 MiB (1 << 20 bytes) refuses the line.
    return readBase64(c, text, m.content) && m.content.size() <= (1u << 20);
  }
  if (is("xattrs")) return readXattrs(c, m);
  // Unknown keys are passed over at depth 1.
  return skipValue(c, 1);
}

// A field of a record: what it holds goes to `out`.
bool readField(Cursor& c, const char* key, LogRecord& out, bool& kindSeen, bool& pathSeen) {
  Growable<char> text;
  std::int64_t number;
  auto is = [key](const char* name) { return std::strcmp(key, name) == 0; };
  if (is("record")) {
    kindSeen = true;
    return readKind(c, text, out.kind);
  }
  if (is("path") || is("path_base64") || is("below") || is("below_base64")) {
    pathSeen = true;
    // When several path keys appear, the last one read decides the path and `below`.
    out.below = is("below") || is("below_base64");
    out.path.truncate(0);
    return is("path") || is("below") ? readString(c, out.path) : readBase64(c, text, out.path);
  }
  // Written as UTF-8 text always: other bytes could not be written back.
  if (is("time")) return readString(c, out.time) && isUtf8(out.time.data(), out.time.size());
  if (is("command")) return readCommand(c, text, out.command);
  if (is("removed")) return readInteger(c, 0, INT64_MAX, out.removed);
  if (is("removed_junk")) return readInteger(c, 0, INT64_MAX, out.removedJunk);
  if (is("version")) {
    // A version outside 1..1000000 refuses the line.
    if (!readInteger(c, 1, 1000000, number)) return false;
    out.version = static_cast<int>(number);
    return true;
  }
  // Any other key is taken as a metadata field or passed over.
  return readMetadataField(c, key, out.metadata);
}

}  // namespace

bool parseRecord(const char* line, std::size_t length, LogRecord& out) {
  // Every field is reset first, so a LogRecord reused from line to line keeps nothing of the last
  // one.
  out.kind = RecordKind::header;
  out.version = 0;
  out.path.truncate(0);
  out.below = false;
  out.joined = false;
  out.metadata.clear();
  out.time.truncate(0);
  out.command.truncate(0);
  out.removed = out.removedJunk = 0;
  Cursor c{line, line + length};
  bool kindSeen = false, pathSeen = false;
  Growable<char> key;
  if (!c.consume('{')) return false;
  do {
    if (!readString(c, key) || !c.consume(':')) return false;
    // An empty key, or one holding a NUL, is skipped without comparing, since strcmp would stop at
    // the NUL.
    bool read = isName(key) ? readField(c, key.data(), out, kindSeen, pathSeen)
                            : skipValue(c, 1);
    if (!read) return false;
  } while (c.consume(','));
  if (!c.consume('}')) return false;
  c.skipSpace();
  // Only spaces may follow the closing brace, and the "record" key is required.
  if (c.at != c.end || !kindSeen) return false;
  switch (out.kind) {
    // A header needs its version; end, undone and undoing records need no path.
    case RecordKind::header: return out.version > 0;
    case RecordKind::end:
    case RecordKind::undone:
    case RecordKind::undoing: return true;
    // A tree's path must be a plain "path", non-empty and without a NUL.
    case RecordKind::tree: return pathSeen && !out.below && isName(out.path);
    // Any other kind needs a path holding no NUL; a plain "path" must also be non-empty.
    default:
      // Below its tree, a path may be empty: the tree's own.
      return pathSeen && (out.below ? out.path.size() == 0 ||
                                          std::memchr(out.path.data(), 0, out.path.size()) == nullptr
                                    : isName(out.path));
  }
}
