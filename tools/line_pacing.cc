/*
 * Turns answers into timed chunks on the out wire. Answer stamps each answer with when the device
 * is done with it, NextDue books the head's next chunk on the out Wire and caches that time in
 * headDue, and TakeDue hands the chunk out and clears the cache so the next call books the
 * following chunk.
 */
#include "line_pacing.h"

#include <algorithm>

namespace sim {

Clock::time_point Wire::Pass(Clock::time_point at, size_t n) {
  if (baud <= 0) return at;
  // Rounded up: a byte may arrive a nanosecond late, never early.
  const auto bits = static_cast<long long>(n) * 10 * 1000000000LL;
  // At 10000 baud, 5 bytes are 5e10 bit-nanoseconds, divided by 10000 that is 5 ms, counted from
  // the later of at and free.
  free = std::max(free, at) + std::chrono::nanoseconds((bits + baud - 1) / baud);
  return free;
}

PacedLine::PacedLine(int64_t baud, std::chrono::nanoseconds processing)
    : in(baud), out(baud), processing(processing), paced(baud > 0) {}

void PacedLine::Answer(std::vector<uint8_t> answer, Clock::time_point complete) {
  // Requests are worked one after another, so an answer is never ready before the previous one
  // plus processing.
  busyUntil = std::max(busyUntil, complete) + processing;
  outbox.push_back({std::move(answer), busyUntil});
}

std::optional<Clock::time_point> PacedLine::NextDue() {
  while (!outbox.empty() && outbox.front().sent == outbox.front().bytes.size()) outbox.pop_front();
  if (outbox.empty()) return std::nullopt;
  // Booked only once per chunk: Pass advances the wire on every call, so repeated NextDue calls
  // must reuse headDue.
  if (!headDue) {
    const Pending& head = outbox.front();
    const size_t n = paced ? std::min(kChunk, head.bytes.size() - head.sent) : head.bytes.size();
    headDue = out.Pass(head.ready, n);
  }
  return headDue;
}

std::span<const uint8_t> PacedLine::TakeDue(Clock::time_point now) {
  std::optional<Clock::time_point> due = NextDue();
  if (!due || *due > now) return {};
  Pending& head = outbox.front();
  const size_t n = paced ? std::min(kChunk, head.bytes.size() - head.sent) : head.bytes.size();
  taken.assign(head.bytes.begin() + static_cast<long>(head.sent),
               head.bytes.begin() + static_cast<long>(head.sent + n));
  head.sent += n;
  headDue.reset();
  return taken;
}

void PacedLine::Reset() {
  in.Reset();
  out.Reset();
  busyUntil = {};
  outbox.clear();
  headDue.reset();
}

}  // namespace sim
