#include "rules/glob.h"

#include <cstring>
#include <initializer_list>

namespace {

bool isGlobSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

void addRange(ByteSet& set, unsigned char low, unsigned char high) {
  for (unsigned c = low; c <= high; c++) set.add(static_cast<unsigned char>(c));
}

// The bytes of class `name` ("alpha" of "[:alpha:]"): ASCII only, as git
// has them. False for a name that is no class. Where case is ignored, the
// pattern was folded with the names, and so was the class's name.
bool addClass(ByteSet& set, const char* name, std::size_t length, bool ignoresCase) {
  auto is = [&](const char* word) {
    if (std::strlen(word) != length) return false;
    for (std::size_t i = 0; i < length; i++) {
      char c = name[i];
      if (ignoresCase && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  bool upper = is("upper"), lower = is("lower");
  if (is("alnum") || is("alpha") || upper || lower) {
    if (!lower || ignoresCase) addRange(set, 'A', 'Z');
    if (!upper || ignoresCase) addRange(set, 'a', 'z');
    if (is("alnum")) addRange(set, '0', '9');
  } else if (is("digit")) {
    addRange(set, '0', '9');
  } else if (is("xdigit")) {
    addRange(set, '0', '9');
    addRange(set, 'A', 'F');
    addRange(set, 'a', 'f');
  } else if (is("blank")) {
    set.add(' ');
    set.add('\t');
  } else if (is("space")) {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) set.add(c);
  } else if (is("cntrl")) {
    addRange(set, 0, 0x1f);
    set.add(0x7f);
  } else if (is("print")) {
    addRange(set, 0x20, 0x7e);
  } else if (is("graph")) {
    addRange(set, 0x21, 0x7e);
  } else if (is("punct")) {
    for (unsigned c = 0x21; c <= 0x7e; c++) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (!alnum) set.add(static_cast<unsigned char>(c));
    }
  } else {
    return false;
  }
  return true;
}

// The set that starts at pattern[at], just past its "[". Returns where the
// pattern goes on after its "]", or 0 when the set is malformed.
std::size_t readSet(const char* p, std::size_t at, std::size_t length, bool ignoresCase,
                    ByteSet& set) {
  bool negated = at < length && (p[at] == '!' || p[at] == '^');
  if (negated) at++;
  // The byte before, which a "-" may make the start of a range: none at
  // first, after a range or after a class.
  int previous = -1;
  for (bool first = true;; first = false) {
    if (at >= length) return 0;
    unsigned char c = static_cast<unsigned char>(p[at]);
    if (c == ']' && !first) {
      at++;
      break;
    }
    if (c == '\\') {
      if (++at >= length) return 0;
      c = static_cast<unsigned char>(p[at++]);
      set.add(c);
      previous = c;
    } else if (c == '-' && previous >= 0 && at + 1 < length && p[at + 1] != ']') {
      at++;
      unsigned char high = static_cast<unsigned char>(p[at++]);
      if (high == '\\') {
        if (at >= length) return 0;
        high = static_cast<unsigned char>(p[at++]);
      }
      if (previous <= high) addRange(set, static_cast<unsigned char>(previous), high);
      previous = -1;
    } else if (c == '[' && at + 1 < length && p[at + 1] == ':') {
      std::size_t name = at + 2;
      const void* close = std::memchr(p + name, ']', length - name);
      if (!close) return 0;
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(close) - p);
      if (end > name && p[end - 1] == ':') {
        if (!addClass(set, p + name, end - 1 - name, ignoresCase)) return 0;
        at = end + 1;
        previous = -1;
      } else {  // no ":]": a "[" like any byte
        set.add('[');
        previous = '[';
        at++;
      }
    } else {
      set.add(c);
      previous = c;
      at++;
    }
  }
  if (negated) {
    for (std::uint32_t& word : set.words) word = ~word;
  }
  return at;
}

bool oneMatches(const GlobToken& token, const ByteSet* sets, unsigned char c) {
  switch (token.kind) {
    case GlobToken::byte: return c == token.value;
    case GlobToken::one: return c != '/';
    case GlobToken::set: return c != '/' && sets[token.value].has(c);
    default: return false;
  }
}

// A pattern matched against a text. Where the pattern has more than one
// "**", each of which tries every place it may end, the places tried in
// vain are remembered (`failed`, a byte for each token and each place in
// the text), so that a deep path costs their product at most once.
struct Search {
  const GlobToken* tokens;
  std::size_t count;
  const ByteSet* sets;
  const unsigned char* text;
  std::size_t length;
  unsigned char* failed;  // or null
};

bool matchFrom(const Search& s, std::size_t ti, std::size_t si);

bool matchRest(const Search& s, std::size_t ti, std::size_t si) {
  unsigned char* failed = s.failed ? s.failed + ti * (s.length + 1) + si : nullptr;
  if (failed && *failed) return false;
  bool matched = matchFrom(s, ti, si);
  if (failed && !matched) *failed = 1;
  return matched;
}

// From token `ti` and byte `si` on. Only the last "*" is ever taken back:
// a "*" can't cross "/", so once a later one matched, an earlier one that
// took more would only reach the same place. "**" tries each place it may
// end, as such.
bool matchFrom(const Search& s, std::size_t ti, std::size_t si) {
  constexpr std::size_t kNone = ~std::size_t{0};
  const unsigned char* text = s.text;
  std::size_t length = s.length;
  std::size_t starToken = kNone, starText = 0;
  for (;;) {
    if (ti == s.count) {
      if (si == length) return true;
    } else {
      const GlobToken& token = s.tokens[ti];
      switch (token.kind) {
        case GlobToken::star:
          starToken = ti++;
          starText = si;
          continue;
        case GlobToken::rest:
          return true;
        case GlobToken::names:
          for (std::size_t at = si;;) {
            if (matchRest(s, ti + 1, at)) return true;
            const void* slash = std::memchr(text + at, '/', length - at);
            if (!slash) break;
            at = static_cast<std::size_t>(static_cast<const unsigned char*>(slash) - text) + 1;
          }
          break;
        case GlobToken::across:
          for (std::size_t at = si; at <= length; at++) {
            if (matchRest(s, ti + 1, at)) return true;
          }
          break;
        default:
          if (si < length && oneMatches(token, s.sets, text[si])) {
            ti++;
            si++;
            continue;
          }
          break;
      }
    }
    if (starToken == kNone || starText >= length || text[starText] == '/') return false;
    si = ++starText;
    ti = starToken + 1;
  }
}

}  // namespace

