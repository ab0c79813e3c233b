// The writers over events made by hand: every line of the text writer as
// scripts have always read it, paths shown safely on a terminal, the JSON
// Lines writer, and the paths alone for xargs -0; and the tally in front of
// them, which keeps the run's counts.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/messages.h"
#include "event_recorder.h"
#include "output/output_journal.h"
#include "output/tally.h"
#include "output/writers.h"
#include "string_sink.h"

namespace {

Event event(EventKind kind, const char* path = "", int level = 0, int error = 0) {
  Event e{kind};
  e.path = path;
  e.pathLength = std::strlen(path);
  e.level = level;
  e.error = error;
  return e;
}

// One of each event, in the order a small run could make them.
std::vector<Event> everyEvent() {
  Event ignoredEmpty = event(EventKind::ignored);
  ignoredEmpty.why = Ignored::emptyPath;
  Event ignoredRoot = event(EventKind::ignored, "/");
  ignoredRoot.why = Ignored::rootDirectory;
  Event unopened = event(EventKind::removed, "T/u", 2);
  unopened.unopened = true;
  return {event(EventKind::entering, "T", 1),
          event(EventKind::entering, "T/a", 2),
          event(EventKind::removed, "T/a", 2),
          event(EventKind::leaving, "T/a", 2),
          unopened,
          event(EventKind::foundEmpty, "T/b"),
          event(EventKind::wouldRemove, "T/c"),
          event(EventKind::cantRemove, "T/d", 2, 13),
          event(EventKind::cantScan, "T/e", 2, 5),
          event(EventKind::moved, "T/f"),
          event(EventKind::outOfMemory, "T/g"),
          event(EventKind::removedJunk, "T/h/j"),
          event(EventKind::wouldRemoveJunk, "T/i/j"),
          event(EventKind::excluded, "T/.git"),
          event(EventKind::tooYoung, "T/y"),
          event(EventKind::gone, "T/z"),
          event(EventKind::leaving, "T", 1),
          ignoredEmpty,
          ignoredRoot,
          event(EventKind::summary)};
}

// The counts of `events` by kind, as the tally keeps them.
Counts countsOf(const std::vector<Event>& events) {
  Counts counts;
  for (const Event& e : events) {
    if (e.kind != EventKind::summary) counts.ofKind[static_cast<int>(e.kind)]++;
  }
  return counts;
}

// The summary carries `counts`, as the tally hands it on.
template <typename Writer>
std::string written(const std::vector<Event>& events, const OutputSwitches& shown,
                    const Counts& counts = {}, bool terminal = false) {
  StringSink sink(terminal);
  OutputJournal out(sink);
  Writer writer(out, shown);
  for (Event e : events) {
    if (e.kind == EventKind::summary) e.counts = &counts;
    writer.record(e);
  }
  out.flush();
  return sink.text;
}

TEST(TextWriter, EveryLineAsScriptsReadIt) {
  struct Case {
    int viewScan, diagTrace;
    std::string traces, returns, summary;
  } cases[] = {
      {0, 0, "", "", ""},
      {1, 0, "Scaning T\nScaning T/a\n", "", ""},
      {1, 1, "Scaning level:1 lengs:1 path:T\nScaning level:2 lengs:3 path:T/a\n",
       "Return from 2\n",
       "MAXLEVEL=3 MAXPATH=7 ERROR=2\ndefned MAXPATH=260 MAXDIR=256 MAXFILE=256\n"},
  };
  for (const Case& c : cases) {
    OutputSwitches shown;
    shown.viewScan = c.viewScan;
    shown.diagTrace = c.diagTrace;
    Counts counts;
    counts.maxLevel = 3;
    counts.maxPathLength = 7;
    counts.errors = 2;
    std::string lastReturn = c.diagTrace ? "Return from 1\n" : "";
    EXPECT_EQ(written<TextWriter>(everyEvent(), shown, counts),
              c.traces + "Removed T/a\n" + c.returns +
                  "Removed T/u\nFound empty T/b\nWould remove T/c\n"
                  "Can't remove [13] T/d\nCan't scan [5] T/e\n"
                  "Can't return to T/f: moved during the sweep\n"
                  "Not enough memory to allocate FindFile buffer\n"
                  "Removed junk T/h/j\nWould remove junk T/i/j\n" +
                  lastReturn + "Ignored empty path\nIgnored root directory /\n" +
                  c.summary);
  }
}

// Each line is its format (messages.h) filled as printf fills it, whatever
// the numbers (the extremes, negative ones) and the paths (empty, holding
// "%", longer than the output's whole buffer).
TEST(TextWriter, LinesAreWhatPrintfMakesOfTheirFormats) {
  auto printed = [](const char* format, auto... values) {
    int size = std::snprintf(nullptr, 0, format, values...);
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, values...);
    text.pop_back();
    return text;
  };
  std::string longPath = "T/" + std::string(100000, 'n');
  for (int number : {0, 7, -13, 2147483647, -2147483647 - 1}) {
    for (const char* path : {"", "T/a", "T/%s%d%", longPath.c_str()}) {
      OutputSwitches shown;
      shown.diagTrace = true;
      Counts counts;
      counts.maxLevel = number;
      counts.maxPathLength = -(number / 2);
      counts.errors = number / 3;
      Event entering = event(EventKind::entering, path, number);
      Event restored = event(EventKind::restoredWithout, path);
      restored.field = "xattr";
      restored.name = "user.%d";
      Event kept = event(EventKind::ignored, path);
      kept.why = Ignored::versionControl;
      std::vector<Event> events = {entering, event(EventKind::leaving, path, number),
                                   event(EventKind::cantRemove, path, 2, number),
                                   event(EventKind::cantScan, path, 2, number),
                                   event(EventKind::cantRecord, path, 2, number),
                                   event(EventKind::cantRestore, path, 2, number),
                                   event(EventKind::moved, path), restored, kept,
                                   event(EventKind::summary)};
      int length = static_cast<int>(std::strlen(path));
      std::string want =
          printed(text::kScanningLevel, number, length, path) +
          printed(text::kReturnFrom, number) + printed(text::kCantRemove, number, path) +
          printed(text::kCantScan, number, path) + printed(text::kCantRecord, number, path) +
          printed(text::kCantRestore, number, path) + printed(text::kMoved, path) +
          printed(text::kRestoredWithout, path, "xattr", " ", "user.%d") +
          printed(text::kIgnoredVersionControl, path, "--no-default-excludes") +
          printed(text::kSummary, number, -(number / 2), number / 3) +
          printed(text::kSummaryLimits, 260, 256, 256);
      EXPECT_EQ(written<TextWriter>(events, shown, counts), want) << number << " " << length;
    }
  }
}

