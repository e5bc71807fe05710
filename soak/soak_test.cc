// The soak run's own judgement: how a datagram is classified against the
// requests sent, where each count falls among the windows, when the faults
// come, how each fault is judged (recovery, lines, counters), what counts
// as growth, and the shapes of log lines.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambe/parser.h"
#include "base/format.h"
#include "counters.h"
#include "driver.h"
#include "faults.h"
#include "ledger.h"
#include "logkinds.h"
#include "schedule.h"
#include "senders.h"
#include "support/percentile.h"
#include "support/scriptreader.h"
#include "tally.h"
#include "usage.h"

namespace soak {
namespace {

using Bytes = std::vector<uint8_t>;

// Puts two packets in one datagram; the ledger must call such a datagram garbled, not two answers.
Bytes Join(const Bytes& a, const Bytes& b) {
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// Takes b by value and changes the low bit of byte at, which must be inside b.
Bytes Flip(Bytes b, size_t at) {
  b[at] ^= 0x01;
  return b;
}

// Takes b by value and drops its last byte; b must not be empty.
Bytes DropLast(Bytes b) {
  b.pop_back();
  return b;
}

// The answer to ambe-ping's question. The ledger sorts it as Stray, not as an answer to one of the
// soak's requests.
const Bytes kProductAnswer = {0x61, 0x00, 0x0b, 0x00, 0x30, 'A', 'M', 'B', 'E', 'S', 'I', 'M', '-', '1', 0x00};

// Each case begins a fresh ledger, and the outcomes are judged in the order the datagrams come, so
// the order in each case's list is what the reordering and duplicate cases test.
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
      {"another control packet", {Bytes{0x61, 0x00, 0x02, 0x00, 0x41, 0x00}}, {Outcome::Garbled}},
      {"a speech answer made with the default gain", {DefaultAnswer(1)}, {Outcome::Unset}},
      {"a channel answer made with the default gain", {DefaultAnswer(0)}, {Outcome::Unset}},
      {"the right answer after one made with the default", {DefaultAnswer(2), ExpectedAnswer(2)},
       {Outcome::Unset, Outcome::Answered}},
      {"the answer to the client's setting", {SettingAnswer()}, {Outcome::Setting}},
      {"a refused setting is no answer to the client's", {Bytes{0x61, 0x00, 0x02, 0x00, 0x40, 0x01}},
       {Outcome::Garbled}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    // Request id is sent at id ms. Id 40 stands for a request never sent only while
    // kRequestsPerTick is 40 or less.
    for (uint32_t id = 0; id < kRequestsPerTick; id++) ledger.Sent(id, id * kMillisecond);
    std::vector<Outcome> got;
    // Every datagram arrives at 10 ms; only the outcome is compared here, not the round trip.
    for (const Bytes& d : c.datagrams) got.push_back(ledger.Receive(d, 10 * kMillisecond).outcome);
    EXPECT_EQ(got, c.want);
  }
}

TEST(LedgerTest, AnswersCarryTheirRequestsIdAndDependOnEveryByte) {
  for (uint32_t id : {0u, 1u, 0x01020304u, 0xfffffffeu}) {
    SCOPED_TRACE(id);
    const Bytes request = RequestPacket(id), answer = ExpectedAnswer(id);
    // An even id gives the long request and the short answer, an odd id the reverse: 4 plus 322
    // bytes against 4 plus 11.
    EXPECT_EQ(request.size(), id % 2 == 0 ? 4u + 322 : 4u + 11);
    EXPECT_EQ(answer.size(), id % 2 == 0 ? 4u + 11 : 4u + 322);
    // Speech is answered with channel data and channel data with speech.
    EXPECT_EQ(answer[3], id % 2 == 0 ? 0x01 : 0x02);
    // The id is written big-endian into bytes 6 to 9 of both the request and the answer. For
    // example, 0x01020304 gives bytes 01 02 03 04.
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
  // The round trip is the receive time less the send time: 7 ms - 0 = 7 ms.
  const Judgement j = ledger.Receive(ExpectedAnswer(1), 7 * kMillisecond);
  EXPECT_EQ(j.outcome, Outcome::Answered);
  EXPECT_EQ(j.rtt, 7 * kMillisecond);
  (void)ledger.Receive(Flip(ExpectedAnswer(2), 12), 9 * kMillisecond);
  // Request 0 never had an answer, so it is the only one left unsettled.
  EXPECT_FALSE(ledger.Settled(0));
  EXPECT_TRUE(ledger.Settled(1));
  EXPECT_TRUE(ledger.Settled(2)) << "a garbled answer settles its request; it is not lost as well";
}

// The requests on their way are those after the newest one answered that
// have had no answer: the device answers in order, so an older one without
// an answer is lost, not late.
TEST(LedgerTest, TheOldestRequestStillOnItsWay) {
  const Nanos ms = kMillisecond;
  Ledger ledger;
  EXPECT_EQ(ledger.OldestUnsettled(), -1) << "nothing sent";
  // Request id is sent at (id + 1) ms, so request 0 goes at 1 ms and request 5 at 6 ms.
  for (uint32_t id = 0; id < 6; id++) ledger.Sent(id, (id + 1) * ms);
  EXPECT_EQ(ledger.OldestUnsettled(), 1 * ms) << "none answered yet";
  (void)ledger.Receive(ExpectedAnswer(2), 10 * ms);
  // The answer to 2 writes off 0 and 1 as lost. The oldest request on its way is then 3, sent at 4
  // ms.
  EXPECT_EQ(ledger.OldestUnsettled(), 4 * ms) << "0 and 1 are lost";
  (void)ledger.Receive(Flip(ExpectedAnswer(3), 12), 11 * ms);
  // The garbled answer settles 3, so the oldest becomes 4, sent at 5 ms.
  EXPECT_EQ(ledger.OldestUnsettled(), 5 * ms) << "3 has had its answer, garbled";
  // The skipped id 6 is no request on its way. Once 4 and 5 are answered, 7 at 8 ms is the oldest.
  ledger.Sent(7, 8 * ms);  // 6 could not be sent
  (void)ledger.Receive(ExpectedAnswer(4), 12 * ms);
  (void)ledger.Receive(ExpectedAnswer(5), 13 * ms);
  EXPECT_EQ(ledger.OldestUnsettled(), 8 * ms);
  (void)ledger.Receive(ExpectedAnswer(7), 14 * ms);
  // -1 once every request sent is settled or written off.
  EXPECT_EQ(ledger.OldestUnsettled(), -1);
}

// Every count lands in the stretch of the run where it happened, and only
// what falls outside the windows (or is no loss) fails the run.
TEST(TallyTest, CountsByWindow) {
  // The unplug window runs from 100 ms before its start to 500 ms after its recovery: 1000 - 100 =
  // 900 ms, and 1900 + 500 = 2400 ms.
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
  // Each PingRun is started, ended and the answers ambe-ping saw. Request 2, sent at 3050 ms,
  // falls in the first ping's window, which opens at 2920 ms.
  const std::vector<PingRun> pings{{3020 * ms, 3040 * ms, 1}, {5 * s, 5010 * ms, 0}};
  const Fault unplug{.kind = FaultKind::Unplug, .started = 1 * s, .cured = 1800 * ms, .recovered = 1900 * ms};
  const Windows windows{{FaultWindow(unplug)}, {PingWindow(pings[0]), PingWindow(pings[1])}};
  EXPECT_EQ(FaultWindow(unplug).from, 900 * ms);
  EXPECT_EQ(FaultWindow(unplug).to, 2400 * ms);

  const Tally t = Count(ledger, windows, pings);
  const Counts& out = t.by[static_cast<size_t>(Column::Outside)];
  const Counts& around = t.by[static_cast<size_t>(Column::Pings)];
  const Counts& away = t.by[static_cast<size_t>(Column::Faults)];
  // Requests 0, 3 and 4 are outside every window. Request 0's answer came 30 ms after it was sent,
  // and the tally counts it as late.
  EXPECT_EQ(out.sent, 3u);
  EXPECT_EQ(out.answered, 2u);
  EXPECT_EQ(out.late, 1u);
  EXPECT_EQ(out.lost, 1u);
  EXPECT_EQ(out.duplicated, 1u);
  EXPECT_EQ(around.lost, 1u);
  EXPECT_EQ(around.strays, 1u);
  EXPECT_EQ(away.sent, 1u);
  EXPECT_EQ(away.lost, 1u);
  ASSERT_EQ(t.byFault.size(), 1u);
  EXPECT_EQ(t.byFault[0].lost, 1u) << "the fault's own count";
  // The round trips are listed as 10 ms (request 4) before 30 ms (request 0), not in the order
  // they came.
  EXPECT_EQ(t.rttOutside, (std::vector<int64_t>{10 * ms, 30 * ms}));
  // The first ping's missing answer came to the soak's socket; the second
  // ping lost both of its answers with nothing to show for them.
  EXPECT_EQ(t.pingAnswered, 1u);
  EXPECT_EQ(t.pingAnsweredAtSoak, 1u);
  // A ping expects two answers. The first ping's two are its own one and the stray at the soak's
  // client, so none is unexplained; the second ping's two are both unexplained.
  EXPECT_EQ(t.pingUnexplained, 2u);
  // Only the counts outside the windows fail the run. The loss around the first ping and the stray
  // there are excused.
  EXPECT_EQ(AnswerFaults(t, windows, 0, 0),
            (std::vector<std::string>{"1 answers lost outside the windows (the first asked for at 0:04.0)",
                                      "1 answers duplicated outside the windows (the first at 0:04.0)",
                                      "2 of ambe-ping's answers lost outside the fault windows"}));
}

// The client set the gain once; an answer made without it means a device
// that forgot, and fails the run even inside an unplug window: the bridge
// gives the device its settings back. Only a device reset, which the
// bridge cannot see, excuses it.
TEST(TallyTest, AnAnswerMadeWithTheDefaultFailsTheRunUnlessTheDeviceResetUnseen) {
  const Nanos ms = kMillisecond;
  // The default-gain answer must differ from the right one, or the Unset outcome could never be
  // told apart.
  EXPECT_NE(DefaultAnswer(0), ExpectedAnswer(0));
  EXPECT_EQ(SettingPacket(), (Bytes{0x61, 0x00, 0x02, 0x00, 0x40, kGain}));
  struct Case {
    const char* name;
    FaultKind kind;
    std::vector<std::string> want;
  } cases[] = {
      {"in an unplug's window", FaultKind::Unplug,
       {"1 answers made with the device's default setting, not the client's, in the window of fault 1 (the first at "
        "0:02.0)"}},
      {"in a silence's window", FaultKind::SilentReset,
       {"1 answers made with the device's default setting, not the client's, in the window of fault 1 (the first at "
        "0:02.0)"}},
      {"in a device reset's window", FaultKind::Forget, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    // Sent at 1950 ms and answered with the default at 1960 ms: inside the window from 900 ms to
    // 2400 ms in every case.
    ledger.Sent(0, 1950 * ms);
    (void)ledger.Receive(DefaultAnswer(0), 1960 * ms);
    const Fault f{.kind = c.kind, .started = 1000 * ms, .cured = 1800 * ms, .recovered = 1900 * ms};
    const Windows windows{{FaultWindow(f)}, {}};
    const Tally t = Count(ledger, windows, {});
    EXPECT_EQ(t.by[static_cast<size_t>(Column::Faults)].unset, 1u);
    // An answer made with the default counts as unset, not as lost.
    EXPECT_EQ(t.by[static_cast<size_t>(Column::Faults)].lost, 0u) << "it came, with the wrong bytes";
    // Only the Forget kind excuses an unset answer; unplug and silence windows do not.
    EXPECT_EQ(AnswerFaults(t, windows, 0, 0), c.want);
  }
}

// What each kind's window excuses, and no window excuses duplicates or
// reordering; the answers to the device's setting are the client's own,
// never the bridge's replay.
TEST(TallyTest, EachWindowExcusesWhatItsFaultMayCost) {
  const Nanos ms = kMillisecond;
  const std::string kLost = "1 answers lost in the window of fault 1 (the first asked for at 0:01.1)";
  const std::string kDuplicated = "1 answers duplicated in the window of fault 1 (the first at 0:01.1)";
  const std::string kReordered = "1 answers reordered in the window of fault 1 (the first at 0:01.1)";
  const std::string kGarbled = "1 answers garbled in the window of fault 1 (the first at 0:01.1)";
  struct Case {
    const char* name;
    FaultKind kind;
    std::vector<std::string> want;
  } cases[] = {
      {"unplug", FaultKind::Unplug, {kDuplicated, kReordered}},
      {"garbage", FaultKind::Garbage, {kDuplicated, kReordered}},
      {"silence", FaultKind::SilentReopen, {kDuplicated, kReordered, kGarbled}},
      {"noise", FaultKind::Noise, {kLost, kDuplicated, kReordered, kGarbled}},
      {"stranger", FaultKind::Stranger, {kLost, kDuplicated, kReordered, kGarbled}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    // All four requests go at 1100 ms. The receives below give one of each outcome: 1 answered, 0
    // reordered, 1 duplicated, 2 garbled, and 3 lost.
    for (uint32_t id = 0; id < 4; id++) ledger.Sent(id, 1100 * ms);
    (void)ledger.Receive(ExpectedAnswer(1), 1110 * ms);
    (void)ledger.Receive(ExpectedAnswer(0), 1120 * ms);  // after a later one
    (void)ledger.Receive(ExpectedAnswer(1), 1130 * ms);  // again
    (void)ledger.Receive(Flip(ExpectedAnswer(2), 12), 1140 * ms);
    // Request 3 is lost.
    const Fault f{.kind = c.kind, .started = 1000 * ms, .cured = 1500 * ms, .recovered = 1600 * ms};
    const Windows windows{{FaultWindow(f)}, {}};
    // Duplicates and reordering fail in every case. Unplug and garbage excuse the loss and the
    // garbled answer; a silence excuses only the loss; noise and a stranger excuse neither.
    EXPECT_EQ(AnswerFaults(Count(ledger, windows, {}), windows, 0, 0), c.want);
  }
  Ledger ledger;
  (void)ledger.Receive(SettingAnswer(), 10 * ms);
  (void)ledger.Receive(SettingAnswer(), 20 * ms);
  // No requests and no windows: only the two answers to the setting are counted.
  const Tally t = Count(ledger, {}, {});
  // The third argument is how many settings the client sent. Two answers for two settings pass;
  // two for one mean the bridge's replay reached a client.
  EXPECT_TRUE(AnswerFaults(t, {}, 2, 0).empty());
  EXPECT_EQ(AnswerFaults(t, {}, 1, 0), std::vector<std::string>{"2 answers to the device's setting for the client's 1 "
                                                                "settings: the bridge's replay reached a client"});
}

// Around a ping, the answers that went to ambe-ping while it was the newest
// client are excused, a few a question; ambe-ping's answers may come to the
// soak's client only when the soak has sent since ambe-ping began, and no
// more of them than ambe-ping missed.
TEST(TallyTest, APingExcusesAFewLossesAndNoneOfItsAnswersAtTheWrongClient) {
  const Nanos ms = kMillisecond;
  const std::string kMisrouted =
      "1 of ambe-ping's answers came to the soak's client, which had sent nothing since before ambe-ping began: the "
      "bridge sent them to a client other than the one it heard from last";
  struct Case {
    const char* name;
    uint32_t lost;    // requests sent just before the ping that had no answer
    bool sentSince;   // the soak sent a request after the ping began, before its answers came
    int strays;       // ambe-ping's answers that came to the soak's client
    int answered;     // by ambe-ping
    std::vector<std::string> want;
  } cases[] = {
      {"a tick's answers taken by each question, twice over", 16, true, 1, 1, {}},
      {"more lost than a ping may take", 17, true, 1, 1,
       {"17 answers lost in the ping window from 0:00.9 to 0:01.5 (the first asked for at 0:00.9), 1 more than the "
        "16 that a ping's questions may take"}},
      {"its answers at the soak, which sent since it began", 0, true, 2, 0, {}},
      {"its answer at the soak, which had sent nothing since before it began", 0, false, 1, 1, {kMisrouted}},
      {"more of its answers at the soak than it missed", 0, true, 2, 1,
       {"1 answers to ambe-ping's questions came to the soak's client beyond those ambe-ping missed"}},
      {"its answer neither to it nor at the soak", 0, true, 0, 1,
       {"1 of ambe-ping's answers lost outside the fault windows"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    uint32_t id = 0;
    // c.lost requests go at 920 ms and are never answered. One more at 930 ms is answered at 935
    // ms, which writes them all off as lost inside the ping window that opens at 900 ms.
    for (; id < c.lost; id++) ledger.Sent(id, 920 * ms);
    ledger.Sent(id, 930 * ms);
    (void)ledger.Receive(ExpectedAnswer(id++), 935 * ms);
    // A request after the ping began at 1000 ms is what lets ambe-ping's answers reach the soak's
    // client without blame.
    if (c.sentSince) {
      ledger.Sent(id, 1005 * ms);
      (void)ledger.Receive(ExpectedAnswer(id), 1008 * ms);
    }
    // Each stray is ambe-ping's answer arriving at the soak's socket.
    for (int i = 0; i < c.strays; i++) (void)ledger.Receive(kProductAnswer, (1010 + i) * ms);
    // The strays plus c.answered must account for the ping's two answers. Both 1 + 1 and 2 + 0 do;
    // 2 + 1 is one too many, and 0 + 1 leaves one lost.
    const std::vector<PingRun> pings{{.started = 1000 * ms, .ended = 1500 * ms, .answered = c.answered}};
    const Windows windows{{}, {PingWindow(pings[0])}};
    // A loss allowance of 16 makes 17 one too many; the message names the excess.
    EXPECT_EQ(AnswerFaults(Count(ledger, windows, pings), windows, 0, 0), c.want);
  }
}

// Datagrams that the soak's own socket dropped fail the run as the soak's
// fault, and the bridge is blamed only for the losses they cannot account
// for.
TEST(TallyTest, DropsAtTheSoaksOwnSocketAreTheSoaksFault) {
  const Nanos ms = kMillisecond;
  auto own = [](int n) {
    return base::Sprintf("the soak's own client socket dropped %d datagrams, its receive queue full (the host held "
                         "the soak up): up to as many of the answers lost are the soak's fault, not the bridge's, "
                         "and are not counted below",
                         n);
  };
  struct Case {
    uint64_t drops;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"3 answers lost outside the windows (the first asked for at 0:00.5)"}},
      {2, {own(2), "1 answers lost outside the windows (the first asked for at 0:00.5)"}},
      {3, {own(3)}},
      {5, {own(5)}},
  };
  Ledger ledger;
  // Three requests at 500 ms, none of them answered: three losses outside any window. The tally is
  // built once and judged with each drop count.
  for (uint32_t id = 0; id < 3; id++) ledger.Sent(id, 500 * ms);
  const Tally t = Count(ledger, {}, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drops);
    // Drops are taken off the losses: 2 leave 1 lost, while 3 or 5 leave none. Any drops at all
    // add the soak's own line first.
    EXPECT_EQ(AnswerFaults(t, {}, 0, c.drops), c.want);
  }
}

// A fault is over at the bridge's line where it writes one, at the first
// right answer after the setting is sent again for a device reset, at the
// end of the spell otherwise; without it, the window still ends.
TEST(FaultWindowTest, RunsFromJustBeforeTheFaultToJustAfterItIsOver) {
  const Nanos s = kSecond, ms = kMillisecond;
  struct Case {
    const char* name;
    Fault fault;
    Nanos from, to;
  } cases[] = {
      {"unplug", {.kind = FaultKind::Unplug, .started = 10 * s, .cured = 15 * s, .recovered = 16 * s}, 9900 * ms,
       16500 * ms},
      {"an unplug without a return", {.kind = FaultKind::Unplug, .started = 10 * s, .cured = 15 * s}, 9900 * ms,
       15 * s + kBackWithin + kAfterRecovery},
      {"a silence never cured", {.kind = FaultKind::SilentReset, .started = 10 * s}, 9900 * ms,
       10 * s + kBackWithin + kAfterRecovery},
      {"device reset", {.kind = FaultKind::Forget, .started = 10 * s, .cured = 10040 * ms, .recovered = 10070 * ms},
       9900 * ms, 10570 * ms},
      {"noise ends with its spell", {.kind = FaultKind::Noise, .started = 10 * s, .cured = 12 * s}, 9900 * ms,
       12500 * ms},
      {"a backlog when it began: from the oldest request on its way",
       {.kind = FaultKind::Unplug, .started = 10 * s, .inFlight = 9500 * ms, .cured = 15 * s, .recovered = 16 * s},
       9500 * ms, 16500 * ms},
      {"a request on its way sent within the lead",
       {.kind = FaultKind::Unplug, .started = 10 * s, .inFlight = 9950 * ms, .cured = 15 * s, .recovered = 16 * s},
       9900 * ms, 16500 * ms},
  };
  // from is 100 ms before the start, or the oldest request on its way if that is earlier: 9500 ms
  // wins, 9950 ms does not. to is 500 ms after the recovery, or after the cure for noise. An
  // unplug without a return, or a silence never cured, ends kBackWithin + kAfterRecovery after the
  // cure or the start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Window w = FaultWindow(c.fault);
    EXPECT_EQ(w.from, c.from);
    EXPECT_EQ(w.to, c.to);
  }
  // A ping window opens the same way.
  EXPECT_EQ(PingWindow({.started = 10 * s, .ended = 11 * s}).from, 9900 * ms);
  EXPECT_EQ(PingWindow({.started = 10 * s, .ended = 11 * s, .inFlight = 9700 * ms}).from, 9700 * ms);
  // A request on its way inside the lead of 100 ms does not move the start; 9950 ms still gives
  // 9900 ms.
  EXPECT_EQ(PingWindow({.started = 10 * s, .ended = 11 * s, .inFlight = 9950 * ms}).from, 9900 * ms);
}

// The schedule: every kind as often as promised, each fault clear of the
// one before by its nominal span and a gap, inside the run, half a tick
// after a tick, and the same for the same seed.
TEST(ScheduleTest, EveryKindAsOftenAsPromisedAndNoTwoOverlap) {
  const Nanos s = kSecond, min = 60 * kSecond;
  struct Case {
    const char* name;
    Plan plan;
    int perKind;  // each kind at least this often
    // For example, an hour gives PerKind 2, and 7 × 2 = 14 is under 3600 / 180 = 20, so 20. Faults
    // often give 3600 / 30 = 120. Ten minutes give 600 / 180 = 3, under 7, so 7. The short run
    // gives 0, so 7.
    size_t count;
  } cases[] = {
      {"an hour", {.duration = 60 * min, .faultEvery = 3 * min, .away = 5 * s}, 2, 20},
      {"an hour, faults often", {.duration = 60 * min, .faultEvery = 30 * s, .away = 5 * s}, 2, 120},
      {"ten minutes", {.duration = 10 * min, .faultEvery = 3 * min, .away = 5 * s}, 1, 7},
      {"the short run", {.duration = 1 * min, .faultEvery = 3 * min, .away = 2 * s}, 1, 7},
  };
  for (const Case& c : cases) {
    // Forty seeds for each plan, so that the bounds hold across draws and not for one lucky seed.
    for (uint64_t seed = 1; seed <= 40; seed++) {
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      Plan plan = c.plan;
      plan.seed = seed;
      auto [faults, err] = Schedule(plan);
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(faults.size(), c.count);
      std::map<FaultKind, int> kinds;
      for (size_t i = 0; i < faults.size(); i++) {
        const PlannedFault& f = faults[i];
        kinds[f.kind]++;
        // Half a tick after a tick: f.at mod kTick is kTick / 2.
        EXPECT_EQ(f.at % kTick, kTick / 2) << "fault " << i;
        EXPECT_GE(f.at, kLeadIn);
        EXPECT_LE(f.at + NominalSpan(f.kind, plan), plan.duration - kRoomAtEnd) << "fault " << i;
        if (i > 0) {
          // Each fault starts at least a nominal span and a gap after the one before, so no two
          // spans overlap.
          EXPECT_GE(f.at, faults[i - 1].at + NominalSpan(faults[i - 1].kind, plan) + kFaultGap) << "fault " << i;
        }
      }
      for (FaultKind k : kAllFaultKinds) EXPECT_GE(kinds[k], c.perKind) << KindName(k);
      EXPECT_EQ(Schedule(plan).value, faults) << "the same seed, the same schedule";
      plan.seed = seed + 1000;
      // Asserted only for these seeds: a seed 1000 higher must give another schedule.
      EXPECT_NE(Schedule(plan).value, faults) << "another seed, another schedule";
    }
  }
}

TEST(ScheduleTest, NoneWhenAskedForNoneAndAnErrorWhenTheyDoNotFit) {
  const Nanos s = kSecond, min = 60 * kSecond;
  // faultEvery 0 returns an empty list with no error, before any draw.
  auto [none, err] = Schedule({.duration = 60 * min, .faultEvery = 0});
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.empty());
  auto [faults, ferr] = Schedule({.duration = 40 * s, .faultEvery = 3 * min, .away = 5 * s});
  EXPECT_TRUE(faults.empty());
  // 40 s less the 4 s lead-in and the 4 s at the end leaves 32 s. The seven spans add to 37.9 s,
  // plus 1 s of gap and a tick for each of the seven, which rounds up to 46 s.
  EXPECT_EQ(ferr.Text(), "7 faults need 46 s of the run's 32 s between its first 4 s and its last 4 s");
}

// The bursts go on through the whole run, faults or not: in an hour, far
// more than twice; in the short run, at least once.
TEST(ScheduleTest, BurstsOfSignalsThroughoutTheRun) {
  const Nanos s = kSecond, min = 60 * kSecond, ms = kMillisecond;
  struct Case {
    const char* name;
    Plan plan;
    size_t least;
  } cases[] = {
      {"an hour", {.duration = 60 * min, .burstEvery = 20 * s}, 100},
      {"the short run", {.duration = 1 * min, .burstEvery = 20 * s}, 1},
  };
  for (const Case& c : cases) {
    for (uint64_t seed = 1; seed <= 40; seed++) {
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      Plan plan = c.plan;
      plan.seed = seed;
      const std::vector<PlannedBurst> bursts = Bursts(plan);
      // An hour with bursts about every 20 s must give at least 100 bursts.
      ASSERT_GE(bursts.size(), c.least);
      Nanos last = 0;
      for (const PlannedBurst& b : bursts) {
        ASSERT_GE(b.at.size(), 2u);
        ASSERT_LE(b.at.size(), 8u);
        EXPECT_GE(b.at.front(), kLeadIn);
        // The first burst is measured from 0, so the bound adds kLeadIn to the gap of at most 1.5
        // × burstEvery, plus 8 × 20 ms of slack.
        EXPECT_LE(b.at.front() - last, kLeadIn + plan.burstEvery * 3 / 2 + 8 * 20 * ms) << "a long gap";
        for (size_t i = 1; i < b.at.size(); i++) {
          // The signals within a burst are 1 to 20 ms apart.
          EXPECT_GE(b.at[i] - b.at[i - 1], 1 * ms);
          EXPECT_LE(b.at[i] - b.at[i - 1], 20 * ms);
        }
        last = b.at.back();
      }
      EXPECT_LE(last, plan.duration - kRoomAtEnd);
      // The bursts draw from their own seed, so the same plan gives the same bursts.
      EXPECT_EQ(Bursts(plan), bursts);
    }
  }
  EXPECT_TRUE(Bursts({.duration = 60 * min, .burstEvery = 0}).empty());
}

// The log's limit: at most 10 lines of a kind and one summary for each
// second its lines span on the clock, and one second more; summaries count
// for the kind they quote.
TEST(LogLimitTest, LinesOfAKindWithinTheLimitForTheSecondsTheySpan) {
  auto lines = [](const std::vector<std::pair<std::string, int>>& runs) {
    std::vector<std::string> out;
    // Repeats each line n times, to build a log quickly.
    for (const auto& [line, n] : runs) out.insert(out.end(), static_cast<size_t>(n), line);
    return out;
  };
  const std::string serial = "Error parsing serial data: packet length 24929 exceeds the limit of 1020 bytes";
  const std::string summary = "Suppressed 57 more lines like: " + serial;
  struct Case {
    const char* name;
    std::vector<std::string> log;
    // The expected fields are kind, lines written, summaries, lines those summaries suppressed (57
    // each, so two give 114 and three give 171), and seconds spanned.
    LimitedLines want;
    size_t problems;
  } cases[] = {
      {"ten a second for two seconds, and their summaries",
       lines({{"2026/01/02 03:04:05 " + serial, 10}, {"2026/01/02 03:04:06 " + summary, 1},
              {"2026/01/02 03:04:06 " + serial, 10}, {"2026/01/02 03:04:07 " + summary, 1}}),
       {"Error parsing serial data", 20, 2, 114, 2}, 0},
      {"two of its seconds inside one on the clock",
       lines({{"2026/01/02 03:04:05 " + serial, 20}}), {"Error parsing serial data", 20, 0, 0, 1}, 0},
      {"one line too many", lines({{"2026/01/02 03:04:05 " + serial, 21}}), {"Error parsing serial data", 21, 0, 0, 1},
       1},
      {"a summary too many",
       lines({{"2026/01/02 03:04:05 " + serial, 1}, {"2026/01/02 03:04:06 " + summary, 3}}),
       {"Error parsing serial data", 1, 3, 171, 1}, 1},
      {"across midnight at the end of a month",
       lines({{"2026/01/31 23:59:59 " + serial, 10}, {"2026/02/01 00:00:00 " + serial, 10}}),
       {"Error parsing serial data", 20, 0, 0, 2}, 0},
      {"a flood",
       lines({{"2026/01/02 03:04:05 " + serial, 4000}, {"2026/01/02 03:04:06 " + serial, 4000}}),
       {"Error parsing serial data", 8000, 0, 0, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log = c.log;
    // The added line is of another kind, which keeps got at exactly one entry.
    log.push_back("2026/01/02 03:04:05 Serial port /dev/x is back");  // another kind: not counted
    const std::vector<LimitedLines> got = TallyLimited(log);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, c.want.kind);
    EXPECT_EQ(got[0].written, c.want.written);
    EXPECT_EQ(got[0].summaries, c.want.summaries);
    EXPECT_EQ(got[0].suppressed, c.want.suppressed);
    EXPECT_EQ(got[0].seconds, c.want.seconds);
    // The limit is 10 lines for each second spanned, plus one second. One clock second allows 20,
    // so 21 fail; two seconds allow 30, so 8000 fail. Likewise one summary a second plus one
    // allows 2 over one second, so 3 fail.
    EXPECT_EQ(LimitProblems(got[0]).size(), c.problems);
  }
  // The kind is the text before the first colon, and only when a message follows it.
  EXPECT_EQ(LimitedKind("Error parsing UDP data: failed to read packet type: EOF"), "Error parsing UDP data");
  EXPECT_EQ(LimitedKind("Error parsing UDP data"), "") << "no message after the kind";
  EXPECT_EQ(LimitedKind("Serial port /dev/x is back"), "");
}

TEST(CountersTest, ChangesAndTotalsAgainstWhatWasExpected) {
  auto [before, err] = Counters::Parse(
      "2026/01/02 03:04:05 Counters: datagrams_in=10 refused=0 device_lost=2 client=127.0.0.1:5 client_idle_ms=none");
  ASSERT_FALSE(err) << err.Text();
  auto [after, aerr] = Counters::Parse("Counters: datagrams_in=25 refused=7 device_lost=3 client=none");
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(before.Get("datagrams_in"), 10);
  // A value that is not a number, such as an address or none, reads as nullopt.
  EXPECT_EQ(before.Get("client"), std::nullopt) << "not a number";
  EXPECT_EQ(before.Get("client_idle_ms"), std::nullopt);
  EXPECT_TRUE(Counters::Parse("Serial port /dev/x is back").err);
  // DeltaProblems judges after minus before. refused went up by 7, which fails both Exactly 6 and
  // AtMost 6. datagrams_in went up by 25 - 10 = 15, and device_lost by 3 - 2 = 1, so both pass.
  // cut is missing from the line, which is a problem of its own.
  EXPECT_EQ(DeltaProblems(before, after,
                          {{"datagrams_in", Expect::Exactly, 15, "sent"},
                           {"refused", Expect::Exactly, 6, "the stranger's"},
                           {"device_lost", Expect::AtMost, 1, "unplugs"},
                           {"refused", Expect::AtMost, 6, "the stranger's, less what the kernel dropped"},
                           {"cut", Expect::Exactly, 0, "long ones"}}),
            (std::vector<std::string>{"refused changed by 7, want 6 (the stranger's)",
                                      "refused changed by 7, want at most 6 (the stranger's, less what the kernel "
                                      "dropped)",
                                      "the counters line has no cut"}));
  // TotalProblems reads the line's own values, not changes: datagrams_in is 25 against the 24
  // wanted.
  EXPECT_EQ(TotalProblems(after, {{"device_lost", Expect::Exactly, 3, "unplugs"},
                                  {"datagrams_in", Expect::Exactly, 24, "sent"}}),
            std::vector<std::string>{"datagrams_in is 25, want 24 (sent)"});
}

// A fixture of what the run saw of one fault: its times, its lines and its
// counters before and after, as they come when all goes well; each case
// changes one thing and names what the judgement must say.
class FaultJudgementTest : public ::testing::Test {
 protected:
  static constexpr Nanos s = kSecond, ms = kMillisecond;

  // Counted is a counters line with every field a fault is judged by at 0,
  // but for those given ("refused=200 cut=4").
  static Counters Counted(const std::string& given = "") {
    std::vector<std::pair<std::string, std::string>> fields;
    // Every field starts at 0, so that each judgement finds the fields it reads.
    for (const char* name : {"cut", "refused", "udp_parse_errors", "serial_parse_errors", "device_lost", "device_back",
                             "away_dropped", "device_silent", "settings_restored", "settings_unanswered"}) {
      fields.emplace_back(name, "0");
    }
    // Splits given at spaces into name=value. A known name is overwritten in place, and an unknown
    // one is appended; an empty given leaves the loop at once.
    for (size_t at = 0; at < given.size();) {
      // find returns npos when no space is left, and min clamps that to the end.
      const size_t end = std::min(given.find(' ', at), given.size());
      const std::string field = given.substr(at, end - at);
      const size_t eq = field.find('=');
      auto it = std::ranges::find_if(fields, [&](const auto& f) { return f.first == field.substr(0, eq); });
      if (it == fields.end()) {
        fields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
      } else {
        it->second = field.substr(eq + 1);
      }
      // Past the last token, end + 1 exceeds the size and ends the loop.
      at = end + 1;
    }
    std::string line = "Counters:";
    for (const auto& [name, value] : fields) line += " " + name + "=" + value;
    return Counters::Parse(line).value;
  }

  // Good is a fault of kind k as it should go, with the lines and the
  // counters that go with it.
  static Fault Good(FaultKind k) {
    // A good fault starts at 10 s and is cured at 12 s unless its kind changes that. remembered =
    // 3 matches the three settings its lines say were restored.
    Fault f{.kind = k, .started = 10 * s, .cured = 12 * s, .remembered = 3, .before = Counted()};
    // Every line shares one timestamp, so none falls across a clock second.
    auto log = [&f](std::string message) { f.log.push_back("2026/01/02 03:04:05 " + message); };
    std::string after;
    switch (k) {
      case FaultKind::Unplug:
        f.recovered = 13 * s;
        log("Serial port /tmp/d went away (hang-up); reopening it once a second");
        log("Restored 3 device settings on /tmp/d");
        log("Serial port /tmp/d is back");
        log("Dropped 40 packets while the serial port was away");
        // The counters after move by exactly what the lines say: one loss, one return, 40 dropped
        // and 3 restored.
        after = "device_lost=1 device_back=1 away_dropped=40 settings_restored=3";
        break;
      case FaultKind::SilentReset:
      case FaultKind::SilentReopen: {
        const std::string step = k == FaultKind::SilentReset ? "the reset packet" : "a reopen";
        f.curedBy = f.recoveredBy = step;
        // Recovered 300 ms after the cure, within the allowed bound.
        f.recovered = 12300 * ms;
        log("Device on /tmp/d stopped answering: 100 packets without an answer in 2000 ms; resetting it");
        log("Restored 3 device settings on /tmp/d");
        log("Device on /tmp/d answers again after " + step);
        after = "device_silent=1 away_dropped=40 settings_restored=3";
        break;
      }
      case FaultKind::Noise:
        f.noiseBytes = 900;
        // 25 start bytes match the 10 lines written plus 15 suppressed, which match
        // serial_parse_errors = 25.
        f.noiseStartBytes = 25;
        for (int i = 0; i < 10; i++) {
          log("Error parsing serial data: packet length 24929 exceeds the limit of 1020 bytes");
        }
        log("Suppressed 15 more lines like: Error parsing serial data: packet length 24929 exceeds the limit of 1020 "
            "bytes");
        after = "serial_parse_errors=25";
        break;
      case FaultKind::Stranger:
        // 200 datagrams sent, all refused. The one summary line is within the 0 to 1 allowed.
        f.sent = 200;
        log("Ignored 1 datagrams from senders not allowed, the latest from 127.0.0.2:4000");
        after = "refused=200";
        break;
      case FaultKind::Garbage:
        f.sent = 200;
        // Four over-length datagrams match cut = 4. The three parse-error lines match
        // udp_parse_errors = 3.
        f.sentLong = 4;
        for (int i = 0; i < 3; i++) log("Error parsing UDP data: packet length 24929 exceeds the limit of 1020 bytes");
        after = "udp_parse_errors=3 cut=4";
        break;
      case FaultKind::Forget:
        // A device reset gives no lines and moves no counters. It is cured 40 ms after it starts
        // and recovered 30 ms after that.
        f.cured = 10040 * ms;
        f.recovered = 10070 * ms;
        break;
      default:
        break;
    }
    f.after = Counted(after);
    return f;
  }
};

TEST_F(FaultJudgementTest, SaysWhatWentWrongWithEachFault) {
  // Each case's window lost 50 answers. That is the ceiling the away_dropped check uses below.
  const Counts window{.lost = 50};
  struct Case {
    const char* name;
    FaultKind kind;
    std::function<void(Fault&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"an unplug that went well", FaultKind::Unplug, [](Fault&) {}, {}},
      {"a silence that went well", FaultKind::SilentReopen, [](Fault&) {}, {}},
      {"noise that went well", FaultKind::Noise, [](Fault&) {}, {}},
      {"a stranger kept out", FaultKind::Stranger, [](Fault&) {}, {}},
      {"a device reset noticed and mended", FaultKind::Forget, [](Fault&) {}, {}},
      {"garbage refused", FaultKind::Garbage, [](Fault&) {}, {}},
      {"a stranger's summary a minute after its spell, in another fault's span", FaultKind::Unplug,
       [](Fault& f) {
         // One line about senders not allowed may fall in any span, since a stranger's summary can
         // come well after its spell. Two in one span fail.
         f.log.push_back("2026/01/02 03:05:05 Ignored 199 datagrams from senders not allowed, the latest from "
                         "127.0.0.2:4000");
       },
       {}},
      {"two lines about senders not allowed in one span", FaultKind::Noise,
       [](Fault& f) {
         for (int i = 0; i < 2; i++) {
           f.log.push_back("2026/01/02 03:05:05 Ignored 9 datagrams from senders not allowed, the latest from "
                           "127.0.0.2:4000");
         }
       },
       {"2 lines \"Ignored ... datagrams from senders not allowed, the latest from ...\", want 0 to 1"}},
      {"garbage that gave no parse error", FaultKind::Garbage,
       [](Fault& f) {
         // No line and no parse error: the bridge refused nothing, though the spell's first
         // datagram is over the limit.
         f.log.clear();
         f.after = Counted("cut=4");
       },
       {"no line \"Error parsing UDP data\" written or held back, though its first datagram is over the length "
        "limit"}},
      {"garbage that gave no parse error, the kernel having dropped some of it", FaultKind::Garbage,
       [](Fault& f) {
         f.log.clear();
         // With kernel drops, the first datagram may never have reached the bridge, so the missing
         // error is excused.
         f.kernelDrops = 2;
         f.after = Counted("cut=4");
       },
       {}},
      {"garbage counted but not written", FaultKind::Garbage, [](Fault& f) { f.log.clear(); },
       {"no line \"Error parsing UDP data\" written or held back, though its first datagram is over the length "
        "limit",
        "udp_parse_errors changed by 3, want 0 (its lines written and held back)"}},
      {"noise with start bytes and no line about them", FaultKind::Noise,
       [](Fault& f) {
         f.log.clear();
         f.after = Counted("serial_parse_errors=25");
       },
       {"0 lines \"Error parsing serial data\" written and 0 held back for 25 start bytes of noise"}},
      {"noise without start bytes and no line", FaultKind::Noise,
       [](Fault& f) {
         f.log.clear();
         // Noise without start bytes gives the parser nothing to report, so no line is wanted.
         f.noiseStartBytes = 0;
         f.after = Counted();
       },
       {}},
      {"a silence cured as late as allowed", FaultKind::SilentReset,
       [](Fault& f) {
         // The cure bound for SilentReset is kAnswerTimeout + 300 ms + kRecoverWithin. The 5.3 s
         // in the next case's message makes that 2 + 0.3 + 3 s.
         f.cured = f.started + kAnswerTimeout + 300 * ms + kRecoverWithin;
         f.recovered = f.cured + 300 * ms;
       },
       {}},
      {"a silence found too late", FaultKind::SilentReset,
       [](Fault& f) {
         f.cured = f.started + kAnswerTimeout + 310 * ms + kRecoverWithin;
         f.recovered = f.cured + 300 * ms;
       },
       {"cured 5.31 s after it began, more than 5.3 s: the bridge was slow to find the silence or to reset the "
        "device"}},
      {"a reopen after 25 s", FaultKind::SilentReopen,
       [](Fault& f) {
         // For SilentReopen the bound is 2 + 1.5 + 3 = 6.5 s, and 25 s is far past it.
         f.cured = f.started + 25 * s;
         f.recovered = f.cured + 300 * ms;
       },
       {"cured 25.00 s after it began, more than 6.5 s: the bridge was slow to find the silence or to reset the "
        "device"}},
      {"back too late", FaultKind::Unplug, [](Fault& f) { f.recovered = 15500 * ms; },
       {"the bridge recovered 3.50 s after the cure, more than 3 s"}},
      {"never back", FaultKind::Unplug, [](Fault& f) { f.recovered = -1; },
       {"no line from the bridge that the device is back or answers again"}},
      {"the wrong cure and the wrong step", FaultKind::SilentReopen,
       [](Fault& f) {
         // A reset packet where a reopen was wanted gives four problems: the cure, the step the
         // bridge names, the unexpected line, and the missing reopen line.
         f.curedBy = f.recoveredBy = "the reset packet";
         f.log[2] = "2026/01/02 03:04:05 Device on /tmp/d answers again after the reset packet";
       },
       {"cured by the reset packet, not by a reopen",
        "the bridge says it answers again after the reset packet, not a reopen",
        "a line it should not cause: \"Device on /tmp/d answers again after the reset packet\"",
        "0 lines \"Device on ... answers again after a reopen...\", want 1"}},
      {"a setting forgotten by the replay", FaultKind::Unplug, [](Fault& f) { f.remembered = 1; },
       {"a line it should not cause: \"Restored 3 device settings on /tmp/d\"",
        "0 lines \"Restored 1 device settings on ......\", want 1",
        "settings_restored changed by 3, want 1 (what the clients told the device, once a return)"}},
      {"noise that the counters and the log count otherwise", FaultKind::Noise,
       [](Fault& f) { f.noiseStartBytes = 26; },
       {"10 lines \"Error parsing serial data\" written and 15 held back for 26 start bytes of noise",
        "serial_parse_errors changed by 25, want 26 (the start bytes in the noise)"}},
      {"a stranger let in", FaultKind::Stranger,
       [](Fault& f) {
         // The stranger receiving anything fails, and 190 refused falls short of 200.
         f.received = 3;
         f.after = Counted("refused=190");
       },
       {"the stranger got 3 datagrams", "refused changed by 190, want 200 (the stranger's datagrams)"}},
      {"a stranger's datagrams the kernel dropped", FaultKind::Stranger,
       [](Fault& f) {
         // 190 refused plus 10 dropped by the kernel accounts for all 200.
         f.kernelDrops = 10;
         f.after = Counted("refused=190");
       },
       {}},
      {"a device reset that never showed", FaultKind::Forget, [](Fault& f) { f.cured = f.recovered = -1; },
       {"no answer made with the default setting came: the device's reset did not show"}},
      {"a device reset the bridge took for silence", FaultKind::Forget,
       [](Fault& f) {
         f.log.push_back("2026/01/02 03:04:05 Device on /tmp/d stopped answering: 9 packets without an answer in "
                         "2000 ms; resetting it");
         // 60 dropped is more than the window's 50 lost; each dropped request must show as a loss.
         f.after = Counted("away_dropped=60 device_silent=1");
       },
       {"a line it should not cause: \"Device on /tmp/d stopped answering: 9 packets without an answer in 2000 ms; "
        "resetting it\"",
        "device_silent changed by 1, want 0 (silences)",
        "away_dropped changed by 60, want at most 50 (each dropped request is an answer lost in the window)"}},
      {"no counters line after it", FaultKind::Forget, [](Fault& f) { f.after.reset(); },
       {"no counters line before and after it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fault f = Good(c.kind);
    c.change(f);
    // Each case starts from a good fault of its kind and changes one thing.
    EXPECT_EQ(FaultProblems(f, window), c.want);
  }
}

TEST_F(FaultJudgementTest, TheRunsTotalsAgainstTheLastCountersLine) {
  // The log gives 1 + 199 = 200 refused, and 1 line + 4 suppressed = 5 UDP parse errors, as the
  // good counters say.
  const std::vector<std::string> log = {
      "2026/01/02 03:04:05 Ignored 1 datagrams from senders not allowed, the latest from 127.0.0.2:4000",
      "2026/01/02 03:04:05 Error parsing UDP data: packet length 24929 exceeds the limit of 1020 bytes",
      "2026/01/02 03:04:06 Suppressed 4 more lines like: Error parsing UDP data: packet length 24929 exceeds the "
      "limit of 1020 bytes",
      "2026/01/02 03:09:05 Ignored 199 datagrams from senders not allowed, the latest from 127.0.0.2:4000",
  };
  const Totals totals{.unplugs = 2, .silences = 1, .noiseStartBytes = 30, .strangerSent = 200, .garbageLong = 4,
                      .restored = 7, .datagramsSent = 1000};
  const std::string good =
      "datagrams_in=1000 cut=4 refused=200 udp_parse_errors=5 serial_parse_errors=30 device_lost=2 device_back=2 "
      "device_silent=1 settings_restored=7";
  EXPECT_EQ(TotalsProblems(Counted(good), totals, log), std::vector<std::string>{});
  const std::string off =
      "datagrams_in=990 cut=4 refused=200 udp_parse_errors=6 serial_parse_errors=30 device_lost=2 device_back=1 "
      "device_silent=1 settings_restored=7";
  const Counters offLine = Counted(off);
  // Three problems, in the order the totals are checked: device_back, then datagrams_in, then
  // udp_parse_errors.
  EXPECT_EQ(TotalsProblems(offLine, totals, log),
            (std::vector<std::string>{"device_back is 1, want 2 (unplugs)",
                                      "datagrams_in is 990, want 1000 (every datagram sent to the bridge, less what "
                                      "the kernel dropped at its socket)",
                                      "udp_parse_errors is 6, want 5 (its lines written and held back)"}));
  Totals dropped = totals;
  dropped.kernelDrops = 10;
  // With 10 drops, datagrams_in 990 is exact; device_back and udp_parse_errors still fail.
  EXPECT_EQ(TotalsProblems(offLine, dropped, log).size(), 2u) << "datagrams_in may fall short by the drops";
  // The kernel's count of drops is exact: no more and no fewer came in.
  for (const int in : {1000, 985}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(TotalsProblems(Counted(good + " datagrams_in=" + std::to_string(in)), dropped, log),
              std::vector<std::string>{"datagrams_in is " + std::to_string(in) +
                                       ", want 990 (every datagram sent to the bridge, less what the kernel dropped "
                                       "at its socket)"});
  }
}

// The garbage client's datagrams: whatever bytes of the stream follow
// them, none can begin a control packet (its start byte, a length of at
// most 1020 bytes and the type 0) that could change the device's setting.
TEST(GarbageTest, NeverBeginsAControlPacket) {
  // The same seed each time, so a failure repeats.
  Garbage garbage(7);
  int longOnes = 0, empty = 0;
  for (int i = 0; i < 20000; i++) {
    const Bytes d = garbage.Next();
    if (d.size() > kReceiveBufferSize) longOnes++;
    if (d.empty()) {
      empty++;
      continue;
    }
    // A start byte is never last, so no later datagram can supply its length.
    ASSERT_NE(d.back(), 0x61) << "a start byte whose length the next datagram gives";
    for (size_t at = 0; at < d.size(); at++) {
      if (d[at] != 0x61) continue;
      ASSERT_LT(at + 1, d.size());
      // A second start byte, or a byte of 0x04 or more after the start byte, puts the length over
      // the limit; otherwise the fourth byte must mark speech.
      const bool overLimit = d[at + 1] == 0x61 || d[at + 1] >= 0x04;
      const bool speech = at + 3 < d.size() && d[at + 3] == 0x02;
      ASSERT_TRUE(overLimit || speech) << "datagram " << i << " at " << at;
    }
  }
  // About one in six of 20000 is expected for each; 1000 leaves a wide margin.
  EXPECT_GT(longOnes, 1000);
  EXPECT_GT(empty, 1000);
}

// A garbage spell begins with a datagram over the length limit, so that a
// bridge that refuses nothing fails however short the spell: between the
// soak's whole packets, each such datagram gives the bridge's parser an
// error, and the packets around it come through whole.
TEST(GarbageTest, TheFirstOfASpellGivesAParseError) {
  Garbage garbage(7);
  for (int i = 0; i < 2000; i++) {
    SCOPED_TRACE(i);
    const Bytes d = garbage.OverLimit();
    // Each read gives one chunk, so the over-limit datagram sits between two whole requests.
    testsupport::ScriptReader src({{RequestPacket(0)}, {d}, {RequestPacket(1)}});
    ambe::Parser parser = ambe::NewParser(src);
    int errors = 0;
    std::vector<Bytes> packets;
    for (;;) {
      Bytes wire;
      auto [n, err] = parser.NextInto(wire);
      if (err == base::ErrEOF()) break;
      if (err) {
        // Every error must be the length limit, not some other parse failure.
        ASSERT_TRUE(err.Text().ends_with(" exceeds the limit of 1020 bytes")) << err.Text();
        errors++;
        continue;
      }
      packets.push_back(wire);
    }
    ASSERT_GE(errors, 1);
    // The error costs neither request around it.
    ASSERT_EQ(packets, (std::vector<Bytes>{RequestPacket(0), RequestPacket(1)}));
  }
}

TEST(UsageTest, GrowthIsMeasuredFromTheSettledSample) {
  // The fields used here are the time, resident memory in KiB, descriptors and threads, and a flag
  // for a sample taken with the device away.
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
  // The first sample at or after 60 s that was not taken with the device away is the one at 61 s.
  EXPECT_EQ(Baseline(samples, 60 * kSecond)->at, 61 * kSecond) << "not one taken with the device away";
  // Nothing after 61 s, so asking from 62 s gives no baseline.
  EXPECT_FALSE(Baseline(samples, 62 * kSecond));
}

// The nearest rank, ceil(p/100 * n), reckoned exactly: 99.9/100 * 1000 in
// floating point is a hair over 999 and would round up to the 1000th.
TEST(PercentileTest, TheNearestRankReckonedExactly) {
  auto upTo = [](int64_t n) {
    std::vector<int64_t> v;
    for (int64_t i = 1; i <= n; i++) v.push_back(i);
    return v;
  };
  struct Case {
    const char* name;
    int64_t n;
    double p;
    int64_t want;
  } cases[] = {
      {"p99.9 of 1000", 1000, 99.9, 999},   {"p99.9 of 2000", 2000, 99.9, 1998}, {"p50 of 1000", 1000, 50, 500},
      {"p50 of an odd count", 3, 50, 2},     {"p99 of 1000", 1000, 99, 990},      {"p99 of 2000", 2000, 99, 1980},
      {"p100 is the largest", 1000, 100, 1000}, {"a small p is the smallest", 1000, 0.05, 1},
      {"one value", 1, 50, 1},               {"one value, p99.9", 1, 99.9, 1},    {"none", 0, 50, 0},
  };
  // Nearest rank ceil(p/100 × n). For example, p99.9 of 2000 is 1998, and p0.05 of 1000 is
  // ceil(0.5) = 1. An empty list gives 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testsupport::Percentile(upTo(c.n), c.p), c.want);
  }
}

// The lines of the bridge's output, as the rig follows them and as the
// report counts them, and the numbers read from them.
TEST(LogKindsTest, SplitsLinesAndReadsLeadingNumbers) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
  };
  // A final newline adds no empty line, but an empty line inside is kept, and a lone newline gives
  // one empty line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitLines(c.text), c.want);
  }
  EXPECT_EQ(LeadingNumber("199 datagrams").value, 199u);
  EXPECT_EQ(LeadingNumber("199 datagrams").digits, 3u);
  // Text that does not begin with a digit reads 0 digits.
  EXPECT_EQ(LeadingNumber("x1").digits, 0u);
  // The largest 64-bit value still reads exactly.
  EXPECT_EQ(LeadingNumber("18446744073709551615").value, UINT64_MAX);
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
  // sizeof kOut - 1 keeps the NUL inside the text and drops only the literal's own terminator.
  const std::string out(kOut, sizeof kOut - 1);
  const std::vector<LogKind> kinds = CountLogKinds(out, log);
  // The two lines about the device going away differ only in paths and timestamps, so they share
  // one shape. Numbers become N and paths PATH, and the stdout line comes last, with its NUL shown
  // as \x00.
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].shape, "Serial port PATH went away (read PATH: input/output error); reopening it once a second");
  EXPECT_EQ(kinds[0].count, 2);
  EXPECT_EQ(kinds[1].shape, "Dropped N packets while the serial port was away");
  EXPECT_EQ(kinds[2].where, "stdout");
  EXPECT_EQ(kinds[2].shape, "AMBE device response -> Type: NxN, Length: N, Data: NAMBESIM-N\\x00");
}

}  // namespace
}  // namespace soak
