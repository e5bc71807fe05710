// The soak run's own judgement: how a datagram is classified against the
// requests sent, where each count falls among the windows, when the device
// is unplugged, what counts as growth, and the shapes of log lines.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver.h"
#include "ledger.h"
#include "logkinds.h"
#include "tally.h"
#include "usage.h"

namespace soak {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Join(const Bytes& a, const Bytes& b) {
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

Bytes Flip(Bytes b, size_t at) {
  b[at] ^= 0x01;
  return b;
}

Bytes DropLast(Bytes b) {
  b.pop_back();
  return b;
}

const Bytes kProductAnswer = {0x61, 0x00, 0x0b, 0x00, 0x30, 'A', 'M', 'B', 'E', 'S', 'I', 'M', '-', '1', 0x00};

TEST(LedgerTest, JudgesEachDatagramAgainstTheRequestsSent) {
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    std::vector<Outcome> want;
  } cases[] = {
      {"answers in order", {ExpectedAnswer(0), ExpectedAnswer(1), ExpectedAnswer(2), ExpectedAnswer(3)},
       {Outcome::Answered, Outcome::Answered, Outcome::Answered, Outcome::Answered}},
      {"a gap is no reordering", {ExpectedAnswer(0), ExpectedAnswer(3)}, {Outcome::Answered, Outcome::Answered}},
      {"an answer after a later one", {ExpectedAnswer(2), ExpectedAnswer(1), ExpectedAnswer(3)},
       {Outcome::Answered, Outcome::Reordered, Outcome::Answered}},
      {"the same answer twice", {ExpectedAnswer(1), ExpectedAnswer(1)}, {Outcome::Answered, Outcome::Duplicate}},
      {"a byte changed in the last sample", {Flip(ExpectedAnswer(1), ExpectedAnswer(1).size() - 1)},
       {Outcome::Garbled}},
      {"the check byte of a channel answer changed", {Flip(ExpectedAnswer(0), ExpectedAnswer(0).size() - 1)},
       {Outcome::Garbled}},
      {"another request's id in the answer", {Flip(ExpectedAnswer(2), 4 + 2 + 3)}, {Outcome::Garbled}},
      {"two packets in one datagram", {Join(ExpectedAnswer(0), ExpectedAnswer(1))}, {Outcome::Garbled}},
      {"a packet cut short", {DropLast(ExpectedAnswer(1))}, {Outcome::Garbled}},
      {"no packet", {Bytes{0x00, 0x61}}, {Outcome::Garbled}},
      {"a request never sent", {ExpectedAnswer(40)}, {Outcome::Garbled}},
      {"ambe-ping's answer", {kProductAnswer}, {Outcome::Stray}},
      {"another control packet", {Bytes{0x61, 0x00, 0x02, 0x00, 0x40, 0x00}}, {Outcome::Garbled}},
      {"a speech answer made with the default gain", {DefaultAnswer(1)}, {Outcome::Unset}},
      {"a channel answer made with the default gain", {DefaultAnswer(0)}, {Outcome::Unset}},
      {"the right answer after one made with the default", {DefaultAnswer(2), ExpectedAnswer(2)},
       {Outcome::Unset, Outcome::Answered}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    for (uint32_t id = 0; id < kRequestsPerTick; id++) ledger.Sent(id, id * kMillisecond);
    std::vector<Outcome> got;
    for (const Bytes& d : c.datagrams) got.push_back(ledger.Receive(d, 10 * kMillisecond).outcome);
    EXPECT_EQ(got, c.want);
  }
}

TEST(LedgerTest, AnswersCarryTheirRequestsIdAndDependOnEveryByte) {
  for (uint32_t id : {0u, 1u, 0x01020304u, 0xfffffffeu}) {
    SCOPED_TRACE(id);
    const Bytes request = RequestPacket(id), answer = ExpectedAnswer(id);
    EXPECT_EQ(request.size(), id % 2 == 0 ? 4u + 322 : 4u + 11);
    EXPECT_EQ(answer.size(), id % 2 == 0 ? 4u + 11 : 4u + 322);
    // Speech is answered with channel data and channel data with speech.
    EXPECT_EQ(answer[3], id % 2 == 0 ? 0x01 : 0x02);
    const Bytes idBytes{static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                        static_cast<uint8_t>(id)};
    EXPECT_EQ(Bytes(request.begin() + 6, request.begin() + 10), idBytes);
    EXPECT_EQ(Bytes(answer.begin() + 6, answer.begin() + 10), idBytes);
  }
  EXPECT_NE(ExpectedAnswer(2), ExpectedAnswer(6));
  EXPECT_NE(ExpectedAnswer(3), ExpectedAnswer(7));
}

TEST(LedgerTest, KeepsRoundTripsAndWhatNeverCame) {
  Ledger ledger;
  ledger.Sent(0, 0);
  ledger.Sent(1, 0);
  ledger.Sent(2, 0);
  const Judgement j = ledger.Receive(ExpectedAnswer(1), 7 * kMillisecond);
  EXPECT_EQ(j.outcome, Outcome::Answered);
  EXPECT_EQ(j.rtt, 7 * kMillisecond);
  (void)ledger.Receive(Flip(ExpectedAnswer(2), 12), 9 * kMillisecond);
  EXPECT_FALSE(ledger.Settled(0));
  EXPECT_TRUE(ledger.Settled(1));
  EXPECT_TRUE(ledger.Settled(2)) << "a garbled answer settles its request; it is not lost as well";
}

// Every count lands in the stretch of the run where it happened, and only
// what falls outside the windows (or is no loss) fails the run.
TEST(TallyTest, CountsByWindow) {
  Ledger ledger;
  const Nanos s = kSecond, ms = kMillisecond;
  ledger.Sent(0, 500 * ms);   // answered late, outside
  ledger.Sent(1, 1500 * ms);  // lost in the unplug window
  ledger.Sent(2, 3050 * ms);  // lost around the first ping
  ledger.Sent(3, 4 * s);      // lost outside
  ledger.Sent(4, 4 * s);      // answered, then again: a duplicate outside
  (void)ledger.Receive(ExpectedAnswer(0), 530 * ms);
  (void)ledger.Receive(kProductAnswer, 3060 * ms);
  (void)ledger.Receive(ExpectedAnswer(4), 4010 * ms);
  (void)ledger.Receive(ExpectedAnswer(4), 4020 * ms);
  const std::vector<PingRun> pings{{3020 * ms, 3040 * ms, 1}, {5 * s, 5010 * ms, 0}};
  const Unplug unplug{1 * s, 1800 * ms, 1900 * ms};
  const Windows windows{{UnplugWindow(unplug)}, {PingWindow(pings[0]), PingWindow(pings[1])}};
  EXPECT_EQ(UnplugWindow(unplug).from, 900 * ms);
  EXPECT_EQ(UnplugWindow(unplug).to, 2400 * ms);

  const Tally t = Count(ledger, windows, pings);
  const Counts& out = t.by[static_cast<size_t>(Column::Outside)];
  const Counts& around = t.by[static_cast<size_t>(Column::Pings)];
  const Counts& away = t.by[static_cast<size_t>(Column::Unplugs)];
  EXPECT_EQ(out.sent, 3u);
  EXPECT_EQ(out.answered, 2u);
  EXPECT_EQ(out.late, 1u);
  EXPECT_EQ(out.lost, 1u);
  EXPECT_EQ(out.duplicated, 1u);
  EXPECT_EQ(around.lost, 1u);
  EXPECT_EQ(around.strays, 1u);
  EXPECT_EQ(away.sent, 1u);
  EXPECT_EQ(away.lost, 1u);
  EXPECT_EQ(t.rttOutside, (std::vector<int64_t>{10 * ms, 30 * ms}));
  // The first ping's missing answer came to the soak's socket; the second
  // ping lost both of its answers with nothing to show for them.
  EXPECT_EQ(t.pingAnswered, 1u);
  EXPECT_EQ(t.pingAnsweredAtSoak, 1u);
  EXPECT_EQ(t.pingUnexplained, 2u);
  EXPECT_EQ(AnswerFaults(t), (std::vector<std::string>{"1 answers lost outside the windows",
                                                         "1 answers duplicated outside the windows",
                                                         "2 of ambe-ping's answers lost outside the unplug windows"}));
}

// The client set the gain once; an answer made without it means a device
// that forgot, and fails the run even inside an unplug window.
TEST(TallyTest, AnAnswerMadeWithTheDefaultFailsTheRunWhereverItComes) {
  const Nanos ms = kMillisecond;
  EXPECT_NE(DefaultAnswer(0), ExpectedAnswer(0));
  EXPECT_EQ(SettingPacket(), (Bytes{0x61, 0x00, 0x02, 0x00, 0x40, kGain}));
  Ledger ledger;
  ledger.Sent(0, 1950 * ms);
  (void)ledger.Receive(DefaultAnswer(0), 1960 * ms);
  const Unplug unplug{1000 * ms, 1800 * ms, 1900 * ms};
  const Tally t = Count(ledger, {{UnplugWindow(unplug)}, {}}, {});
  EXPECT_EQ(t.by[static_cast<size_t>(Column::Unplugs)].unset, 1u);
  EXPECT_EQ(t.by[static_cast<size_t>(Column::Unplugs)].lost, 0u) << "it came, with the wrong bytes";
  EXPECT_EQ(AnswerFaults(t),
            std::vector<std::string>{"1 answers made with the device's default setting, not the client's"});
}

TEST(TallyTest, AnUnplugWithoutReturnKeepsItsWindowBounded) {
  const Window w = UnplugWindow({10 * kSecond, 15 * kSecond, -1});
  EXPECT_EQ(w.to, 15 * kSecond + kBackWithin);
}

TEST(PlanTest, UnplugsHalfAnIntervalInAndLeaveRoomAtTheEnd) {
  const Nanos s = kSecond, min = 60 * kSecond, half = kTick / 2;
  struct Case {
    const char* name;
    Plan plan;
    std::vector<Nanos> want;
  } cases[] = {
      {"ten minutes", {10 * min, 10 * min, 5 * s, 5 * s}, {5 * min + half}},
      {"an hour",
       {60 * min, 10 * min, 5 * s, 5 * s},
       {5 * min + half, 15 * min + half, 25 * min + half, 35 * min + half, 45 * min + half, 55 * min + half}},
      {"the smoke run", {1 * min, 60 * s, 5 * s, 5 * s}, {30 * s + half}},
      {"the second would end too close to the end", {1 * min, 30 * s, 5 * s, 5 * s}, {15 * s + half}},
      {"two in a minute", {1 * min, 20 * s, 5 * s, 5 * s}, {10 * s + half, 30 * s + half}},
      {"no room left after the replug", {20 * s, 30 * s, 5 * s, 5 * s}, {}},
      {"never", {60 * min, 0, 5 * s, 5 * s}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnplugTimes(c.plan), c.want);
  }
}

TEST(UsageTest, GrowthIsMeasuredFromTheSettledSample) {
  const Usage base{60 * kSecond, 4000, 9, 5, 1.0, false};
  struct Case {
    const char* name;
    Usage end;
    size_t faults;
  } cases[] = {
      {"the same", {600 * kSecond, 4000, 9, 5, 9.0, false}, 0},
      {"memory up by exactly 1 MiB", {600 * kSecond, 5024, 9, 5, 9.0, false}, 0},
      {"memory up by more", {600 * kSecond, 5025, 9, 5, 9.0, false}, 1},
      {"a descriptor more", {600 * kSecond, 4000, 10, 5, 9.0, false}, 1},
      {"a thread more", {600 * kSecond, 4000, 9, 6, 9.0, false}, 1},
      {"less of everything", {600 * kSecond, 3000, 8, 4, 9.0, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Growth(base, c.end).size(), c.faults);
  }
  const std::vector<Usage> samples{{0, 1, 1, 1, 0, false},
                                   {59 * kSecond, 2, 2, 2, 0, false},
                                   {60 * kSecond, 3, 3, 3, 0, true},
                                   {61 * kSecond, 4, 4, 4, 0, false}};
  ASSERT_TRUE(Baseline(samples, 60 * kSecond));
  EXPECT_EQ(Baseline(samples, 60 * kSecond)->at, 61 * kSecond) << "not one taken with the device away";
  EXPECT_FALSE(Baseline(samples, 62 * kSecond));
}

TEST(LogKindsTest, GroupsLinesByShape) {
  const std::string log =
      "2026/01/02 03:04:05 Serial port /tmp/ambe-soak.x1/device went away (read /dev/pts/3: input/output "
      "error); reopening it once a second\n"
      "2026/01/02 03:09:05 Serial port /tmp/ambe-soak.x1/device went away (read /dev/pts/7: input/output "
      "error); reopening it once a second\n"
      "2026/01/02 03:09:06 Dropped 251 packets while the serial port was away\n";
  // The probe's line shows the device's text with its NUL.
  const char kOut[] = "AMBE device response -> Type: 0x0, Length: 11, Data: 0AMBESIM-1\0\n";
  const std::string out(kOut, sizeof kOut - 1);
  const std::vector<LogKind> kinds = CountLogKinds(out, log);
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].shape, "Serial port PATH went away (read PATH: input/output error); reopening it once a second");
  EXPECT_EQ(kinds[0].count, 2);
  EXPECT_EQ(kinds[1].shape, "Dropped N packets while the serial port was away");
  EXPECT_EQ(kinds[2].where, "stdout");
  EXPECT_EQ(kinds[2].shape, "AMBE device response -> Type: NxN, Length: N, Data: NAMBESIM-N\\x00");
}

}  // namespace
}  // namespace soak
