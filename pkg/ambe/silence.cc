/*
 * AnswerWatch decides whether a device has gone silent from the packet counts and the times it is
 * given. ResetLadder walks a silent device through its reset steps, with doubling pauses between
 * rounds. Neither reads a clock itself. The ladder's steps are fixed when it is built, and Start
 * rewinds its position, its pause and its last announcement.
 */
#include "ambe/silence.h"

#include <algorithm>

namespace ambe {

AnswerWatch::AnswerWatch(std::chrono::milliseconds l, uint64_t written) : limit(l), answered(written) {}

void AnswerWatch::Answered(uint64_t written) {
  answered = written;
  since.reset();
}

bool AnswerWatch::Waited(uint64_t written, Clock::time_point now) {
  // A zero limit turns the watch off. A count equal to the last answered one means nothing is
  // outstanding, so the device is idle rather than silent.
  if (limit.count() == 0 || written == answered) return false;
  // The wait is dated from the first look that sees an unanswered packet, not from the write
  // itself.
  if (!since) since = now;
  return now - *since >= limit;
}

std::chrono::milliseconds AnswerWatch::Waiting(Clock::time_point now) const {
  if (!since) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *since);
}

std::string_view ResetStepName(ResetStep step) {
  switch (step) {
    case ResetStep::Packet: return "the reset packet";
    case ResetStep::Reopen: return "a reopen";
    case ResetStep::Usb: return "a USB reset";
  }
  return "a reset";
}

ResetLadder::ResetLadder(Options o) : firstPause(o.FirstPause), longestPause(o.LongestPause) {
  if (o.Packet) steps.push_back(ResetStep::Packet);
  steps.push_back(ResetStep::Reopen);
  if (o.Usb) steps.push_back(ResetStep::Usb);
}

void ResetLadder::Start() {
  at = 0;
  resume = Clock::time_point{};
  pause = std::chrono::milliseconds(0);
  told.reset();
}

std::optional<ResetStep> ResetLadder::Next(Clock::time_point now) const {
  if (now < resume) return std::nullopt;
  return steps[at];
}

std::optional<std::chrono::milliseconds> ResetLadder::Failed(Clock::time_point now) {
  // Each failure moves to the next step; only the failure of the round's last step starts a pause.
  if (++at < steps.size()) return std::nullopt;
  at = 0;
  // With the default options the pauses run 1, 2, 4, 8, 16, 32 s, and then 60 s, since 64 s is
  // capped.
  pause = pause.count() == 0 ? firstPause : std::min(pause * 2, longestPause);
  resume = now + pause;
  // A repeated pause, such as 60 s again, returns none so that no second line is printed.
  if (told == pause) return std::nullopt;
  told = pause;
  return pause;
}

void ResetLadder::Lost() {
  // A lost device during the reset packet moves the ladder to the reopen that follows it, so the
  // reopen is what gets judged. Any other step stays where it is.
  if (steps[at] == ResetStep::Packet) at++;
}

}  // namespace ambe
