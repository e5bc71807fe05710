// Counter: a count that one thread adds to and any thread reads, cheap
// enough for every packet: no lock, and no locked read-modify-write, since
// its one writer needs none.
#pragma once

#include <atomic>
#include <cstdint>

namespace base {

// Thread safety: Add from one thread at a time (one writer, or writers
// that hand over to each other); Load from any thread at any time.
class Counter {
 public:
  void Add(uint64_t n = 1) { value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t Load() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value{0};
};

}  // namespace base