// On a terminal, a name can't move the cursor or start an escape sequence:
// control characters and bytes that are not UTF-8 show as "?". Elsewhere
// the bytes stay as they are.
TEST(TextWriter, PathsAreShownSafelyOnATerminalOnly) {
  const char* name = "T/x\ny\x1b[31m\t\xff\xc3|\xc2\x9b|\xe6\x97\xa5";
  OutputSwitches shown;
  std::vector<Event> events = {event(EventKind::removed, name)};
  EXPECT_EQ(written<TextWriter>(events, shown, {}, true),
            "Removed T/x?y?[31m???|?|\xe6\x97\xa5\n");
  EXPECT_EQ(written<TextWriter>(events, shown, {}, false),
            std::string("Removed ") + name + "\n");
}

TEST(JsonWriter, OneObjectALine) {
  OutputSwitches shown;
  shown.diagTrace = true;
  Counts counts = countsOf(everyEvent());
  counts.maxLevel = 2;
  counts.maxPathLength = 3;
  counts.errors = 2;
  EXPECT_EQ(
      written<JsonWriter>(everyEvent(), shown, counts),
      "{\"event\":\"scanning\",\"path\":\"T\",\"level\":1}\n"
      "{\"event\":\"scanning\",\"path\":\"T/a\",\"level\":2}\n"
      "{\"event\":\"removed\",\"path\":\"T/a\"}\n"
      "{\"event\":\"return\",\"level\":2}\n"
      "{\"event\":\"removed\",\"path\":\"T/u\"}\n"
      "{\"event\":\"found_empty\",\"path\":\"T/b\"}\n"
      "{\"event\":\"would_remove\",\"path\":\"T/c\"}\n"
      "{\"event\":\"cant_remove\",\"path\":\"T/d\",\"error\":13}\n"
      "{\"event\":\"cant_scan\",\"path\":\"T/e\",\"error\":5}\n"
      "{\"event\":\"moved\",\"path\":\"T/f\"}\n"
      "{\"event\":\"out_of_memory\",\"path\":\"T/g\"}\n"
      "{\"event\":\"removed_junk\",\"path\":\"T/h/j\"}\n"
      "{\"event\":\"would_remove_junk\",\"path\":\"T/i/j\"}\n"
      "{\"event\":\"excluded\",\"path\":\"T/.git\"}\n"
      "{\"event\":\"too_young\",\"path\":\"T/y\"}\n"
      "{\"event\":\"gone\",\"path\":\"T/z\"}\n"
      "{\"event\":\"return\",\"level\":1}\n"
      "{\"event\":\"ignored\",\"path\":\"\",\"why\":\"empty_path\"}\n"
      "{\"event\":\"ignored\",\"path\":\"/\",\"why\":\"root_directory\"}\n"
      "{\"event\":\"summary\",\"removed\":2,\"found_empty\":1,\"would_remove\":1,"
      "\"cant_remove\":1,\"cant_scan\":1,\"moved\":1,\"out_of_memory\":1,\"ignored\":2,"
      "\"removed_junk\":1,\"would_remove_junk\":1,\"excluded\":1,\"too_young\":1,"
      "\"gone\":1,\"errors\":2,\"max_level\":2,\"max_path\":3}\n");
}

