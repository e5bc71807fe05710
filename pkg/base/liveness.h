// Liveness: how a long-lived thread shows that it is not stuck, without
// waking up for it. The thread marks where it starts and ends its waits for
// input; a watcher that looks now and then calls it stuck only when it has
// been working, without one wait begun or ended, for a whole look's
// interval. A thread that waits for input is healthy however long it waits.
//
//   base::Liveness live;                      // one per thread
//   worker: for (;;) { live.Waiting(); read(...); live.Working(); handle(...); }
//   watcher, every few seconds:
//     base::LivenessCheck check;  check.Watch("the UDP pump", &live);
//     if (check.Stuck().empty()) ping();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace base {

// Liveness is one thread's mark: the number of waits it has begun or ended,
// and whether it waits now. Marking costs one relaxed store, cheap enough
// for every packet. It starts waiting, so a thread that has not run yet is
// not stuck.
//
// Thread safety: Waiting and Working from one thread at a time (the thread
// it describes); Mark from any thread.
class Liveness {
 public:
  // Waiting marks the start of a wait for input: a read, a queue, a
  // condition that another part brings about.
  void Waiting() { step(1); }
  // Working marks its end: from here on the thread must come back to a
  // wait, or mark again, within the watcher's interval.
  void Working() { step(0); }

  // Mark is the count of marks times two, plus one while waiting.
  uint64_t Mark() const { return mark.load(std::memory_order_relaxed); }

 private:
  void step(uint64_t waiting) {
    const uint64_t marks = (mark.load(std::memory_order_relaxed) >> 1) + 1;
    mark.store(marks << 1 | waiting, std::memory_order_relaxed);
  }

  std::atomic<uint64_t> mark{1};
};

// LivenessCheck watches several threads' Liveness from one thread that
// calls Stuck at regular intervals.
//
// Thread safety: none; one thread (the watcher). The watched Liveness
// objects must outlive it.
class LivenessCheck {
 public:
  // Watch adds a thread under a name for the log. While excused returns
  // true, the thread does not count as stuck (a write that hangs on a device
  // that is being dealt with).
  void Watch(std::string name, const Liveness* live, std::function<bool()> excused = {});

  // Stuck returns the names of the threads that have been working, with
  // neither a wait begun nor one ended, since the previous call (or, at the
  // first call, since Watch).
  std::vector<std::string> Stuck();

 private:
  struct Part {
    std::string name;
    const Liveness* live;
    std::function<bool()> excused;
    uint64_t seen;  // its mark at the previous call
  };
  std::vector<Part> parts;
};

}  // namespace base
