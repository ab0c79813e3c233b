// Every text the program prints, in one place. Scripts match the sweep's
// lines, odd spellings included ("Scaning", "lengs", "defned"), so they
// stay exactly as they are.
#pragma once

namespace text {

constexpr const char kProgram[] = "dustr";
constexpr const char kTitle[] = "DUSTR";
constexpr const char kVersion[] = DUSTR_VERSION;  // from CMake's project()
constexpr const char kNotice[] = "Copyright (c) the dustr developers";

// The title line and the usage lines, as they have always been; the help
// adds one line for every option after them. %c is the switch prefix.
constexpr const char kUsageTitle[] = "%s Ver.%s  %s\n\n";
constexpr const char kUsage[] =
    "dustr [%cv] [%cl] path\n"
    "  %cl  list empty directory\n"
    "  %cv  view scaning path\n"
    "\n";
constexpr const char kVersionLine[] = "dustr %s\n";

// One help line for every option: its forms, then what it does.
struct OptionHelp {
  const char* forms;
  const char* what;
};
constexpr const char kHelpLine[] = "  %-26s %s\n";
constexpr OptionHelp kPosixHelp[] = {
    {"-l, --list", "list the empty directories; remove nothing"},
    {"-n, --dry-run", "say what would be removed; remove nothing"},
    {"-k, --keep-top", "keep each named directory itself; sweep what is below it"},
    {"-v, --verbose", "print each directory as it is entered"},
    {"-d", "print a level trace and, at the end, a summary"},
    {"    --json", "write every event as a JSON object on a line of its own"},
    {"-0, --null", "write only the paths of the result, each ended by NUL"},
    {"    --exclude=PATTERN", "leave what PATTERN matches alone (a .gitignore line)"},
    {"    --exclude-from=FILE", "the same for every pattern in FILE, one a line"},
    {"    --no-default-excludes",
     "sweep .git and git directories, .hg, .svn, .bzr, _darcs and CVS too (kept by default)"},
    {"    --junk=PATTERN", "files so named (at most 1 MiB) go with their directory"},
    {"    --min-age=DURATION", "leave directories changed within it (90s, 30m, 2h, 7d)"},
    {"-j, --jobs=N", "sweep on N threads (by default as many as pay)"},
    {"    --restore-log=FILE", "before each removal, append to FILE what it loses"},
    {"    --restore=FILE", "make again what the removals logged in FILE took"},
    {"    --undo[=N[-M]]",
     "make again what the last run (or the N-th last, or runs N to M) removed"},
    {"    --history", "list the runs kept for --undo"},
    {"    --no-undo", "remove without keeping a journal for --undo"},
    {"-h, -?, --help", "print this help and end"},
    {"    --version", "print the version and end"},
    {"    --", "every later argument is a path"},
};
// /l, /v and /d hold for the paths after them; the others for every path.
// dustr-mpi's own option, after the others in its help.
constexpr OptionHelp kOutputHelp = {"    --output=FILE",
                                    "write to FILE what would go to standard output"};
constexpr OptionHelp kWindowsHelp[] = {
    {"/l", "list the empty directories; remove nothing"},
    {"/n", "say what would be removed; remove nothing"},
    {"/k", "keep each named directory itself; sweep what is below it"},
    {"/v", "print each directory as it is entered"},
    {"/d", "print a level trace and, at the end, a summary"},
    {"/json", "write every event as a JSON object on a line of its own"},
    {"/null", "write only the paths of the result, each ended by NUL"},
    {"/exclude:PATTERN", "leave what PATTERN matches alone (a .gitignore line)"},
    {"/exclude-from:FILE", "the same for every pattern in FILE, one a line"},
    {"/no-default-excludes",
     "sweep .git and git directories, .hg, .svn, .bzr, _darcs, CVS, System Volume "
     "Information and $RECYCLE.BIN too (kept by default)"},
    {"/junk:PATTERN", "files so named (at most 1 MiB) go with their directory"},
    {"/min-age:DURATION", "leave directories changed within it (90s, 30m, 2h, 7d)"},
    {"/jobs:N", "sweep on N threads (by default as many as pay)"},
    {"/restore-log:FILE", "before each removal, append to FILE what it loses"},
    {"/restore:FILE", "make again what the removals logged in FILE took"},
    {"/undo[:N[-M]]",
     "make again what the last run (or the N-th last, or runs N to M) removed"},
    {"/history", "list the runs kept for /undo"},
    {"/no-undo", "remove without keeping a journal for /undo"},
    {"/?", "print this help and end"},
    {"/version", "print the version and end"},
};

constexpr const char kPosixNoDefaultExcludes[] = "--no-default-excludes";
constexpr const char kWindowsNoDefaultExcludes[] = "/no-default-excludes";

// The sweep's lines.
constexpr const char kScanning[] = "Scaning %s\n";
constexpr const char kScanningLevel[] = "Scaning level:%d lengs:%d path:%s\n";
constexpr const char kReturnFrom[] = "Return from %d\n";
constexpr const char kRemoved[] = "Removed %s\n";
constexpr const char kWouldRemove[] = "Would remove %s\n";
constexpr const char kFoundEmpty[] = "Found empty %s\n";
constexpr const char kRemovedJunk[] = "Removed junk %s\n";
constexpr const char kWouldRemoveJunk[] = "Would remove junk %s\n";
constexpr const char kCantRemove[] = "Can't remove [%d] %s\n";
constexpr const char kCantScan[] = "Can't scan [%d] %s\n";
constexpr const char kMoved[] = "Can't return to %s: moved during the sweep\n";
constexpr const char kNoMemory[] = "Not enough memory to allocate FindFile buffer\n";
constexpr const char kIgnoredRoot[] = "Ignored root directory %s\n";
constexpr const char kIgnoredEmpty[] = "Ignored empty path\n";
// A path named that is, or lies within, what the default excludes keep; on
// standard error. The second %s is the option that sweeps it after all.
constexpr const char kIgnoredVersionControl[] =
    "dustr: %s is version-control metadata, kept by default; %s sweeps it\n";
constexpr const char kCantRecord[] = "Can't record [%d] %s\n";
// A restore's lines. A field it could not give back: "owner", "mode",
// "xattr user.x", "flags", "project id", "times", ...
constexpr const char kRestored[] = "Restored %s\n";
constexpr const char kRestoredWithout[] = "Restored %s without %s%s%s\n";
constexpr const char kWouldRestore[] = "Would restore %s\n";
constexpr const char kCantRestore[] = "Can't restore [%d] %s\n";
constexpr const char kRestoredJunk[] = "Restored junk %s\n";
constexpr const char kWouldRestoreJunk[] = "Would restore junk %s\n";
// The summary at the end of a run with -d: the deepest level and longest
// path seen after -d, the failures counted, and the limits the program
// once had.
constexpr const char kSummary[] = "MAXLEVEL=%d MAXPATH=%d ERROR=%d\n";
constexpr const char kSummaryLimits[] = "defned MAXPATH=%d MAXDIR=%d MAXFILE=%d\n";

// Mistakes on the command line, on standard error.
constexpr const char kUnknownOption[] = "dustr: unknown option %.*s\n";
constexpr const char kAmbiguousOption[] = "dustr: option %.*s is ambiguous\n";
constexpr const char kOptionTakesNoValue[] = "dustr: option %.*s takes no value\n";
constexpr const char kOptionNeedsValue[] = "dustr: option %.*s needs a value\n";
constexpr const char kCantReadPatterns[] = "dustr: can't read the patterns in %s: %s\n";
constexpr const char kBadDuration[] =
    "dustr: option %.*s takes a duration such as 90s, 30m, 2h or 7d, not %s\n";
constexpr const char kBadJobs[] = "dustr: option %.*s takes a number from 1 to 256, not %s\n";
constexpr const char kEmptyPattern[] =
    "dustr: option %.*s takes a pattern that names something, not '%s'\n";
constexpr const char kJunkWithPath[] =
    "dustr: option %.*s takes a pattern of file names, without '/', not %s\n";
constexpr const char kBackslashInPattern[] =
    "dustr: option %.*s: '\\' escapes the next character in a pattern, and '/' separates "
    "names: %s\n";
constexpr const char kBackslashInPatternLine[] =
    "dustr: %s, line %zu: '\\' escapes the next character in a pattern, and '/' separates "
    "names\n";
// A known switch of the Windows program written otherwise: what to write.
constexpr const char kSwitchForm[] = "dustr: unknown switch %s; write %s\n";
constexpr const char kFormatsTogether[] = "dustr: %s and %s can't be used together\n";
constexpr const char kTryHelp[] = "Try 'dustr --help'.\n";
constexpr const char kTryUsage[] = "Try 'dustr /?'.\n";
constexpr const char kNoMemoryToStart[] = "dustr: not enough memory to start\n";
constexpr const char kCantWrite[] = "dustr: can't write the output\n";
constexpr const char kRestoreTakesNoPath[] = "dustr: %s takes no paths: %s\n";
// The restore log.
constexpr const char kCantOpenOutput[] = "dustr: can't write %s: %s\n";
constexpr const char kJournalNotShared[] =
    "dustr: the journal's directory %s is not the same for every process of the run "
    "(rank %d sees another): give --no-undo, or --restore-log=FILE on a path every "
    "process sees\n";
constexpr const char kMpiThreads[] =
    "dustr-mpi: this MPI can't be called from two threads in turn (MPI_THREAD_SERIALIZED)\n";
constexpr const char kCantOpenLog[] = "dustr: can't open the restore log [%d] %s\n";
constexpr const char kCantSyncLog[] = "dustr: can't make the restore log durable [%d]\n";
constexpr const char kCantReadLog[] = "dustr: can't read the restore log %s: %s\n";
constexpr const char kLogCut[] =
    "dustr: %s: line %zu is cut short (the run was stopped while writing it); "
    "its removal was never tried\n";
constexpr const char kLogDamaged[] =
    "dustr: %s: line %zu is not a restore record; nothing from it on was restored\n";
constexpr const char kNoMemoryToRestore[] = "dustr: not enough memory to restore\n";
// The journal every removal run keeps for --undo, and why it can't. %s:
// the reason, then the option that goes without a journal.
constexpr const char kCantJournal[] =
    "dustr: no undo journal for this run: %s (%s goes without one)\n";
constexpr const char kJournalNoHome[] = "HOME is not set";
constexpr const char kJournalNoLocalAppData[] = "LOCALAPPDATA is not set";
constexpr const char kJournalFailed[] = "%s: %s";
constexpr const char kJournalLink[] = "%s is a link%s";
constexpr const char kJournalOwner[] = "%s belongs to user %u";
constexpr const char kJournalWritable[] = "%s may be written by others than its owner%s";
// --undo and --history.
constexpr const char kCantReadJournals[] = "dustr: can't read the undo journals: %s\n";
constexpr const char kNoRunToUndo[] = "dustr: no run to undo in %s\n";
constexpr const char kNoSuchRun[] = "dustr: no run %ld to undo: %zu kept in %s\n";
constexpr const char kBadRunNumber[] =
    "dustr: option %.*s takes a run's number from 1 on, not %s\n";
constexpr const char kBadRunRange[] =
    "dustr: option %.*s takes a run's number N or runs N-M (N from 1 on, M from N on), "
    "not %s\n";
// One line per run kept, oldest first: the number --undo takes, when it
// started (UTC), what it removed (and the runs it ran at once with),
// whether it was undone, its command.
constexpr const char kHistoryLine[] = "%lu  %s  %s%s  %s\n";
constexpr const char kHistoryRemoved[] = "%lld removed";
constexpr const char kHistoryRemovedJunk[] = "%lld removed, %lld junk";
constexpr const char kHistoryStopped[] = "stopped";
constexpr const char kHistoryUndone[] = ", undone";
// The runs it ran at the same time with, itself among them, as --undo=N-M
// takes them: they may have met on one tree.
constexpr const char kHistoryAtOnce[] = ", at once %zu-%zu";

}  // namespace text
