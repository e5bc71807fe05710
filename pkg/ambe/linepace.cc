#include "ambe/linepace.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ambe {

// The margin is the timer's lateness, measured with bench/wake-lateness on
// a pseudo-terminal (a 2-core virtual machine): with PreciseTimers, a
// sleep of 1 to 20 ms through PortHandle::Sleep ends a median of 30 to
// 60 µs late when the machine is otherwise idle, 40 to 95 µs when other
// work keeps both cores busy (90 % within about 150 µs); with the default
// slack, 50 µs later still. A read that waits for bytes on the terminal
// returns a median of 40 to 55 µs after they were written.
//
// What a margin of 50 µs does: the sleep starts as the pump has read the
// head, a wake-up's latency after the bytes before it arrived, and it
// counts the line time from then, so it ends one wake-up latency, plus the
// timer's lateness, less the margin, after the last byte has arrived,
// where a wait for that byte would have ended one wake-up latency after it.
// So a margin of the timer's median lateness adds nothing to the median
// answer; a smaller one would add the difference to every answer, and a
// larger one would end the sleep before the last chunk has come, which
// costs the wake-up that the sleep is there to save (a wait for the last
// chunk follows, no later than today). A slower board wakes later, and
// the answer then comes that much later; it still wakes once.
//
// The chunk: a full-speed USB-serial adapter hands over at most 62 bytes at
// a time (a 64-byte USB packet less the two status bytes such adapters put
// in each), and in the low-latency mode that the bridge asks for, its
// latency timer hands over what it holds every millisecond. Bytes that need
// no longer than the first of these to cross the line come in one hand-over,
// or two: a wait for them wakes once or twice, and a sleep would wake once
// and could only add the timer's lateness. At 460800 baud that is every rest
// under 1 ms (46 bytes): a channel frame's answer never sleeps, a speech
// frame's does.
// At 9600 baud, where the timer hands over a byte or so each millisecond,
// nearly every rest sleeps; at 4000000 baud, a rest of over 62 bytes.
//
// Least: a sleep shorter than a few wake-ups' latency saves at most a
// chunk's wake-up and ends within the timer's spread of the bytes anyway.
const PaceRule kPaceRule{
    .Margin = std::chrono::microseconds(50),
    .ChunkBytes = 62,
    .ChunkTime = std::chrono::milliseconds(1),
    .Least = std::chrono::microseconds(200),
};

int CharBits(const LineMode& mode) {
  const int data = mode.DataBits == 0 ? 8 : mode.DataBits;
  const int parity = mode.Parity == Parity::None ? 0 : 1;
  const int stop = mode.StopBits == StopBits::One ? 1 : 2;
  return 1 + data + parity + stop;
}

std::chrono::nanoseconds LineTime(size_t n, const LineMode& mode) {
  const int speed = mode.Speed == 0 ? 9600 : mode.Speed;
  if (speed < 0) return std::chrono::nanoseconds::zero();
  constexpr uint64_t kNsPerSecond = 1000000000;
  const uint64_t bits = static_cast<uint64_t>(n) * static_cast<uint64_t>(CharBits(mode));
  const uint64_t bps = static_cast<uint64_t>(speed);
  // Whole seconds and the rest apart, so that no product overflows.
  const uint64_t seconds = bits / bps;
  if (seconds >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / kNsPerSecond) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(seconds * kNsPerSecond + bits % bps * kNsPerSecond / bps);
}

std::optional<std::chrono::nanoseconds> RestSleep(size_t missing, const LineMode& mode, const PaceRule& rule) {
  const std::chrono::nanoseconds line = LineTime(missing, mode);
  const std::chrono::nanoseconds chunk = std::min(LineTime(rule.ChunkBytes, mode), rule.ChunkTime);
  if (line <= std::max({chunk, rule.Least, rule.Margin})) return std::nullopt;
  return line - rule.Margin;
}

bool PreciseTimers() {
  // In nanoseconds; 0 would put back the thread's default.
  return prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
}

LinePace::LinePace(PortHandle& p, const PaceRule& r) : port(p), rule(r) { (void)PreciseTimers(); }

void LinePace::Wait(size_t missing) {
  // The arithmetic first: a rest that is not worth a sleep costs no system
  // call.
  if (!RestSleep(missing, port.Mode(), rule)) return;
  // Bytes that have arrived are not on the line any more: a device that
  // has sent the rest already, or an unpaced one, costs no sleep.
  const size_t held = port.Available();
  if (held >= missing) return;
  if (std::optional<std::chrono::nanoseconds> d = RestSleep(missing - held, port.Mode(), rule)) {
    (void)port.Sleep(*d);
  }
}

}  // namespace ambe
