#include "adapter_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = AdapterLine::Clock;
using Bytes = std::vector<uint8_t>;

// At 10,000 baud a byte takes a millisecond; chunks of 4 bytes.
constexpr int64_t kBaud = 10000;
constexpr size_t kChunk = 4;

// Answer is what the device puts on the line: n bytes, ready to go at
// ready, handed to the line at at (chunks due before at have gone by then).
struct Answer {
  std::chrono::nanoseconds at;
  std::chrono::nanoseconds ready;
  size_t n;
};

struct Chunk {
  std::chrono::nanoseconds due;
  Bytes bytes;
  bool operator==(const Chunk&) const = default;
};

void PrintTo(const Chunk& c, std::ostream* os) {
  *os << "{" << c.due.count() << " ns, " << c.bytes.size() << " bytes:";
  for (uint8_t b : c.bytes) *os << " " << int{b};
  *os << "}";
}

// Drain takes every chunk due by until, checking that none comes early.
void Drain(AdapterLine& line, Clock::time_point t0, std::chrono::nanoseconds until, std::vector<Chunk>& out) {
  while (std::optional<Clock::time_point> due = line.NextDue()) {
    if (*due - t0 > until) return;
    EXPECT_TRUE(line.TakeDue(*due - 1ns).empty()) << "a chunk was handed over before its time";
    std::span<const uint8_t> c = line.TakeDue(*due);
    out.push_back({*due - t0, Bytes(c.begin(), c.end())});
  }
}

// Each answer's bytes are numbered on from the last answer's, so that the
// order shows.
TEST(AdapterLineTest, ChunksFollowTheLinesBytesAndGoWhenTheLineFallsIdle) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::vector<std::pair<std::chrono::nanoseconds, size_t>> want;  // each chunk: when, how many bytes
  };
  const std::vector<Case> cases = {
      {"a short answer goes whole once its last byte is through", {{0ms, 0ms, 3}}, {{3ms, 3}}},
      {"a long one in chunks, the last one short", {{0ms, 0ms, 10}}, {{4ms, 4}, {8ms, 4}, {10ms, 2}}},
      {"the line starts when the answer is ready", {{0ms, 5ms, 2}}, {{7ms, 2}}},
      {"an answer ready while the line is busy follows with no gap, in the same chunks",
       {{0ms, 0ms, 3}, {0ms, 2ms, 3}}, {{4ms, 4}, {6ms, 2}}},
      {"ready just as the line's last byte is through: still no gap", {{0ms, 0ms, 2}, {0ms, 2ms, 2}}, {{4ms, 4}}},
      {"an idle line between two answers ends a chunk", {{0ms, 0ms, 3}, {0ms, 5ms, 3}}, {{3ms, 3}, {8ms, 3}}},
      {"a chunk handed over stays handed: the next answer starts a burst of its own",
       {{0ms, 0ms, 3}, {4ms, 1ms, 3}}, {{3ms, 3}, {6ms, 3}}},
      {"an answer that joins a burst under way fills its chunk", {{0ms, 0ms, 6}, {5ms, 5ms, 3}},
       {{4ms, 4}, {8ms, 4}, {9ms, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterLine line(kBaud, kChunk);
    const Clock::time_point t0{};
    std::vector<Chunk> got;
    Bytes sent;
    for (const Answer& a : c.answers) {
      Drain(line, t0, a.at, got);
      Bytes bytes;
      for (size_t i = 0; i < a.n; i++) bytes.push_back(static_cast<uint8_t>(sent.size() + i));
      sent.insert(sent.end(), bytes.begin(), bytes.end());
      line.Send(bytes, t0 + a.ready);
    }
    Drain(line, t0, 1h, got);
    std::vector<Chunk> want;
    size_t at = 0;
    for (auto [due, n] : c.want) {
      want.push_back({due, Bytes(sent.begin() + static_cast<long>(at), sent.begin() + static_cast<long>(at + n))});
      at += n;
    }
    EXPECT_EQ(got, want);
  }
}

// At 460,800 baud a byte takes 21.7 µs; a time between two nanoseconds is
// rounded up, so that no byte comes early.
TEST(AdapterLineTest, AtARealSpeedEachWayRoundsUp) {
  AdapterLine line(460800, 62);
  const Clock::time_point t0{};
  EXPECT_EQ(line.Received(t0, 17) - t0, 368924ns) << "a request of 17 bytes";
  EXPECT_EQ(line.Received(t0 + 100us, 326) - t0, 368924ns + 7074653ns) << "behind the bytes before it";
  line.Send(Bytes(17), t0);
  EXPECT_EQ(line.NextDue(), t0 + 368924ns) << "an answer of 17 bytes";
}

}  // namespace
}  // namespace bench
