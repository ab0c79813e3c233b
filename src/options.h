// What one command-line argument means. Switches are read by their second
// character, in either case; on POSIX a few long options name them too.
#pragma once

#include "directory_layer.h"

enum class ArgumentKind {
  path,
  listOnly,     // -l, --list
  viewScan,     // -v, --verbose
  diagTrace,    // -d
  dryRun,       // -n, --dry-run
  keepTop,      // -k, --keep-top
  usage,        // -?, and on POSIX -h, --help
  version,      // --version
  endOfSwitches,  // --
  unknownLong,  // any other --word: the run must not start
  ignored,      // a bare prefix, an unknown letter
};

// `switchesEnded` is set by "--" and makes every later argument a path.
ArgumentKind classifyArgument(const char* arg, const PlatformConventions& platform,
                              bool& switchesEnded);

// The first unknown long option before any "--", or null. Such a mistake is
// caught before anything is swept, wherever it stands.
const char* findUnknownOption(int argc, char** argv,
                              const PlatformConventions& platform);
