#include "pipe.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <utility>

#include "mutex.h"

namespace base {

// A reading call publishes its buffer and waits; a writing call copies its
// bytes straight into that buffer and wakes it. So a write never waits for
// the reader to run, only for it to be waiting. Writes that come before the
// woken reader has run go on filling the same buffer, each whole and in
// order, so a busy reader takes several writes per wake-up.
class PipeState {
 public:
  Mutex readMu;   // held by the one read under way
  Mutex writeMu;  // held by the one write being handed over

  Mutex mu;
  CondVar readerWaits;  // a read published its buffer, or the pipe closed
  // Counts the wake-ups for the waiting read: a write put bytes into its
  // buffer, or the pipe closed. The read sleeps on the counter itself (a
  // futex) rather than on a condition variable: waking from one takes the
  // mutex back marked as contended, which costs every packet a needless
  // system call when the read then releases it. No spinning either: the
  // read is the packet path's one hand-off, and a spin would only burn
  // the CPU that the other threads need.
  std::atomic<uint32_t> fills{0};
  std::atomic<bool> sleeping{false};  // the read is in, or about to be in, its futex wait
  std::span<uint8_t> target GUARDED_BY(mu);  // the waiting read's buffer
  bool waiting GUARDED_BY(mu) = false;       // a read waits with target published
  bool filled GUARDED_BY(mu) = false;        // a write has handed target its bytes (maybe none)
  size_t filledLen GUARDED_BY(mu) = 0;       // bytes of target filled so far
  bool closed GUARDED_BY(mu) = false;

  // Takes reports whether the waiting read takes data now: some of it, or,
  // for an empty write, the read itself, which an empty write must reach on
  // its own so that it reads as empty.
  bool Takes(std::span<const uint8_t> data) const REQUIRES(mu) {
    if (!waiting) return false;
    return data.empty() ? !filled : filledLen < target.size();
  }

  // Fill copies as much of data as fits into the waiting read's buffer;
  // Takes(data) must be true. It returns the count, and whether the read
  // must be woken (after mu is released, so that it does not wake only to
  // wait for the mutex).
  std::pair<size_t, bool> Fill(std::span<const uint8_t> data) REQUIRES(mu) {
    size_t n = std::min(target.size() - filledLen, data.size());
    if (n > 0) std::memcpy(target.data() + filledLen, data.data(), n);
    filledLen += n;
    bool wake = !filled;
    filled = true;
    return {n, wake};
  }

  // TryFill hands all of data to the waiting read, and wakes it, when the
  // read takes it whole now; otherwise it changes nothing and returns none.
  std::optional<IoResult> TryFill(std::span<const uint8_t> data) REQUIRES(writeMu) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (closed) return IoResult{0, ErrClosedPipe()};
    if (!Takes(data) || target.size() - filledLen < data.size()) return std::nullopt;
    auto [n, wake] = Fill(data);
    lock.Unlock();
    if (wake) WakeReader();
    return IoResult{n, {}};
  }

  // WakeReader wakes the waiting read; called after the change it is to
  // see was made under mu. Both sides are sequentially consistent: either
  // the read sees the new count and does not sleep, or we see it sleeping.
  void WakeReader() {
    fills.fetch_add(1);
    if (sleeping.load()) Futex(FUTEX_WAKE_PRIVATE, INT_MAX);
  }

  // SleepUnless sleeps until the count moves on from seen (at once if it
  // has already); it may also return early, so callers check again.
  void SleepUnless(uint32_t seen) {
    sleeping.store(true);
    if (fills.load() == seen) Futex(FUTEX_WAIT_PRIVATE, seen);
    sleeping.store(false);
  }

  void Futex(int op, uint32_t val) {
    static_assert(sizeof fills == sizeof(uint32_t));
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&fills), op, val, nullptr, nullptr, 0);
  }
};

IoResult PipeReader::Read(std::span<uint8_t> buf) {
  PipeState& s = *state;
  MutexLock one(s.readMu);
  MutexLock lock(s.mu);
  if (s.closed) return {0, ErrEOF()};
  s.target = buf;
  s.filled = false;
  s.filledLen = 0;
  s.waiting = true;
  lock.Unlock();
  s.readerWaits.NotifyOne();
  lock.Lock();
  while (!s.filled && !s.closed) {
    // Read under mu, so a wake-up that comes after the unlock below
    // changes the counter and the wait returns at once.
    uint32_t seen = s.fills.load();
    lock.Unlock();
    s.SleepUnless(seen);
    lock.Lock();
  }
  s.waiting = false;
  // Bytes a write has handed over are the read's, even if the pipe closed
  // since: the write has already reported them taken.
  if (s.filled) return {s.filledLen, {}};
  return {0, ErrEOF()};
}

IoResult PipeWriter::Write(std::span<const uint8_t> data) {
  PipeState& s = *state;
  MutexLock one(s.writeMu);
  MutexLock lock(s.mu);
  size_t done = 0;
  bool first = true;  // so that an empty write is handed over once
  while (first || done < data.size()) {
    first = false;
    std::span<const uint8_t> rest = data.subspan(done);
    while (!s.Takes(rest) && !s.closed) s.readerWaits.Wait(s.mu);
    if (s.closed) return {done, ErrClosedPipe()};
    auto [n, wake] = s.Fill(rest);
    done += n;
    if (wake) {
      lock.Unlock();
      s.WakeReader();
      lock.Lock();
    }
  }
  return {done, {}};
}

std::optional<IoResult> PipeWriter::TryWrite(std::span<const uint8_t> data) {
  PipeState& s = *state;
  if (!s.writeMu.TryLock()) return std::nullopt;  // another write is being handed over
  std::optional<IoResult> res = s.TryFill(data);
  s.writeMu.Unlock();
  return res;
}

void PipeWriter::Close() {
  PipeState& s = *state;
  MutexLock lock(s.mu);
  s.closed = true;
  s.readerWaits.NotifyAll();
  s.WakeReader();
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

}  // namespace base
