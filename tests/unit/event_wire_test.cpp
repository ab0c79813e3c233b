// The events of a subtree walked on another rank, as they cross: every
// field comes back as it went, whatever the paths share, batch after
// batch; and bytes that make no event end the batch, never the reader.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cluster/event_wire.h"

namespace {

struct Sent {
  EventKind kind;
  std::string path;
  int level;
  int error;
  bool unopened;
  Ignored why;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
  return out << static_cast<int>(s.kind) << " '" << s.path << "' " << s.level << " "
             << s.error << (s.unopened ? " unopened " : " ") << static_cast<int>(s.why);
}

void add(EventWriter& writer, const Sent& s) {
  Event event{s.kind};
  event.path = s.path.c_str();
  event.pathLength = s.path.size();
  event.level = s.level;
  event.error = s.error;
  event.unopened = s.unopened;
  event.why = s.why;
  writer.add(event);
}

std::vector<Sent> readAll(const std::vector<char>& batch) {
  std::vector<Sent> got;
  EventReader reader(batch.data(), batch.size());
  Event event{EventKind::summary};
  while (reader.next(event)) {
    EXPECT_EQ(event.path[event.pathLength], '\0');
    got.push_back(Sent{event.kind, std::string(event.path, event.pathLength), event.level,
                       event.error, event.unopened, event.why});
  }
  return got;
}

const std::vector<Sent> kEvents = {
    {EventKind::entering, "T/a", 2, 0, false, Ignored::none},
    {EventKind::removed, "T/a/b", 3, 0, true, Ignored::none},
    {EventKind::cantRemove, "T/a/b2", 3, 13, false, Ignored::none},
    {EventKind::cantScan, "T/a/b2/\xc3\xa9\x01 x", 4, INT_MAX, false, Ignored::none},
    {EventKind::ignored, "T/a/.git", 3, 0, false, Ignored::versionControl},
    {EventKind::excluded, "T", 1, 0, false, Ignored::none},
    {EventKind::gone, "", 0, 0, false, Ignored::none},
    {EventKind::removedJunk, "T/a/Thumbs.db", 3, -1, false, Ignored::none},
    {EventKind::leaving, "T/a", 2, 0, false, Ignored::none},
    {EventKind::gone, std::string(5000, 'p'), INT_MAX, 2, true, Ignored::none},
};

TEST(EventWire, EveryFieldComesBackBatchAfterBatch) {
  EventWriter writer;
  for (int round = 0; round < 3; round++) {
    for (const Sent& s : kEvents) add(writer, s);
    EXPECT_EQ(readAll(writer.take()), kEvents) << "batch " << round;
    EXPECT_EQ(writer.size(), 0u);
  }
}

TEST(EventWire, BytesThatMakeNoEventEndTheBatch) {
  EventWriter writer;
  for (const Sent& s : kEvents) add(writer, s);
  std::vector<char> whole = writer.take();
  // Every batch cut short reads back a prefix of the events, and no more.
  for (std::size_t size = 0; size < whole.size(); size++) {
    std::vector<char> cut(whole.begin(), whole.begin() + static_cast<long>(size));
    std::vector<Sent> got = readAll(cut);
    ASSERT_LT(got.size(), kEvents.size()) << size;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), kEvents.begin())) << size;
  }
  const std::vector<std::vector<char>> junk = {
      {static_cast<char>(0x3F)},                       // no such kind
      {0, 1, 0, 5, 1, 'x'},                           // keeps more than the path before
      {0, 1, 0, 0, static_cast<char>(0x7F), 'x'},     // adds more than there is
      {0, static_cast<char>(0x80), static_cast<char>(0x80)},  // a varint without end
  };
  for (const std::vector<char>& bytes : junk) EXPECT_TRUE(readAll(bytes).empty());
}

}  // namespace
