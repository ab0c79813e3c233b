#include "options.h"

#include <cctype>
#include <cstring>

namespace {

struct LongOption {
  const char* name;
  ArgumentKind kind;
};

constexpr LongOption kLongOptions[] = {
    {"--list", ArgumentKind::listOnly},   {"--verbose", ArgumentKind::viewScan},
    {"--dry-run", ArgumentKind::dryRun},  {"--keep-top", ArgumentKind::keepTop},
    {"--help", ArgumentKind::usage},      {"--version", ArgumentKind::version},
};

ArgumentKind classifyLong(const char* arg) {
  if (std::strcmp(arg, "--") == 0) return ArgumentKind::endOfSwitches;
  for (const LongOption& option : kLongOptions) {
    if (std::strcmp(arg, option.name) == 0) return option.kind;
  }
  return ArgumentKind::unknownLong;
}

}  // namespace

ArgumentKind classifyArgument(const char* arg, const PlatformConventions& platform,
                              bool& switchesEnded) {
  if (switchesEnded || arg[0] != platform.switchPrefix) return ArgumentKind::path;
  if (platform.unixOptions && arg[1] == '-') {
    ArgumentKind kind = classifyLong(arg);
    if (kind == ArgumentKind::endOfSwitches) switchesEnded = true;
    return kind;
  }
  switch (std::tolower(static_cast<unsigned char>(arg[1]))) {
    case '?': return ArgumentKind::usage;
    case 'h': return platform.unixOptions ? ArgumentKind::usage : ArgumentKind::ignored;
    case 'l': return ArgumentKind::listOnly;
    case 'v': return ArgumentKind::viewScan;
    case 'd': return ArgumentKind::diagTrace;
    case 'n': return ArgumentKind::dryRun;
    case 'k': return ArgumentKind::keepTop;
    default: return ArgumentKind::ignored;
  }
}

const char* findUnknownOption(int argc, char** argv,
                              const PlatformConventions& platform) {
  bool switchesEnded = false;
  for (int i = 1; i < argc; i++) {
    if (classifyArgument(argv[i], platform, switchesEnded) ==
        ArgumentKind::unknownLong) {
      return argv[i];
    }
  }
  return nullptr;
}
