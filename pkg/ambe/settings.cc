#include "ambe/settings.h"

#include <algorithm>
#include <utility>

#include "ambe/parser.h"
#include "base/log.h"

namespace ambe {

SettingsMemory::SettingsMemory() {
  bytes.reserve(MaxBytes);
  slots.reserve(MaxPackets);
}

void SettingsMemory::Remember(std::span<const uint8_t> packet) {
  // The parser never passes a longer packet; a shorter one is no packet.
  if (packet.size() < headSize || packet[3] != controlType || packet.size() > MaxBytes) return;
  base::MutexLock lock(mu);
  sendings++;
  size_t offset = 0;
  for (size_t i = 0; i < slots.size(); offset += slots[i++].size) {
    if (slots[i].size != packet.size() || !std::equal(packet.begin(), packet.end(), bytes.begin() + offset)) {
      continue;
    }
    // A client that sends the same setting again and again, the common
    // case, costs a comparison and no move.
    if (i + 1 == slots.size()) {
      slots[i].sent = sendings;
      return;
    }
    drop(i, offset);
    break;
  }
  while (slots.size() == MaxPackets || bytes.size() + packet.size() > MaxBytes) drop(0, 0);
  // Within the room reserved at construction: no allocation.
  bytes.insert(bytes.end(), packet.begin(), packet.end());
  slots.push_back({packet.size(), sendings});
}

void SettingsMemory::drop(size_t index, size_t offset) {
  const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
  bytes.erase(from, from + static_cast<std::ptrdiff_t>(slots[index].size));
  slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<SettingsMemory::Entry> SettingsMemory::Since(uint64_t sent) const {
  base::MutexLock lock(mu);
  std::vector<Entry> out;
  size_t offset = 0;
  for (const Slot& s : slots) {
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    if (s.sent > sent) out.push_back({s.sent, std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(s.size))});
    offset += s.size;
  }
  return out;
}

std::string RestoreLine(const RestoreResult& r, const std::string& path) {
  if (r.Total == 0) return {};
  if (r.Restored == r.Total) return base::Sprintf("Restored %d device settings on %s", r.Restored, path);
  return base::Sprintf("Restored %d of %d device settings on %s; %d got no answer", r.Restored, r.Total, path,
                       r.Total - r.Restored);
}

namespace {

// Deadline is a source that ends at a moment: the port's reads until then,
// the end of the stream afterwards, or as soon as stopping says so. A
// parser over it waits for an answer no longer than the moment allows.
class Deadline : public base::Reader {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline(base::Reader& source, const std::function<bool()>& stopping) : source(source), stopping(stopping) {}
  void Set(Clock::time_point t) { until = t; }
  base::IoResult Read(std::span<uint8_t> buf) override {
    if (Clock::now() >= until || (stopping && stopping())) return {0, base::ErrEOF()};
    return source.Read(buf);
  }

 private:
  base::Reader& source;
  const std::function<bool()>& stopping;
  Clock::time_point until{};
};

enum class Answer { Came, Missing, PortLost };

// AwaitAnswer reads until one whole packet has come (its bytes are
// dropped) or the source has ended.
Answer AwaitAnswer(Parser& parser, std::vector<uint8_t>& scratch) {
  for (;;) {
    scratch.clear();
    auto [n, err] = parser.NextInto(scratch);
    if (!err) return Answer::Came;
    if (err == base::ErrEOF()) return Answer::Missing;
    if (err.Text() == PortErrorText(PortErrorKind::PortClosed)) return Answer::PortLost;
    // Noise on the line, or a closed port met inside a packet (the next
    // scan meets it again): go on reading until the deadline.
  }
}

}  // namespace

RestoreResult RestoreSettings(PortHandle& port, const SettingsMemory& memory, const std::string& path,
                              RestoreCounts* counts, const std::function<bool()>& stopping,
                              std::chrono::milliseconds answerWait) {
  Deadline source(port, stopping);
  Parser parser = NewParser(source);
  std::vector<uint8_t> scratch;
  RestoreResult r;
  bool ended = false;
  uint64_t seen = 0;
  // Packets that clients send during the replay are dropped by the manager,
  // so each round takes those that came during the one before. A client
  // that sends a control packet all the time must not hold the device
  // back for ever: a few rounds close the gap.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds && !ended; round++) {
    std::vector<SettingsMemory::Entry> entries = memory.Since(seen);
    if (entries.empty()) break;
    seen = entries.back().Sent;
    r.Total += entries.size();
    for (const SettingsMemory::Entry& e : entries) {
      if (ended || (stopping && stopping())) {
        ended = true;
        break;
      }
      if (auto [n, err] = port.WriteAll(e.Bytes); err) {
        ended = true;
        break;
      }
      source.Set(Deadline::Clock::now() + answerWait);
      const Answer a = AwaitAnswer(parser, scratch);
      if (a == Answer::Came) r.Restored++;
      if (a == Answer::PortLost) ended = true;
    }
  }
  if (counts != nullptr) {
    counts->Restored.Add(r.Restored);
    counts->Unanswered.Add(r.Total - r.Restored);
  }
  if (std::string line = RestoreLine(r, path); !line.empty()) base::LogLine(line);
  return r;
}

}  // namespace ambe
