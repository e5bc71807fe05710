// Sleeping through the line's time. Once the serial pump has a packet's
// head, the length field says how many bytes of it are still on their way,
// and the line's speed how long they take. A pump that waits for the device
// wakes for every chunk that the adapter hands over (a USB-serial adapter
// hands over 62 bytes, or what its latency timer has collected, at a time:
// six or seven wake-ups for a speech frame at 460800 baud); one that sleeps
// through the line's time takes the rest in one read.
//
//   ambe::LinePace pace(port);                       // on the pump's thread
//   parser.OnPayloadWait([&](size_t missing) { pace.Wait(missing); });
//
// The arithmetic is apart (RestSleep), so that it is tested as a table.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "ambe/ambeserial.h"

namespace ambe {

// CharBits is how many bits one byte takes on a line of mode: a start bit,
// the data bits, a parity bit unless there is none, and the stop bits (one
// and a half counted as two). 10 for the bridge's 8N1.
int CharBits(const LineMode& mode);

// LineTime is how long a line of mode takes to carry n bytes, rounded down;
// zero for a speed below zero, which no line has (0 means 9600, as for the
// open).
std::chrono::nanoseconds LineTime(size_t n, const LineMode& mode);

// PaceRule says when a sleep pays and how long it lasts.
struct PaceRule {
  // The sleep ends this much before the line time does, to make up for the
  // timer's lateness.
  std::chrono::nanoseconds Margin;
  // An adapter hands over what it has received once it holds ChunkBytes,
  // or once its latency timer (ChunkTime) runs out, whichever comes first.
  size_t ChunkBytes;
  std::chrono::nanoseconds ChunkTime;
  // No sleep is shorter than this.
  std::chrono::nanoseconds Least;
};

// kPaceRule is the bridge's rule; linepace.cc says where its numbers come
// from.
extern const PaceRule kPaceRule;

// RestSleep returns how long the serial pump sleeps before it reads the
// missing bytes of a packet that the line still carries (none of them has
// arrived yet): their line time less the margin. None when a sleep does not
// pay: when their line time is no longer than one chunk of the adapter's
// (they come in one hand-over, or two, so a wait for them costs the same
// wake-ups as the sleep, and the sleep could only add the timer's
// lateness), or than rule.Least; or at a speed below zero.
std::optional<std::chrono::nanoseconds> RestSleep(size_t missing, const LineMode& mode,
                                                  const PaceRule& rule = kPaceRule);

// PreciseTimers asks the kernel to wake the calling thread's timed waits
// within a microsecond of their time, instead of the 50 µs by which it may
// put them off by default to group wake-ups; false when it refused (the
// sleeps then end up to that much later).
bool PreciseTimers();

// LinePace is the serial pump's sleep through the line's time, on one port.
//
// Thread safety: one thread (the serial pump's); the port, which the
// caller keeps alive, is read by nobody else meanwhile.
class LinePace {
 public:
  // LinePace asks for PreciseTimers for the calling thread, which is the
  // one that calls Wait.
  explicit LinePace(PortHandle& port, const PaceRule& rule = kPaceRule);

  // Wait is for the parser, when missing bytes of a payload are not in its
  // buffer yet (Parser::OnPayloadWait): it sleeps for RestSleep of the
  // bytes that the port does not hold yet either, and not at all when it
  // holds them all (or may: PortHandle::Available) or the sleep does not
  // pay. Errors (a Close that ended the sleep) are left to the read that
  // follows, which reports them.
  void Wait(size_t missing);

 private:
  PortHandle& port;
  const PaceRule rule;
};

}  // namespace ambe
