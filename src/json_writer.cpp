// One JSON object a line (JSON Lines), UTF-8 throughout. A path that is not
// valid UTF-8 shows each stray byte as U+FFFD in "path", and its exact bytes
// in "path_base64".

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "directory_layer.h"
#include "utf8.h"
#include "writers.h"

namespace {

// By EventKind.
constexpr const char* kEventNames[kEventKinds] = {
    "scanning",      "return",         "removed",           "found_empty",
    "would_remove",  "cant_remove",    "cant_scan",         "moved",
    "out_of_memory", "ignored",        "summary",           "removed_junk",
    "would_remove_junk", "excluded",   "too_young"};

// The three bytes are U+FFFD in UTF-8, written by appendString in place of each byte that does not
// begin a valid character.
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Copies up to the terminating NUL with no quoting or escaping; here it gets only fixed fragments
// and names from kEventNames.
bool appendText(Growable<char>& out, const char* text) {
  return out.append(text, std::strlen(text));
}

// `text` as a JSON string, quotes included.
bool appendString(Growable<char>& out, const char* text, std::size_t size) {
  bool ok = out.push('"');
  // Each pass consumes one whole character, whose byte count utf8CharacterSize returns, or 0 when
  // the bytes at `at` begin none; `ok` ends the loop at the first failed append.
  for (std::size_t at = 0; ok && at < size;) {
    std::size_t bytes = utf8CharacterSize(text + at, size - at);
    // An invalid byte is replaced and skipped alone, so decoding resumes at the very next byte:
    // the bytes 0x66 0xFF 0x67 come out as f, EF BF BD, g.
    if (bytes == 0) {
      ok = out.append(kReplacement, 3);
      at++;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[at]);
    // Multibyte characters and printable ASCII other than quote and backslash are copied raw,
    // since JSON strings may hold UTF-8 as is.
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
  // The closing quote is added only if every append succeeded; on false, `out` may hold a partial
  // string.
  return ok && out.push('"');
}

// Bytes are read as unsigned so values above 0x7F do not sign-extend into the 24-bit group.
bool appendBase64(Growable<char>& out, const char* bytes, std::size_t size) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  bool ok = out.push('"');
  // Each pass packs up to three bytes and emits four 6-bit digits: the two bytes 0xFF 0x00 give
  // group 0xFF0000, digits 63, 48, 0, and with the missing third byte the text "/wA=".
  for (std::size_t at = 0; ok && at < size; at += 3) {
    unsigned long group = static_cast<unsigned long>(in[at]) << 16;
    if (at + 1 < size) group |= static_cast<unsigned long>(in[at + 1]) << 8;
    if (at + 2 < size) group |= in[at + 2];
    // A missing second or third byte turns the last digits into '=', so the output is 4 *
    // ceil(size / 3) characters between quotes.
    char four[4] = {kDigits[(group >> 18) & 63], kDigits[(group >> 12) & 63],
                    at + 1 < size ? kDigits[(group >> 6) & 63] : '=',
                    at + 2 < size ? kDigits[group & 63] : '='};
    ok = out.append(four, 4);
  }
  return ok && out.push('"');
}

}  // namespace

JsonWriter::JsonWriter(OutputJournal& out, const RunState& state)
    : out_(out), state_(state) {}

// The line buffer is reused and cleared at each start, so anything left from an earlier line that
// failed to finish is dropped here.
void JsonWriter::begin(const char* name) {
  line_.truncate(0);
  appendText(line_, "{\"event\":\"");
  appendText(line_, name);
  line_.push('"');
}

void JsonWriter::field(const char* name, long long value) {
  char text[64];
  int length = std::snprintf(text, sizeof text, ",\"%s\":%lld", name, value);
  line_.append(text, static_cast<std::size_t>(length));
}

// "path", and "path_base64" where the bytes are not UTF-8.
void JsonWriter::path(const Event& event) {
  // If the conversion into the reused utf8_ buffer fails, the line goes out without any path
  // field.
  utf8_.truncate(0);
  if (!appendUtf8(event.path, event.pathLength, utf8_)) return;
  appendText(line_, ",\"path\":");
  appendString(line_, utf8_.data(), utf8_.size());
  // The base64 copy is taken from the same converted bytes that "path" shows with replacements.
  if (!isUtf8(utf8_.data(), utf8_.size())) {
    appendText(line_, ",\"path_base64\":");
    appendBase64(line_, utf8_.data(), utf8_.size());
  }
}

void JsonWriter::end() {
  // The journal gets the line only when brace and line feed both fit, so it never receives a line
  // without its end.
  if (line_.push('}') && line_.push('\n')) {
    out_.record(line_.data(), line_.size());
  }
}

void JsonWriter::record(const Event& event) {
  // The kind indexes both kEventNames and counts_, so EventKind values must follow the table's
  // order from 0.
  auto kind = static_cast<std::size_t>(event.kind);
  const char* name = kEventNames[kind];
  // Entering and leaving are counted even when filtered out below: counts are of events seen, not
  // lines written.
  if (event.kind != EventKind::summary) counts_[kind]++;
  switch (event.kind) {
    case EventKind::entering:
      if (!state_.viewScan && !state_.diagTrace) return;
      begin(name);
      path(event);
      if (state_.diagTrace) field("level", event.level);
      break;
    case EventKind::leaving:
      if (!state_.diagTrace) return;
      begin(name);
      field("level", event.level);
      break;
    case EventKind::cantRemove:
    case EventKind::cantScan:
      begin(name);
      path(event);
      field("error", event.error);
      break;
    case EventKind::ignored:
      begin(name);
      path(event);
      // Any `why` other than emptyPath is written as root_directory.
      appendText(line_, event.why == Ignored::emptyPath ? ",\"why\":\"empty_path\""
                                                        : ",\"why\":\"root_directory\"");
      break;
    case EventKind::summary:
      begin(name);
      // Entering, leaving and summary itself are left out; the error count and maxima come from
      // the shared run state.
      for (auto counted : {EventKind::removed, EventKind::foundEmpty, EventKind::wouldRemove,
                           EventKind::cantRemove, EventKind::cantScan, EventKind::moved,
                           EventKind::outOfMemory, EventKind::ignored,
                           EventKind::removedJunk, EventKind::wouldRemoveJunk,
                           EventKind::excluded, EventKind::tooYoung}) {
        field(kEventNames[static_cast<std::size_t>(counted)],
              counts_[static_cast<std::size_t>(counted)]);
      }
      field("errors", state_.errorCount);
      field("max_level", state_.maxLevel);
      field("max_path", state_.maxPathLength);
      break;
    default:
      begin(name);
      path(event);
      break;
  }
  end();
}
