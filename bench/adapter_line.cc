/*
 * Paces the device's answers toward the host: Send appends bytes to one queue and records when
 * they cross as back-to-back bursts, NextDue finds when the front burst's next chunk has fully
 * crossed, and TakeDue hands that chunk over once due.
 */
#include "adapter_line.h"

#include <algorithm>

namespace bench {

std::chrono::nanoseconds AdapterLine::lineTime(size_t n) const {
  // Ten bits a byte, in nanoseconds: 3 bytes at 10,000 baud give 3e10, then 3 ms below.
  const auto bits = static_cast<long long>(n) * 10 * 1000000000LL;
  return std::chrono::nanoseconds((bits + baud - 1) / baud);
}

void AdapterLine::Send(std::span<const uint8_t> bytes, Clock::time_point ready) {
  if (bytes.empty()) return;
  queued.insert(queued.end(), bytes.begin(), bytes.end());
  // Bytes ready while the line still carries others follow them with no
  // gap, and the adapter's chunks run on across the two.
  if (!bursts.empty() && ready <= free) {
    bursts.back().size += bytes.size();
  } else {
    bursts.push_back({std::max(ready, free), bytes.size()});
  }
  free = bursts.back().start + lineTime(bursts.back().size);
}

// Needs a burst in front; the last chunk of a burst may be short.
size_t AdapterLine::nextSize() const { return std::min(chunk, bursts.front().size - handed); }

std::optional<AdapterLine::Clock::time_point> AdapterLine::NextDue() const {
  if (bursts.empty()) return std::nullopt;
  // Timed from the burst's start: a 10-byte burst with 4 handed is due at 8 ms.
  return bursts.front().start + lineTime(handed + nextSize());
}

std::span<const uint8_t> AdapterLine::TakeDue(Clock::time_point now) {
  std::optional<Clock::time_point> due = NextDue();
  if (!due || *due > now) return {};
  const size_t n = nextSize();
  taken.assign(queued.begin(), queued.begin() + static_cast<long>(n));
  queued.erase(queued.begin(), queued.begin() + static_cast<long>(n));
  handed += n;
  // Dropping a finished burst makes the next Send start a new one even while the line is busy.
  if (handed == bursts.front().size) {
    bursts.pop_front();
    handed = 0;
  }
  return taken;
}

}  // namespace bench
