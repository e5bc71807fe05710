// The timing of the simulated device's serial line: no byte crosses it
// faster than a real line of the same speed would carry it, in either
// direction. Times are passed in, so the arithmetic is tested without a
// clock; the simulator's loop does the waiting and the I/O.
//
//   sim::PacedLine line(460800, processing);
//   auto crossed = line.Received(now, 1);        // per byte read
//   line.Answer(reply, crossed);                 // for each packet completed
//   if (auto due = line.NextDue()) ... wait until *due ...
//   std::span<const uint8_t> chunk = line.TakeDue(now);  // write it
//
// Thread safety: none; one thread uses a PacedLine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace sim {

using Clock = std::chrono::steady_clock;

// Wire is one direction of a line: bytes cross it one after another, each
// taking ten bit times (a start bit, eight data bits, a stop bit).
class Wire {
 public:
  // A speed of 0 or less is a line that takes no time.
  explicit Wire(int64_t baud) : baud(baud) {}

  // Pass books n bytes handed to the line at at, and returns when the last
  // of them has crossed it: an idle line starts on them at at, a busy one
  // once the bytes before them are through.
  Clock::time_point Pass(Clock::time_point at, size_t n);

  // Reset forgets the bytes booked: the line is idle.
  void Reset() { free = {}; }

 private:
  int64_t baud;
  Clock::time_point free{};  // when the bytes booked so far are through
};

// PacedLine is the device's two directions and its answers in between. A
// request is the device's once its last byte has crossed the line in; the
// device then works on it for a fixed time, one request after the other;
// its answer then goes out on the other wire, delivered in chunks, each
// once its last byte has crossed. A chunk of a few bytes keeps the writes
// few; a packet's last byte still arrives exactly at its time.
class PacedLine {
 public:
  // kChunk is the most bytes written at once on a paced line; without
  // pacing each answer goes in one write.
  static constexpr size_t kChunk = 16;

  PacedLine(int64_t baud, std::chrono::nanoseconds processing);

  // Received books n bytes that the device read at at, and returns when the
  // last of them has crossed the line in: bytes cannot have reached the
  // device sooner, however early they were read.
  Clock::time_point Received(Clock::time_point at, size_t n) { return in.Pass(at, n); }

  // Answer queues the answer to a request whose last byte crossed in at
  // complete.
  void Answer(std::vector<uint8_t> answer, Clock::time_point complete);

  // NextDue returns when the next chunk has crossed the line out and may be
  // written; none when no answer waits.
  std::optional<Clock::time_point> NextDue();

  // TakeDue returns the next chunk if it is due at now, else nothing. The
  // bytes stay valid until the next call of any method.
  std::span<const uint8_t> TakeDue(Clock::time_point now);

  // Reset drops the answers that wait and idles both wires: the device was
  // unplugged.
  void Reset();

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    Clock::time_point ready;  // when the device has it ready to send
    size_t sent = 0;          // bytes taken already
  };

  Wire in, out;
  const std::chrono::nanoseconds processing;
  const bool paced;
  Clock::time_point busyUntil{};  // when the device is done with the requests so far
  std::deque<Pending> outbox;
  std::optional<Clock::time_point> headDue;  // booked for the next chunk of outbox.front()
  std::vector<uint8_t> taken;                // the chunk TakeDue returned last
};

}  // namespace sim
