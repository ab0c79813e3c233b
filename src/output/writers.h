// The readers of the sweep's report that write the run's output: text as it
// has always been (text_writer.cpp), JSON Lines (json_writer.cpp), and the
// paths alone, each ended by NUL, for xargs -0 (null_writer.cpp).
#pragma once

#include <initializer_list>

#include "base/growable.h"
#include "engine/report.h"
#include "output/output_journal.h"
#include "output/output_switches.h"

// Each event as its line, by the switches as they stand. On a
// terminal, a path shows its control characters and the bytes that are not
// UTF-8 as "?". A path named that the default excludes keep is said on
// `errors` (by default `out`), with `sweepsKept`, the option that sweeps it.
class TextWriter final : public Report {
 public:
  TextWriter(OutputJournal& out, const OutputSwitches& switches, OutputJournal* errors = nullptr,
             const char* sweepsKept = "--no-default-excludes");
  void record(const Event& event) override;

  // What fills a conversion of a line's format (messages.h): a text for %s,
  // a number for %d, the only conversions the lines hold.
  struct Value {
    Value(const char* text);
    Value(const char* text, std::size_t size) : text(text), size(size) {}
    Value(int number) : number(number), isNumber(true) {}
    const char* text = nullptr;
    std::size_t size = 0;
    int number = 0;
    bool isNumber = false;
  };

 private:
  Value shownPath(const Event& event);
  void put(OutputJournal& to, const char* format, std::initializer_list<Value> values);
  void put(const char* format, std::initializer_list<Value> values) {
    put(out_, format, values);
  }

  OutputJournal& out_;
  OutputJournal& errors_;
  const char* sweepsKept_;
  const OutputSwitches& switches_;
  bool escaped_;
  Growable<char> shown_;
};

// Each event as one JSON object on a line of its own, in UTF-8; the last is
// the summary, with the run's counts.
class JsonWriter final : public Report {
 public:
  JsonWriter(OutputJournal& out, const OutputSwitches& switches);
  void record(const Event& event) override;

 private:
  void begin(const char* name);
  void field(const char* name, long long value);
  void count(const Counts& counts, EventKind kind);
  void summary(const Counts& counts);
  void path(const Event& event);
  void end();

  OutputJournal& out_;
  const OutputSwitches& switches_;
  Growable<char> line_;
  Growable<char> utf8_;
};

// The paths of the run's result (removed, found empty, or would remove),
// each ended by NUL, on `paths`; every other event goes to `others`.
class NullWriter final : public Report {
 public:
  NullWriter(OutputJournal& paths, Report& others) : paths_(paths), others_(others) {}
  void record(const Event& event) override;

 private:
  OutputJournal& paths_;
  Report& others_;
};
