/*
 * Implements Backlog as a ring of reusable slots and DropReport's timing. Push and Pop share head
 * and count under mu: a datagram goes into slot (head + count) mod capacity and leaves from head.
 * The handling and claimed flags let a producer run a datagram itself only between two Pops of the
 * consumer. DropReport keeps a pending count and the time of its last line, and hands the count
 * out only once the interval since that line has passed.
 */
#include "udpserver/backlog.h"

#include <utility>

namespace udpserver {

Backlog::Backlog(size_t capacity) : slots(capacity) {}

bool Backlog::Push(std::span<const uint8_t> data, const UDPAddr& addr) {
  {
    base::MutexLock lock(mu);
    if (closed || count == slots.size()) return false;
    // With capacity 3, head 2 and count 1, the new datagram goes into slot 0, which wraps around
    // the end of the vector.
    Datagram& slot = slots[(head + count) % slots.size()];
    bytes += data.size();
    slot.data.assign(data.begin(), data.end());
    slot.addr = addr;
    count++;
  }
  ready.NotifyOne();
  return true;
}

bool Backlog::Pop(Datagram& out) {
  base::MutexLock lock(mu);
  // A Pop that blocks leaves handling false while it waits, so ClaimIdle sees the consumer as
  // idle.
  handling = false;  // the datagram popped before has been handled
  while (count == 0 && !closed) ready.Wait(mu);
  // With count at 0, the loop only ends on closed, so datagrams that wait are still handed out
  // after Close.
  if (count == 0) return false;
  handling = true;
  Datagram& slot = slots[head];
  bytes -= slot.data.size();
  // A swap: out takes the datagram, the slot keeps out's buffer for later.
  std::swap(out.data, slot.data);
  out.addr = slot.addr;
  head = (head + 1) % slots.size();
  count--;
  return true;
}

bool Backlog::ClaimIdle() {
  base::MutexLock lock(mu);
  if (count > 0 || handling || claimed || closed) return false;
  claimed = true;
  return true;
}

void Backlog::EndClaim() {
  base::MutexLock lock(mu);
  claimed = false;
}

void Backlog::Close() {
  {
    base::MutexLock lock(mu);
    closed = true;
  }
  ready.NotifyAll();
}

size_t Backlog::Size() const {
  base::MutexLock lock(mu);
  return count;
}

size_t Backlog::Bytes() const {
  base::MutexLock lock(mu);
  return bytes;
}

uint64_t DropReport::Dropped(Clock::time_point now) {
  pending++;
  return Due(now);
}

uint64_t DropReport::Due(Clock::time_point now) {
  if (pending == 0) return 0;
  // Without a lastLine, the first drop is due at once; after a line at 0 ms, a drop at 999 ms is
  // held and Due at 1000 ms returns it.
  if (lastLine && now - *lastLine < interval) return 0;
  lastLine = now;
  return std::exchange(pending, 0);
}

int DropReport::WaitMs(Clock::time_point now) const {
  if (pending == 0) return -1;
  if (!lastLine) return 0;
  auto left = *lastLine + interval - now;
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up keeps a wait of 0.4 ms at 1 ms, so a caller that sleeps that long finds the line
  // due.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(ms);
}

}  // namespace udpserver
