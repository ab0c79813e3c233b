// dustr: removes empty directory trees bottom-up, or lists empty directories.
//
// Arguments are taken left to right: a switch affects only the paths after
// it, and each path is swept completely before the next argument is read.

#include <cstdio>
#include <cstring>

#include "directory_layer.h"
#include "options.h"
#include "output_journal.h"
#include "progress.h"
#include "read_ahead.h"
#include "sweep.h"

namespace {

constexpr std::size_t kPathBufferSize = 256;
constexpr const char* kVersion = "2.2.2";

void printUsage(OutputJournal& out, const PlatformConventions& platform) {
  char p = platform.switchPrefix;
  out.line("%s Ver.%s  %s\n\n", "DUSTR", kVersion,
           "Copyright (c) the dustr developers");
  out.line("dustr [%cv] [%cl] path\n", p, p);
  out.line("  %cl  list empty directory\n", p);
  out.line("  %cv  view scaning path\n", p);
  out.line("\n");
}

void printSummary(OutputJournal& out, const RunState& state) {
  out.line("MAXLEVEL=%d MAXPATH=%d ERROR=%d\n", state.maxLevel,
           state.maxPathLength, state.errorCount);
  out.line("defned MAXPATH=%d MAXDIR=%d MAXFILE=%d\n", 260, 256, 256);
}

// An empty path would make every child path start at the root, and a longer
// one does not fit the path buffer.
void sweepPath(RunState& state, DirectoryLayer& layer, OutputJournal& out,
               const char* arg) {
  std::size_t length = std::strlen(arg);
  if (length == 0) {
    out.line("Ignored empty path\n");
  } else if (length >= kPathBufferSize) {
    out.line("Ignored path longer than 255 bytes: %s\n", arg);
  } else {
    char path[kPathBufferSize];
    std::memcpy(path, arg, length + 1);
    sweepDirectory(state, layer, out, path);
    return;
  }
  state.failureCount++;
}

// Lines that could not be written are failures too: whoever reads the output
// would otherwise take a partial report for a whole one.
int exitStatus(OutputJournal& out, const RunState& state, Progress* progress) {
  bool written = out.flush();
  if (progress) progress->finish();
  if (!written) {
    std::fprintf(stderr, "dustr: can't write the output\n");
    return 1;
  }
  return state.failureCount ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const PlatformConventions& platform = platformConventions();
  if (const char* unknown = findUnknownOption(argc, argv, platform)) {
    std::fprintf(stderr, "dustr: unknown option %s\nTry 'dustr --help'.\n", unknown);
    return 2;
  }
  static OutputJournal out(standardOutput());
  installInterruptHandlers(out);
  static ReadAheadLayer readAhead(platformDirectoryLayer(), newPlatformDirectoryLayer);
  DirectoryLayer* layer = &readAhead;
  Progress* progress = nullptr;
  if (StatusTerminal* terminal = statusTerminal()) {
    static Progress shown(*terminal);
    static ProgressLayer telling(*layer, shown);
    progress = &shown;
    layer = &telling;
    out.observe(progress);
  }
  RunState state;
  bool switchesEnded = false;

  for (int i = 1; i < argc; i++) {
    switch (classifyArgument(argv[i], platform, switchesEnded)) {
      case ArgumentKind::path: sweepPath(state, *layer, out, argv[i]); break;
      case ArgumentKind::listOnly: state.listOnly = 1; break;
      case ArgumentKind::viewScan: state.viewScan = 1; break;
      case ArgumentKind::diagTrace: state.diagTrace = 1; break;
      case ArgumentKind::dryRun: state.dryRun = 1; break;
      case ArgumentKind::keepTop: state.keepTop = 1; break;
      case ArgumentKind::usage:
        printUsage(out, platform);
        return exitStatus(out, state, progress);
      case ArgumentKind::version:
        out.line("dustr %s\n", kVersion);
        return exitStatus(out, state, progress);
      case ArgumentKind::endOfSwitches:
      case ArgumentKind::unknownLong:  // caught before the loop
      case ArgumentKind::ignored:
        break;
    }
  }

  if (state.diagTrace) printSummary(out, state);
  return exitStatus(out, state, progress);
}
