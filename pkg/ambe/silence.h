// Telling a silent device from an idle or a slow one, and the order in
// which a silent one is reset. Both are pure: the caller passes the counts
// and the time, so tests can walk them through any history.
//
//   ambe::AnswerWatch watch(2000ms, written);
//   on bytes from the device:  watch.Answered(written);
//   on a read that timed out:  if (watch.Waited(written, now)) ... silent
//
//   ambe::ResetLadder ladder({.Packet = true, .Usb = false});
//   ladder.Start();
//   for (;;) { if (auto step = ladder.Next(now)) { run it; if it failed: ladder.Failed(now); }
//              else wait until ladder.Until(); }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ambe {

// AnswerWatch decides when a device that is written to has stopped
// answering: packets have been written to it and nothing at all has come
// back for the limit since the first of them. A device that nothing is
// written to is idle, never silent; one that answers late, but within the
// limit, is slow, never silent.
//
// It learns of writes only through the count it is given at each look, so
// it dates the first unanswered packet by the first look that sees it: it
// may call a device silent up to one look late, never early.
//
// Thread safety: none; one thread (the serial pump's).
class AnswerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // limit 0 turns the watch off. written is the count of packets written
  // to the device so far; only those written later are waited for.
  AnswerWatch(std::chrono::milliseconds limit, uint64_t written);

  // Answered records that bytes came from the device when written packets
  // had been written: every one of them counts as answered.
  void Answered(uint64_t written);

  // Waited records a look at now that found nothing from the device, when
  // written packets had been written. It returns true when the device is
  // silent: some packet has waited for an answer for the limit.
  bool Waited(uint64_t written, Clock::time_point now);

  // Unanswered is the count of packets written since the device last sent
  // anything (or since the start).
  uint64_t Unanswered(uint64_t written) const { return written - answered; }

  // Waiting is how long the oldest unanswered packet has waited at now, as
  // far as the looks tell; zero when none waits.
  std::chrono::milliseconds Waiting(Clock::time_point now) const;

 private:
  const std::chrono::milliseconds limit;
  uint64_t answered;  // the count of packets written when bytes last came
  std::optional<Clock::time_point> since;  // the first look that saw an unanswered packet
};

// The steps that may bring a silent device back, in the order they are
// tried.
enum class ResetStep {
  Packet,  // the operator's reset packet
  Reopen,  // a close and open of the port
  Usb,     // a reset of the USB device behind the port
};

// ResetStepName names a step as the line about a device that answers again
// does: "the reset packet", "a reopen", "a USB reset".
std::string_view ResetStepName(ResetStep step);

// ResetLadder decides what to try next for a silent device: the steps in
// order (the reset packet when there is one, the reopen, the USB reset when
// it is allowed), each judged by whether the device answers afterwards; and
// when a whole round has failed, a pause before the next round that doubles
// from the first pause up to the longest (1, 2, 4 ... 60 s).
//
// Thread safety: none; one thread (the Reconnector's).
class ResetLadder {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    bool Packet = false;  // a reset packet is configured
    bool Usb = false;     // USB resets are allowed
    std::chrono::milliseconds FirstPause{1000};
    std::chrono::milliseconds LongestPause{60000};
  };

  explicit ResetLadder(Options opts);

  // Start begins a new ladder: the device has just been found silent. The
  // first step is due at once, and the pauses start again from the first.
  void Start();

  // Next returns the step due at now, or none while a pause lasts (until
  // Until()).
  std::optional<ResetStep> Next(Clock::time_point now) const;
  Clock::time_point Until() const { return resume; }

  // Failed records that the step Next gave did not bring the device back;
  // now is when it ended. After the round's last step the next round waits
  // for the round's pause, which Failed returns when it differs from the
  // last one it returned: a line is due only when the pause changes.
  std::optional<std::chrono::milliseconds> Failed(Clock::time_point now);

  // Lost records that the device went away during the step Next gave. The
  // open that takes it back stands for that step, and a reset packet that
  // lost the device counts as a reopen: whether the device answers after
  // that open judges the step (Current) with Failed or a success.
  void Lost();

  // Current is the step that Next gives when one is due.
  ResetStep Current() const { return steps[at]; }

 private:
  std::vector<ResetStep> steps;
  const std::chrono::milliseconds firstPause, longestPause;
  size_t at = 0;  // the step due once resume has passed
  Clock::time_point resume{};
  std::chrono::milliseconds pause{0};  // the last round's pause
  std::optional<std::chrono::milliseconds> told;  // the last pause Failed returned
};

}  // namespace ambe
