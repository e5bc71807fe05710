// The queue between the receive loop and the handler thread, and the
// rate-limited count of the datagrams it turns away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "udpserver/udpaddr.h"

namespace udpserver {

struct Datagram {
  std::vector<uint8_t> data;
  UDPAddr addr;
};

// Backlog is a bounded first-in first-out queue of datagrams. Its slots
// keep their buffers: a datagram is copied into a slot's buffer, and taken
// out by swapping buffers with the consumer's, so once each slot has held a
// datagram, queueing costs no heap work.
//
// Thread safety: any number of threads may Push, Pop and Close; Size and
// Bytes may be read from any thread.
class Backlog {
 public:
  explicit Backlog(size_t capacity);
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // Push queues a copy of data from addr and returns true; when capacity
  // datagrams already wait, or after Close, it returns false and data is
  // dropped.
  bool Push(std::span<const uint8_t> data, const UDPAddr& addr) EXCLUDES(mu);

  // Pop waits until a datagram waits, swaps the oldest into out (out's
  // buffer goes back into the slot, to be used again) and returns true;
  // once Close has been called and the queue is empty it returns false.
  // The one consumer calls it again only after handling what it got, which
  // is how the backlog knows that the consumer is idle.
  bool Pop(Datagram& out) EXCLUDES(mu);

  // ClaimIdle returns true when nothing waits and the consumer is not
  // handling a datagram, and then keeps it from handling any until
  // EndClaim: the producer may hand a datagram over itself, in order, as
  // long as it pushes nothing meanwhile.
  bool ClaimIdle() EXCLUDES(mu);
  void EndClaim() EXCLUDES(mu);

  // Close ends the queue: later Pushes fail; Pop still hands out what waits.
  void Close() EXCLUDES(mu);

  size_t Size() const EXCLUDES(mu);
  size_t Bytes() const EXCLUDES(mu);  // the bytes of the datagrams that wait

 private:
  mutable base::Mutex mu;
  base::CondVar ready;  // a datagram waits, or the queue closed
  std::vector<Datagram> slots GUARDED_BY(mu);
  size_t head GUARDED_BY(mu) = 0;
  size_t count GUARDED_BY(mu) = 0;
  size_t bytes GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  bool handling GUARDED_BY(mu) = false;  // the consumer handles a datagram it popped
  bool claimed GUARDED_BY(mu) = false;   // the producer hands one over itself
};

// DropReport counts datagrams turned away for a line that reports them, such
// as "Dropped %d datagrams: backlog full": a line is due at most once an
// interval (a second unless told otherwise), and drops that come less than
// an interval after a line wait for a later one, so no count is lost. The
// caller passes the time, which keeps this a pure piece of logic.
//
// Thread safety: one thread (the receive loop).
class DropReport {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DropReport(Clock::duration interval = std::chrono::seconds(1)) : interval(interval) {}

  // Dropped counts one drop at now. It returns the count to log when a line
  // is due, else 0.
  uint64_t Dropped(Clock::time_point now);

  // Due returns the count to log when drops wait and a line may be written
  // at now, else 0. Call it when a datagram arrives or a wait times out.
  uint64_t Due(Clock::time_point now);

  bool Pending() const { return pending > 0; }

  // WaitMs is how long, in whole milliseconds rounded up, until the waiting
  // drops may be logged; -1 when none wait.
  int WaitMs(Clock::time_point now) const;

  // Flush returns the count that waits, whatever the time, and clears it:
  // for the end of the loop.
  uint64_t Flush() { return std::exchange(pending, 0); }

 private:
  Clock::duration interval;
  uint64_t pending = 0;
  std::optional<Clock::time_point> lastLine;
};

}  // namespace udpserver
