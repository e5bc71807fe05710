#include "line_pacing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sim {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// At 10,000 bits per second a byte takes exactly 1 ms on the line.
constexpr int64_t kBaud = 10000;
const Clock::time_point t0 = Clock::time_point() + 1h;

Clock::time_point At(std::chrono::nanoseconds d) { return t0 + d; }

TEST(WireTest, Table) {
  struct Step {
    std::chrono::nanoseconds at;
    size_t n;
    std::chrono::nanoseconds want;
  };
  struct Case {
    std::string name;
    int64_t baud;
    std::vector<Step> steps;
  } cases[] = {
      {"an idle line starts at once", kBaud, {{0ms, 5, 5ms}}},
      {"a busy line queues", kBaud, {{0ms, 5, 5ms}, {1ms, 2, 7ms}}},
      {"an idle gap is not made up for", kBaud, {{0ms, 1, 1ms}, {10ms, 1, 11ms}}},
      {"byte by byte is the same as at once", kBaud, {{0ms, 1, 1ms}, {0ms, 1, 2ms}, {0ms, 1, 3ms}}},
      {"460800 baud, 20 bytes", 460800, {{0ms, 20, 434028ns}}},
      {"rounded up, never early", 3, {{0ms, 1, 3333333334ns}}},
      {"no pacing", 0, {{2ms, 100, 2ms}, {1ms, 100, 1ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(c.baud);
    for (const Step& s : c.steps) EXPECT_EQ(w.Pass(At(s.at), s.n) - t0, s.want);
  }
}

// Chunk records when each chunk of the answers may be written, and which
// bytes it holds, by asking at every due time as the simulator does.
struct Chunk {
  std::chrono::nanoseconds due;
  std::vector<uint8_t> bytes;
  bool operator==(const Chunk&) const = default;
};

std::vector<Chunk> Drain(PacedLine& line) {
  std::vector<Chunk> chunks;
  while (std::optional<Clock::time_point> due = line.NextDue()) {
    EXPECT_TRUE(line.TakeDue(*due - 1ns).empty()) << "a chunk was handed out before its time";
    std::span<const uint8_t> c = line.TakeDue(*due);
    chunks.push_back({*due - t0, {c.begin(), c.end()}});
  }
  return chunks;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, size_t from, size_t n) {
  return {b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n)};
}

// A 5-byte request and a 15-byte answer: the answer's last byte arrives 20
// byte times after the request's first, not at once.
TEST(PacedLineTest, AShortAnswerTakesItsTimeAfterItsRequestHasCrossed) {
  PacedLine line(kBaud, 0us);
  Clock::time_point crossed;
  for (int i = 0; i < 5; i++) crossed = line.Received(t0, 1);
  EXPECT_EQ(crossed - t0, 5ms);
  const std::vector<uint8_t> answer = Bytes(15);
  line.Answer(answer, crossed);
  EXPECT_EQ(Drain(line), (std::vector<Chunk>{{20ms, answer}}));
}

TEST(PacedLineTest, LongAnswersGoInChunksEachAtItsLastBytesTime) {
  PacedLine line(kBaud, 0us);
  const std::vector<uint8_t> answer = Bytes(40);
  line.Answer(answer, t0);
  EXPECT_EQ(Drain(line), (std::vector<Chunk>{{16ms, Slice(answer, 0, 16)},
                                             {32ms, Slice(answer, 16, 16)},
                                             {40ms, Slice(answer, 32, 8)}}));
}

// The device works on one request after the other, and its answers queue
// for the line out: the second answer is ready 2 ms after the first, but
// the line is still busy with the first.
TEST(PacedLineTest, ProcessingAndTheLineOutQueue) {
  PacedLine line(kBaud, 2ms);
  const std::vector<uint8_t> a = Bytes(4), b = Bytes(4, 100);
  line.Answer(a, At(1ms));
  line.Answer(b, At(1ms));
  EXPECT_EQ(Drain(line), (std::vector<Chunk>{{7ms, a}, {11ms, b}}));
  line.Answer(a, At(30ms));
  EXPECT_EQ(Drain(line), (std::vector<Chunk>{{36ms, a}})) << "an idle line starts afresh";
}

TEST(PacedLineTest, WithoutPacingAnAnswerGoesWholeAfterTheProcessingTime) {
  PacedLine line(0, 3ms);
  const std::vector<uint8_t> answer = Bytes(40);
  EXPECT_EQ(line.Received(At(1ms), 4000) - t0, 1ms);
  line.Answer(answer, At(1ms));
  EXPECT_EQ(Drain(line), (std::vector<Chunk>{{4ms, answer}}));
}

TEST(PacedLineTest, ResetDropsWhatWaitsAndIdlesTheLine) {
  PacedLine line(kBaud, 0us);
  line.Answer(Bytes(40), t0);
  ASSERT_EQ(line.TakeDue(At(16ms)).size(), 16u);
  line.Reset();
  EXPECT_FALSE(line.NextDue()) << "the rest of a cut answer is gone";
  EXPECT_EQ(line.Received(At(20ms), 1) - t0, 21ms);
  line.Answer(Bytes(2), At(20ms));
  EXPECT_EQ(Drain(line), (std::vector<Chunk>{{22ms, Bytes(2)}}));
}

}  // namespace
}  // namespace sim