Compiled compileGlob(const char* p, std::size_t length, bool ignoresCase,
                     Growable<GlobToken>& tokens, Growable<ByteSet>& sets) {
  std::size_t tokensBefore = tokens.size(), setsBefore = sets.size();
  auto malformed = [&] {
    tokens.truncate(tokensBefore);
    sets.truncate(setsBefore);
    return Compiled::malformed;
  };
  bool plainSoFar = true;  // no wildcard yet: what git compares as it stands
  for (std::size_t at = 0; at < length;) {
    char c = p[at];
    GlobToken token{GlobToken::byte, static_cast<unsigned char>(c)};
    if (c == '\\') {
      if (at + 1 >= length) return malformed();
      token.value = static_cast<unsigned char>(p[at + 1]);
      at += 2;
    } else if (c == '?') {
      token.kind = GlobToken::one;
      at++;
    } else if (c == '[') {
      ByteSet set;
      std::size_t after = readSet(p, at + 1, length, ignoresCase, set);
      if (after == 0) return malformed();
      if (!sets.push(set)) return Compiled::noMemory;
      token = GlobToken{GlobToken::set, static_cast<std::uint32_t>(sets.size() - 1)};
      at = after;
    } else if (c == '*') {
      std::size_t end = at;
      while (end < length && p[end] == '*') end++;
      token.kind = GlobToken::star;
      // git compares the plain start of a pattern apart and matches the
      // rest from there, so a "**" that begins the rest counts as first.
      bool first = at == 0 || p[at - 1] == '/' || plainSoFar;
      if (end - at >= 2 && first) {
        if (end == length) {
          token.kind = GlobToken::rest;
        } else if (p[end] == '/') {
          token.kind = GlobToken::names;
          end++;
        } else if (p[end] == '\\' && end + 1 < length && p[end + 1] == '/') {
          token.kind = GlobToken::across;
        }
      }
      at = end;
    } else {
      at++;
    }
    if (isGlobSpecial(c)) plainSoFar = false;
    if (!tokens.push(token)) return Compiled::noMemory;
  }
  return Compiled::ok;
}

bool globMatches(const GlobToken* tokens, std::size_t count, const ByteSet* sets,
                 const char* text, std::size_t length) {
  Search search{tokens, count, sets, reinterpret_cast<const unsigned char*>(text), length,
                nullptr};
  int branching = 0;
  for (std::size_t i = 0; i < count; i++) {
    if (tokens[i].kind == GlobToken::names || tokens[i].kind == GlobToken::across) branching++;
  }
  if (branching > 1) {
    thread_local Growable<unsigned char> failed;
    failed.truncate(0);
    search.failed = failed.extend((count + 1) * (length + 1));  // zeroed; null without memory
  }
  return matchFrom(search, 0, 0);
}
