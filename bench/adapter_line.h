// The benchmark device's serial line at a real line's pace, as a
// USB-serial adapter in low-latency mode hands it to the host: the
// device's bytes cross the line one after another, ten bit times each, and
// the adapter passes them on in chunks of a fixed size (62 bytes for the
// common chips: a 64-byte USB packet less two status bytes), each once its
// last byte has crossed; a chunk that the line's bytes do not fill goes as
// soon as the line falls idle after it. The chunks follow the byte stream,
// not the packets: a chunk may end inside one answer and the next hold the
// end of that answer and the start of the next one sent right behind it.
// The host's bytes cross the other way at the same pace, so the device has
// a request only once its last byte is through.
//
// An adapter's flush timer (a partial chunk waits up to a millisecond on a
// real one) is left out: the partial chunk goes the moment its last byte is
// through, so every relay sees the line at its quickest.
//
//   bench::AdapterLine line(460800, 62);
//   auto complete = line.Received(now, n);  // per packet read from the host
//   line.Send(answer, complete);
//   if (auto due = line.NextDue()) ... wait until *due ...
//   std::span<const uint8_t> chunk = line.TakeDue(now);  // write it
//
// Times are passed in, so the arithmetic is tested without a clock. One
// thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "line_pacing.h"

namespace bench {

class AdapterLine {
 public:
  using Clock = std::chrono::steady_clock;

  // baud and chunk must be positive.
  AdapterLine(int64_t baud, size_t chunk) : in(baud), baud(baud), chunk(chunk) {}

  // Received books n bytes from the host that the device read at at, and
  // returns when the last of them has crossed the line in.
  Clock::time_point Received(Clock::time_point at, size_t n) { return in.Pass(at, n); }

  // Send puts bytes on the line out, ready to go at ready, behind whatever
  // is on it already.
  void Send(std::span<const uint8_t> bytes, Clock::time_point ready);

  // NextDue returns when the adapter hands the host its next chunk; none
  // when nothing is on the line.
  std::optional<Clock::time_point> NextDue() const;

  // TakeDue returns the next chunk if it is due at now, else nothing. The
  // bytes stay valid until the next call of any method.
  std::span<const uint8_t> TakeDue(Clock::time_point now);

 private:
  // A burst is bytes that cross the line back to back from start on.
  struct Burst {
    Clock::time_point start;
    size_t size;
  };

  // lineTime is how long n bytes take to cross, rounded up: a byte may
  // arrive a nanosecond late, never early.
  std::chrono::nanoseconds lineTime(size_t n) const;
  // nextSize is the size of the next chunk of the first burst.
  size_t nextSize() const;

  sim::Wire in;
  int64_t baud;
  size_t chunk;
  std::deque<Burst> bursts;    // what is on the line out, in order
  size_t handed = 0;           // bytes of bursts.front() handed to the host
  std::deque<uint8_t> queued;  // the bytes of bursts not yet handed over
  Clock::time_point free{};    // when the last burst's last byte is through
  std::vector<uint8_t> taken;  // the chunk TakeDue returned last
};

}  // namespace bench