// Without -v or -d there is no scanning and no return; with -v, scanning
// has no level.
TEST(JsonWriter, TracesFollowTheSwitches) {
  std::vector<Event> events = {event(EventKind::entering, "T", 1),
                               event(EventKind::leaving, "T", 1)};
  OutputSwitches shown;
  EXPECT_EQ(written<JsonWriter>(events, shown), "");
  shown.viewScan = true;
  EXPECT_EQ(written<JsonWriter>(events, shown),
            "{\"event\":\"scanning\",\"path\":\"T\"}\n");
}

// Quotes, backslashes and control characters are escaped; a path that is
// not UTF-8 shows U+FFFD for each stray byte, and its bytes in base64.
TEST(JsonWriter, OddNamesStayWholeAndExact) {
  struct Case {
    const char* path;
    const char* json;
  } cases[] = {
      {"a\"b\\c", "{\"event\":\"removed\",\"path\":\"a\\\"b\\\\c\"}\n"},
      {"x\ny\tz\x1b[31m\x7f",
       "{\"event\":\"removed\",\"path\":\"x\\u000ay\\u0009z\\u001b[31m\x7f\"}\n"},
      {"\xe6\x97\xa5 \xf0\x9f\x98\x80",
       "{\"event\":\"removed\",\"path\":\"\xe6\x97\xa5 \xf0\x9f\x98\x80\"}\n"},
      {"\xff", "{\"event\":\"removed\",\"path\":\"\xef\xbf\xbd\",\"path_base64\":\"/w==\"}\n"},
      {"T/\xc3", "{\"event\":\"removed\",\"path\":\"T/\xef\xbf\xbd\","
                 "\"path_base64\":\"VC/D\"}\n"},
      {"\xed\xa0\x80",  // a surrogate, which UTF-8 may not hold
       "{\"event\":\"removed\",\"path\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\","
       "\"path_base64\":\"7aCA\"}\n"},
  };
  for (const Case& c : cases) {
    OutputSwitches shown;
    EXPECT_EQ(written<JsonWriter>({event(EventKind::removed, c.path)}, shown), c.json);
  }
}

TEST(NullWriter, ResultPathsEndedByNulAndTheRestAsText) {
  StringSink pathSink, textSink;
  OutputJournal paths(pathSink, '\0'), text(textSink);
  OutputSwitches shown;
  shown.viewScan = true;
  TextWriter others(text, shown);
  NullWriter writer(paths, others);
  const char* odd = "T/new\nline";
  for (const Event& e : {event(EventKind::entering, "T", 1), event(EventKind::removed, odd),
                         event(EventKind::foundEmpty, "T/b"),
                         event(EventKind::wouldRemove, "T/c"),
                         event(EventKind::cantRemove, "T/d", 2, 13)}) {
    writer.record(e);
  }
  paths.flush();
  text.flush();
  EXPECT_EQ(pathSink.text, std::string("T/new\nline\0T/b\0T/c\0", 19));
  EXPECT_EQ(textSink.text, "Scaning T\nCan't remove [13] T/d\n");
}

// Every event through the tally, as the driver puts it in front of the
// writer: the summary carries the count of each kind, the errors (whatever
// failed, a directory moved away among them), and, as -d counts them, the
// deepest level and the longest path entered.
TEST(Tally, TheSummaryCarriesTheCountsOfEveryKind) {
  StringSink sink;
  OutputJournal out(sink);
  OutputSwitches shown;
  shown.diagTrace = true;
  JsonWriter writer(out, shown);
  Tally tally(shown, writer);
  for (const Event& e : everyEvent()) tally.record(e);
  out.flush();
  std::string lines = sink.text;
  EXPECT_EQ(lines.substr(lines.rfind("{\"event\":\"summary\"")),
            "{\"event\":\"summary\",\"removed\":2,\"found_empty\":1,\"would_remove\":1,"
            "\"cant_remove\":1,\"cant_scan\":1,\"moved\":1,\"out_of_memory\":1,\"ignored\":2,"
            "\"removed_junk\":1,\"would_remove_junk\":1,\"excluded\":1,\"too_young\":1,"
            "\"gone\":1,\"errors\":3,\"max_level\":2,\"max_path\":3}\n");
  EXPECT_EQ(tally.counts().failures, 6);  // the errors, out of memory, and both ignored
}

