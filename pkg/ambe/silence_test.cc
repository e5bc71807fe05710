/*
 * These tests replay scripted histories against AnswerWatch and ResetLadder, using times offset
 * from one base instant. Each table case drives a fresh object call by call. Every expectation is
 * checked under traces that name the case and the event, so a failure points to the exact step.
 */
#include "ambe/silence.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ambe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One event in a device's history, at a time in ms from the start, with
// the count of packets written by then.
struct Event {
  // An Answer feeds Answered; a Look feeds Waited and checks its result against wantSilent.
  enum Kind { Answer, Look } kind;
  int at;
  uint64_t written;
  bool wantSilent = false;  // for a Look
};

// In the third case the first look at 50 ms starts the wait. At 2049 ms only 1999 ms have passed,
// and at 2050 ms the full 2000 ms limit is met.
TEST(AnswerWatchTest, SilentOnlyWhenAWrittenPacketWaitsForTheLimit) {
  const auto t0 = Clock::now();
  struct Case {
    std::string name;
    milliseconds limit;
    std::vector<Event> events;
    // These final checks use the last event's count and time.
    uint64_t wantUnanswered;  // after the last event
    milliseconds wantWaiting;
  } cases[] = {
      {"idle: nothing written, never silent",
       2000ms,
       {{Event::Look, 0, 0}, {Event::Look, 5000, 0}, {Event::Look, 60000, 0}},
       0, 0ms},
      {"idle after an answer",
       2000ms,
       {{Event::Look, 0, 1}, {Event::Answer, 30, 1}, {Event::Look, 5000, 1}, {Event::Look, 9000, 1}},
       0, 0ms},
      {"written and unanswered: silent once the first look that saw it is the limit ago",
       2000ms,
       {{Event::Look, 50, 1}, {Event::Look, 2000, 3}, {Event::Look, 2049, 4}, {Event::Look, 2050, 4, true}},
       4, 2000ms},
      {"slow but within the limit: never silent",
       2000ms,
       {{Event::Look, 50, 1},
        {Event::Look, 1950, 1},
        {Event::Answer, 1990, 2},
        {Event::Look, 2100, 3},
        {Event::Look, 4050, 3},
        {Event::Answer, 4090, 3},
        {Event::Look, 9000, 3}},
       0, 0ms},
      {"an answer forgives every packet written before it",
       1000ms,
       {{Event::Look, 0, 5}, {Event::Answer, 900, 9}, {Event::Look, 1500, 9}, {Event::Look, 3000, 9}},
       0, 0ms},
      {"a packet after an answer waits from the look that sees it",
       1000ms,
       {{Event::Answer, 0, 1}, {Event::Look, 700, 2}, {Event::Look, 1650, 2}, {Event::Look, 1700, 3, true}},
       2, 1000ms},
      {"the limit 0 never calls a device silent",
       0ms,
       {{Event::Look, 0, 1}, {Event::Look, 600000, 100}},
       100, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's watch starts from a count of 0, so every write in the history is waited for.
    AnswerWatch watch(c.limit, 0);
    for (size_t i = 0; i < c.events.size(); i++) {
      const Event& e = c.events[i];
      SCOPED_TRACE(testing::Message() << "event " << i << " at " << e.at << " ms");
      const auto now = t0 + milliseconds(e.at);
      if (e.kind == Event::Answer) {
        watch.Answered(e.written);
      } else {
        EXPECT_EQ(watch.Waited(e.written, now), e.wantSilent);
      }
    }
    // Waiting is zero whenever no look has started a wait, or an answer has cleared it.
    const Event& last = c.events.back();
    EXPECT_EQ(watch.Unanswered(last.written), c.wantUnanswered);
    EXPECT_EQ(watch.Waiting(t0 + milliseconds(last.at)), c.wantWaiting);
  }
}

TEST(AnswerWatchTest, PacketsWrittenBeforeTheWatchAreNotWaitedFor) {
  const auto t0 = Clock::now();
  // At 42 nothing is outstanding. The first look that sees 43 is at 10 s, so it starts the wait
  // and returns false, and 100 ms later the device is silent.
  AnswerWatch watch(100ms, 42);
  EXPECT_FALSE(watch.Waited(42, t0));
  EXPECT_FALSE(watch.Waited(42, t0 + 10s));
  EXPECT_FALSE(watch.Waited(43, t0 + 10s));
  EXPECT_TRUE(watch.Waited(43, t0 + 10s + 100ms));
  EXPECT_EQ(watch.Unanswered(43), 1u);
}

TEST(ResetStepNameTest, NamesForTheLine) {
  EXPECT_EQ(ResetStepName(ResetStep::Packet), "the reset packet");
  EXPECT_EQ(ResetStepName(ResetStep::Reopen), "a reopen");
  EXPECT_EQ(ResetStepName(ResetStep::Usb), "a USB reset");
}

// One call on the ladder at a time in seconds from the start, and what it
// must give.
struct Call {
  // Each call is made at its own second; only Next and Failed check a result.
  enum Kind { Next, Failed, Lost, Start } kind;
  int at;
  std::optional<ResetStep> wantStep = std::nullopt;   // Next: the step due, or none
  std::optional<int> wantAnnounce = std::nullopt;      // Failed: the pause to announce, in s
};

// In the doubling case the pause after 32 s is capped at 60 s, so the round at 63 s resumes at 123
// s and 122 s still gives none. The failures at 123 s and 183 s repeat the 60 s pause and announce
// nothing.
TEST(ResetLadderTest, StepsInOrderThenGrowingPausesAnnouncedOnChange) {
  using P = ResetStep;
  const auto t0 = Clock::now();
  auto next = [](int at, std::optional<P> step) { return Call{Call::Next, at, step}; };
  // When the announcement is omitted, the call expects Failed to return none.
  auto failed = [](int at, std::optional<int> announce = std::nullopt) {
    return Call{Call::Failed, at, std::nullopt, announce};
  };
  struct Case {
    std::string name;
    ResetLadder::Options opts;
    std::vector<Call> calls;
  } cases[] = {
      {"every step: packet, reopen, USB, then 1 s",
       {.Packet = true, .Usb = true},
       {next(0, P::Packet), failed(1), next(1, P::Reopen), failed(1), next(1, P::Usb), failed(2, 1),
        next(2, std::nullopt), next(2, std::nullopt), next(3, P::Packet)}},
      {"reopen alone",
       {},
       {next(0, P::Reopen), failed(0, 1), next(0, std::nullopt), next(1, P::Reopen), failed(1, 2),
        next(2, std::nullopt), next(3, P::Reopen)}},
      {"pauses double to 60 s and stay; each new pause once",
       {},
       {next(0, P::Reopen), failed(0, 1), next(1, P::Reopen), failed(1, 2), next(3, P::Reopen), failed(3, 4),
        next(7, P::Reopen), failed(7, 8), next(15, P::Reopen), failed(15, 16), next(31, P::Reopen),
        failed(31, 32), next(63, P::Reopen), failed(63, 60), next(122, std::nullopt), next(123, P::Reopen),
        failed(123), next(183, P::Reopen), failed(183), next(243, P::Reopen)}},
      {"the pause counts from the end of the round",
       {.Packet = true},
       {next(0, P::Packet), failed(0), next(0, P::Reopen), failed(5, 1), next(5, std::nullopt),
        next(6, P::Packet)}},
      {"a new silence starts again at the first step and the first pause, announced again",
       {.Packet = true},
       {next(0, P::Packet), failed(0), failed(0, 1), next(1, P::Packet), failed(1), failed(1, 2),
        Call{Call::Start, 100}, next(100, P::Packet), failed(100), failed(100, 1), next(101, P::Packet)}},
      {"a loss during the reset packet is judged as a reopen",
       {.Packet = true, .Usb = true},
       {next(0, P::Packet), Call{Call::Lost, 0}, next(0, P::Reopen), failed(4), next(4, P::Usb)}},
      {"a loss during the USB reset stays the USB reset",
       {.Usb = true},
       {next(0, P::Reopen), failed(0), next(0, P::Usb), Call{Call::Lost, 0}, next(3, P::Usb), failed(3, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLadder ladder(c.opts);
    // Each ladder is started once before its calls, just as a newly found silence would start it.
    ladder.Start();
    for (size_t i = 0; i < c.calls.size(); i++) {
      const Call& call = c.calls[i];
      SCOPED_TRACE(testing::Message() << "call " << i << " at " << call.at << " s");
      const auto now = t0 + std::chrono::seconds(call.at);
      switch (call.kind) {
        case Call::Next:
          EXPECT_EQ(ladder.Next(now), call.wantStep);
          // During a pause, Until must lie after the time of the call that was refused.
          if (!call.wantStep) {
            EXPECT_GT(ladder.Until(), now);
          }
          break;
        case Call::Failed: {
          std::optional<milliseconds> announced = ladder.Failed(now);
          std::optional<int> seconds;
          // Announced pauses are whole seconds in these cases, so dividing by 1000 loses nothing.
          if (announced) seconds = static_cast<int>(announced->count() / 1000);
          EXPECT_EQ(seconds, call.wantAnnounce);
          break;
        }
        case Call::Lost:
          ladder.Lost();
          break;
        case Call::Start:
          ladder.Start();
          break;
      }
    }
  }
}

}  // namespace
}  // namespace ambe
