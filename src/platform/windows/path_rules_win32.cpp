// Paths on Windows: "\" and "/" separate names, and case does not count, in
// any script: names are compared in upper case, one UTF-16 unit for one, as
// the system compares them.

#include <windows.h>

#include "base/path_rules.h"

extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR character);

namespace {

// Version-control metadata, and what Windows keeps at a volume's root.
constexpr const char* kDefaultExcludes[] = {
    ".git", ".hg", ".svn", ".bzr", "_darcs", "CVS", "System Volume Information",
    "$RECYCLE.BIN", nullptr};

bool appendAsciiUpper(const char* text, std::size_t length, Growable<char>& out) {
  char* folded = out.extend(length);
  if (!folded) return false;
  for (std::size_t i = 0; i < length; i++) {
    char c = text[i];
    folded[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return true;
}

}  // namespace

const PathSyntax& pathSyntax() {
  static const PathSyntax syntax{.separator = '\\',
                                 .separators = "\\/",
                                 .drives = true,
                                 .ignoresCase = true,
                                 .defaultExcludes = kDefaultExcludes,
                                 .exists = ERROR_ALREADY_EXISTS,
                                 .notFound = ERROR_FILE_NOT_FOUND,
                                 .badName = ERROR_INVALID_NAME,
                                 .outsideTrees = ERROR_ACCESS_DENIED};
  return syntax;
}

bool appendUtf8(const char* text, std::size_t length, Growable<char>& out) {
  int units = length == 0 ? 0
                          : MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length),
                                                nullptr, 0);
  Growable<wchar_t> wide;
  wchar_t* wideText = wide.extend(static_cast<std::size_t>(units));
  if (!wideText) return false;
  if (units > 0) MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wideText, units);
  int count = WideCharToMultiByte(CP_UTF8, 0, wideText, units, nullptr, 0, nullptr, nullptr);
  char* utf8 = out.extend(static_cast<std::size_t>(count));
  if (!utf8) return false;
  if (count > 0) WideCharToMultiByte(CP_UTF8, 0, wideText, units, utf8, count, nullptr, nullptr);
  return true;
}

// Text that is not in the code page (a stray byte) is folded in its ASCII
// letters alone, and its other bytes stay as they are.
bool appendFolded(const char* text, std::size_t length, Growable<char>& out) {
  bool ascii = true;
  for (std::size_t i = 0; i < length && ascii; i++) ascii = (text[i] & 0x80) == 0;
  int units = ascii || length == 0 ? 0
                                   : MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text,
                                                         static_cast<int>(length), nullptr, 0);
  if (units <= 0) return appendAsciiUpper(text, length, out);
  Growable<wchar_t> wide;
  wchar_t* wideText = wide.extend(static_cast<std::size_t>(units));
  if (!wideText) return false;
  MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wideText, units);
  for (int i = 0; i < units; i++) wideText[i] = RtlUpcaseUnicodeChar(wideText[i]);
  int bytes = WideCharToMultiByte(CP_ACP, 0, wideText, units, nullptr, 0, nullptr, nullptr);
  char* folded = out.extend(static_cast<std::size_t>(bytes));
  if (!folded) return false;
  WideCharToMultiByte(CP_ACP, 0, wideText, units, folded, bytes, nullptr, nullptr);
  return true;
}