// What fails, in a sweep or in a restore, is an error and a failure; what
// is passed over (out of memory, a path ignored) and what no event tells
// of are failures alone; the rest is neither.
TEST(Tally, ErrorsAndFailures) {
  struct Case {
    EventKind kind;
    int errors, failures;
  } cases[] = {
      {EventKind::cantRemove, 1, 1},  {EventKind::cantScan, 1, 1},
      {EventKind::cantRecord, 1, 1},  {EventKind::moved, 1, 1},
      {EventKind::cantRestore, 1, 1}, {EventKind::restoredWithout, 1, 1},
      {EventKind::outOfMemory, 0, 1}, {EventKind::ignored, 0, 1},
      {EventKind::removed, 0, 0},     {EventKind::restored, 0, 0},
      {EventKind::gone, 0, 0},        {EventKind::tooYoung, 0, 0},
  };
  for (const Case& c : cases) {
    EventRecorder events;
    OutputSwitches shown;
    Tally tally(shown, events);
    for (const char* path : {"T/a", "T/b"}) {
      Event e = event(c.kind, path, 2, 13);
      e.field = "owner";
      tally.record(e);
    }
    ASSERT_EQ(events.events.size(), 2u);
    const std::string& what = events.events[0];
    EXPECT_EQ(tally.counts().of(c.kind), 2) << what;
    EXPECT_EQ(tally.counts().errors, 2 * c.errors) << what;
    EXPECT_EQ(tally.counts().failures, 2 * c.failures) << what;
    tally.countFailure();
    EXPECT_EQ(tally.counts().errors, 2 * c.errors) << what;
    EXPECT_EQ(tally.counts().failures, 2 * c.failures + 1) << what;
  }
}

// The maxima are kept only while -d stands: on Windows /d holds for the
// paths after it alone.
TEST(Tally, TheMaximaAreOfThePathsTracedAlone) {
  EventRecorder events;
  OutputSwitches shown;
  Tally tally(shown, events);
  tally.record(event(EventKind::entering, "T/deep/er", 3));
  shown.diagTrace = true;
  tally.record(event(EventKind::entering, "U", 1));
  tally.record(event(EventKind::entering, "U/a", 2));
  shown.diagTrace = false;
  tally.record(event(EventKind::entering, "V/a/b/c/d", 5));
  EXPECT_EQ(tally.counts().maxLevel, 2);
  EXPECT_EQ(tally.counts().maxPathLength, 3);
  EXPECT_EQ(tally.counts().of(EventKind::entering), 4);
}

}  // namespace

namespace {

// An output that stays blocked while an interrupt is noted, as a pipe whose
// reader has not yet read does, and takes everything the interrupt's last
// writes give it. It keeps what it is given in a file, for the process that
// watches this one end.
class BlockedWhileInterruptedSink final : public OutputSink {
 public:
  explicit BlockedWhileInterruptedSink(std::FILE* file) : file_(file) {}
  long write(const char* bytes, std::size_t size) override {
    std::fwrite(bytes, 1, size, file_);
    std::fflush(file_);
    return static_cast<long>(size);
  }
  bool waitWritable(int, const volatile std::sig_atomic_t* stop) override {
    return !(stop && *stop);
  }
  std::size_t atomicSize() const override { return 0; }
  bool interactive() const override { return false; }
  bool onStatusTerminal() const override { return false; }

 private:
  std::FILE* file_;
};

}  // namespace

// A step taken while an interrupt waits (deferred) still has its line: one
// that no longer fits in the buffer, which the interrupt stopped writing,
// goes out with the rest when the run ends by the signal. Run in a child
// process, which the signal ends.
TEST(OutputJournal, ALineThatMeetsAWaitingInterruptIsWrittenWithTheRest) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string want;
  for (int i = 0; i < 8000; i++) want += "Removed T/d" + std::to_string(i) + "\n";
  EXPECT_EXIT(
      {
        BlockedWhileInterruptedSink sink(file);
        OutputJournal out(sink);
        writeOutOnInterrupt(out);
        installInterruptHandlers();
        deferInterrupts(true);
        interruptRun(SIGTERM);
        for (int i = 0; i < 8000; i++) out.line("Removed %s%d\n", "T/d", i);
        interruptNow();
      },
      testing::KilledBySignal(SIGTERM), "");
  std::rewind(file);
  std::string got;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) got.append(chunk, n);
  std::fclose(file);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the last line written: "
                           << got.substr(got.rfind('\n', got.size() - 2) + 1);
}
