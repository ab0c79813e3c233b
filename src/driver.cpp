// dustr: removes empty directory trees bottom-up, or lists empty directories.
//
// The command line becomes a list of steps (options.h), taken in order:
// each path is swept completely before the next step.

#include <cstdio>
#include <cstring>

#include "directory_layer.h"
#include "messages.h"
#include "options.h"
#include "output_journal.h"
#include "progress.h"
#include "read_ahead.h"
#include "sweep.h"

namespace {

void printUsage(OutputJournal& out, const CommandLine& command) {
  char p = command.switchPrefix;
  out.line(text::kUsageTitle, text::kTitle, text::kVersion, text::kNotice);
  out.line(text::kUsage, p, p, p, p);
  for (std::size_t i = 0; i < command.helpLines; i++) {
    out.line(text::kHelpLine, command.help[i].forms, command.help[i].what);
  }
}

void printSummary(OutputJournal& out, const RunState& state) {
  out.line(text::kSummary, state.maxLevel, state.maxPathLength, state.errorCount);
  out.line(text::kSummaryLimits, 260, 256, 256);
}

// An empty path would make every child path start at the root.
void sweepPath(RunState& state, DirectoryLayer& layer, OutputJournal& out,
               const char* path) {
  if (path[0] == '\0') {
    out.line(text::kIgnoredEmpty);
    state.failureCount++;
    return;
  }
  sweepDirectory(state, layer, out, path);
}

// Lines that could not be written are failures too: whoever reads the output
// would otherwise take a partial report for a whole one.
int exitStatus(OutputJournal& out, const RunState& state, Progress* progress) {
  bool written = out.flush();
  if (progress) progress->finish();
  if (!written) {
    std::fputs(text::kCantWrite, stderr);
    return 1;
  }
  return state.failureCount ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  static CommandLine command;
  switch (readCommandLine(argc, argv, command)) {
    case Reading::ok: break;
    case Reading::mistake: return 2;
    case Reading::noMemory:
      std::fputs(text::kNoMemoryToStart, stderr);
      return 1;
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
  state.dryRun = command.settings.dryRun;
  state.keepTop = command.settings.keepTop;

  for (std::size_t i = 0; i < command.steps.size(); i++) {
    const Step& step = command.steps[i];
    switch (step.kind) {
      case Step::Kind::usage:
        printUsage(out, command);
        return exitStatus(out, state, progress);
      case Step::Kind::version:
        out.line(text::kVersionLine, text::kVersion);
        return exitStatus(out, state, progress);
      case Step::Kind::sweep:
        state.listOnly = step.switches.listOnly;
        state.viewScan = step.switches.viewScan;
        state.diagTrace = step.switches.diagTrace;
        sweepPath(state, *layer, out, step.path);
        break;
    }
  }

  if (command.switches.diagTrace) printSummary(out, state);
  return exitStatus(out, state, progress);
}
