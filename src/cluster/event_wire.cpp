/*
 * Packs events into a byte batch and reads them back. Each record is a head byte holding the kind
 * in its low six bits and 0x40 for unopened, then a reason byte for ignored events only. Varints
 * follow for level, error, the count of bytes shared with the previous path and the count added,
 * then the added bytes. The writer's last_ and the reader's path_ hold the previous path, so a
 * batch must be read from its start, in order, by one reader.
 */
#include "cluster/event_wire.h"

#include <cstdint>

namespace {

constexpr unsigned char kUnopened = 0x40;
static_assert(kEventKinds <= kUnopened, "a kind takes the low six bits");

void putVarint(std::vector<char>& out, std::uint64_t value) {
  // Seven bits go in each byte, low bits first, with the high bit set when more follow: 300
  // becomes 0xAC 0x02.
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>(value | 0x80));
  out.push_back(static_cast<char>(value));
}

bool getVarint(const char*& at, const char* end, std::uint64_t& value) {
  value = 0;
  // This fails at the batch's end without a final byte, or after ten bytes, when shift reaches 70.
  for (int shift = 0; at < end && shift < 64; shift += 7) {
    auto byte = static_cast<unsigned char>(*at++);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return true;
  }
  return false;
}

}  // namespace

void EventWriter::add(const Event& event) {
  std::size_t kept = 0;
  // This finds the prefix shared with the previous path: after "a/b/c", the path "a/b/d" keeps 4
  // bytes and adds 1.
  std::size_t most = last_.size() < event.pathLength ? last_.size() : event.pathLength;
  while (kept < most && last_[kept] == event.path[kept]) kept++;
  std::size_t added = event.pathLength - kept;
  batch_.push_back(static_cast<char>(static_cast<unsigned char>(event.kind) |
                                     (event.unopened ? kUnopened : 0)));
  if (event.kind == EventKind::ignored) batch_.push_back(static_cast<char>(event.why));
  putVarint(batch_, static_cast<std::uint32_t>(event.level));
  putVarint(batch_, static_cast<std::uint32_t>(event.error));
  putVarint(batch_, kept);
  putVarint(batch_, added);
  batch_.insert(batch_.end(), event.path + kept, event.path + event.pathLength);
  last_.resize(kept);
  last_.insert(last_.end(), event.path + kept, event.path + event.pathLength);
}

std::vector<char> EventWriter::take() {
  std::vector<char> batch;
  batch.swap(batch_);
  last_.clear();
  return batch;
}

bool EventReader::next(Event& event) {
  if (at_ >= end_) return false;
  auto head = static_cast<unsigned char>(*at_++);
  // A kind outside the known range makes the bytes no event.
  if ((head & ~kUnopened) >= kEventKinds) return false;
  event = Event{static_cast<EventKind>(head & ~kUnopened)};
  event.unopened = (head & kUnopened) != 0;
  if (event.kind == EventKind::ignored) {
    if (at_ >= end_) return false;
    event.why = static_cast<Ignored>(*at_++);
  }
  // path_ keeps a NUL after each path so that event.path can be a C string. The NUL is dropped
  // here so the shared prefix is counted without it.
  if (!path_.empty()) path_.pop_back();  // the last path's NUL
  std::uint64_t level, error, kept, added;
  if (!getVarint(at_, end_, level) || !getVarint(at_, end_, error) ||
      !getVarint(at_, end_, kept) || !getVarint(at_, end_, added) || kept > path_.size() ||
      added > static_cast<std::uint64_t>(end_ - at_)) {
    return false;
  }
  event.level = static_cast<int>(static_cast<std::uint32_t>(level));
  event.error = static_cast<int>(static_cast<std::uint32_t>(error));
  path_.resize(kept);
  path_.insert(path_.end(), at_, at_ + added);
  at_ += added;
  path_.push_back('\0');
  event.path = path_.data();
  event.pathLength = path_.size() - 1;
  return true;
}
