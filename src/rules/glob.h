// Wildcards as git reads them in a .gitignore, on the bytes of a name or of
// a path below the directory named ("a/b/c", "/" between names):
//
//   \c       the byte c itself; a "\" that ends the pattern matches nothing
//   ?        one byte, not "/"
//   [...]    one byte of a set, not "/": ranges "a-z", "[!...]" and "[^...]"
//            for the bytes outside it, classes "[:alpha:]" ...; a "]" first
//            in the set is one of its bytes; a set that is never closed, or
//            a class with an unknown name, makes the pattern match nothing
//   *        any bytes within one name
//   **       at the start or after "/": before "/" any number of whole
//            names, none included ("**/x", "a/**/b"); at the end,
//            everything below ("a/**"). Anywhere else it is "*", but for
//            one that follows a plain start ("a**/b"): git matches the
//            plain start apart, and the rest from its "**"
//
// A pattern is compiled once into tokens and then matched against many
// names. Names are bytes: "?" does not match "é", which is two.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/growable.h"

struct ByteSet {
  std::uint32_t words[8] = {};
  void add(unsigned char c) { words[c >> 5] |= 1u << (c & 31); }
  bool has(unsigned char c) const { return words[c >> 5] & (1u << (c & 31)); }
};

struct GlobToken {
  enum Kind : unsigned char {
    byte,     // `value`
    one,      // ?
    set,      // sets[value]
    star,     // * within a name
    names,    // **/ : whole names, none or more
    rest,     // a last ** : everything
    across,   // ** before an escaped "/": any bytes, "/" too
  };
  Kind kind;
  std::uint32_t value;
};

enum class Compiled { ok, malformed, noMemory };

// Appends the tokens of `pattern` (and its sets) to `tokens` and `sets`.
// malformed: the pattern matches nothing, and nothing was appended.
// `ignoresCase`: the pattern and the names it will meet were folded
// (path_rules.h), so a class's name is read in either case, and "[:lower:]"
// and "[:upper:]" stand for every letter.
Compiled compileGlob(const char* pattern, std::size_t length, bool ignoresCase,
                     Growable<GlobToken>& tokens, Growable<ByteSet>& sets);

bool globMatches(const GlobToken* tokens, std::size_t count, const ByteSet* sets,
                 const char* text, std::size_t length);
