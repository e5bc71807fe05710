/*
 * Tests Backlog's first-in first-out order across a wrap of its slots, its bound and byte count,
 * the blocking of Pop and how Close ends it. It also drives DropReport through a table of timed
 * steps. Each step checks the count or wait the report returns at that moment.
 */
#include "udpserver/backlog.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace udpserver {
namespace {

using namespace std::chrono_literals;

// Each fill value marks which datagram a buffer came from, so a comparison shows both order and
// content.
std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

TEST(BacklogTest, KeepsOrderUpToItsBoundAndCountsBytes) {
  Backlog q(3);
  UDPAddr none;
  // Two rounds so the slots wrap around.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(q.Push(Bytes(5, 1), none));
    // A zero-length datagram still takes one of the three slots and adds nothing to the byte
    // count.
    EXPECT_TRUE(q.Push(Bytes(0, 2), none));
    EXPECT_TRUE(q.Push(Bytes(7, 3), none));
    EXPECT_FALSE(q.Push(Bytes(9, 4), none)) << "full: dropped";
    EXPECT_EQ(q.Size(), 3u);
    // 5 + 0 + 7 = 12; the refused 9-byte datagram is in neither count.
    EXPECT_EQ(q.Bytes(), 12u);
    Datagram d;
    ASSERT_TRUE(q.Pop(d));
    EXPECT_EQ(d.data, Bytes(5, 1));
    EXPECT_TRUE(q.Push(Bytes(2, 5), none)) << "a slot is free again";
    // After one Pop, head is 1 and count 2, so the pushed datagram went into slot (1 + 2) % 3 = 0
    // and must come out after the two older ones.
    for (auto want : {Bytes(0, 2), Bytes(7, 3), Bytes(2, 5)}) {
      ASSERT_TRUE(q.Pop(d));
      EXPECT_EQ(d.data, want);
    }
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(q.Bytes(), 0u);
  }
}

TEST(BacklogTest, CloseLetsWaitingDatagramsOutThenEnds) {
  Backlog q(4);
  UDPAddr none;
  ASSERT_TRUE(q.Push(Bytes(1, 9), none));
  q.Close();
  EXPECT_FALSE(q.Push(Bytes(1, 8), none)) << "no push after close";
  Datagram d;
  ASSERT_TRUE(q.Pop(d));
  EXPECT_EQ(d.data, Bytes(1, 9));
  // The queue is both empty and closed, so Pop returns false at once instead of waiting.
  EXPECT_FALSE(q.Pop(d));
}

TEST(BacklogTest, PopWaitsForPushAndForClose) {
  Backlog q(4);
  auto popped = std::async(std::launch::async, [&] {
    Datagram d;
    bool ok = q.Pop(d);
    return ok ? d.data : std::vector<uint8_t>{};
  });
  // The 20 ms timeout shows only that Pop is still blocked; the later Push must wake it.
  EXPECT_EQ(popped.wait_for(20ms), std::future_status::timeout) << "nothing to pop yet";
  ASSERT_TRUE(q.Push(Bytes(3, 7), UDPAddr()));
  ASSERT_EQ(popped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(popped.get(), Bytes(3, 7));

  auto ended = std::async(std::launch::async, [&] {
    Datagram d;
    return q.Pop(d);
  });
  // Close wakes the blocked Pop, which finds nothing queued and returns false.
  q.Close();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
}

// Each step happens at a time in milliseconds and says what the report
// must return: the count to log, or 0 for no line.
TEST(DropReportTest, LogsAtMostOnceASecondAndLosesNoCount) {
  enum Kind { Drop, Due, Wait };
  struct Step {
    int ms;
    Kind kind;
    int64_t want;  // the count for Drop and Due; the wait in ms for Wait
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing dropped", {{0, Due, 0}, {0, Wait, -1}, {5000, Due, 0}}},
      {"the first drop logs at once", {{0, Drop, 1}, {0, Wait, -1}}},
      {"drops within the second wait for the next line",
       {{0, Drop, 1}, {100, Drop, 0}, {999, Drop, 0}, {999, Due, 0}, {999, Wait, 1}, {1000, Due, 2}}},
      {"a burst that ended is logged by the next datagram",
       {{0, Drop, 1}, {10, Drop, 0}, {20, Drop, 0}, {2500, Due, 2}, {2600, Due, 0}}},
      {"a steady flood logs once a second",
       {{0, Drop, 1},  {400, Drop, 0}, {800, Drop, 0}, {1200, Drop, 3}, {1600, Drop, 0},
        {2000, Drop, 0}, {2199, Drop, 0}, {2200, Drop, 4}}},
      {"a new burst after quiet logs at once", {{0, Drop, 1}, {5000, Drop, 1}, {5001, Drop, 0}}},
      {"the wait is rounded up and never negative",
       {{0, Drop, 1}, {300, Drop, 0}, {300, Wait, 700}, {999, Wait, 1}, {1000, Wait, 0}, {4000, Wait, 0}}},
  };
  using Clock = DropReport::Clock;
  // All cases share one base time, but each gets a new DropReport, so no lastLine carries over
  // between them.
  const Clock::time_point t0 = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropReport r;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("at " + std::to_string(s.ms) + " ms");
      Clock::time_point now = t0 + std::chrono::milliseconds(s.ms);
      // In the steady flood, a line at 0 ms holds the drops at 400, 800 and 1200 ms until 1200 ms,
      // which returns 3. The next line is due at 2200 ms, covering 1600, 2000, 2199 and 2200 ms:
      // 4.
      switch (s.kind) {
        case Drop: EXPECT_EQ(static_cast<int64_t>(r.Dropped(now)), s.want); break;
        case Due: EXPECT_EQ(static_cast<int64_t>(r.Due(now)), s.want); break;
        case Wait: EXPECT_EQ(r.WaitMs(now), s.want); break;
      }
    }
  }
}

}  // namespace
}  // namespace udpserver
