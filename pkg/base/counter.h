// Counter: a count that one thread adds to and any thread reads, cheap
// enough for every packet: no lock, and no locked read-modify-write, since
// its one writer needs none. Each counter carries the name it has in the
// counters line and belongs to a CounterSet, which writes the set's part of
// that line from the counters themselves, so a counter cannot be left out
// of the line.
//
//   struct PumpCounts {
//     base::CounterSet Fields;  // first: the counters below join it
//     base::Counter ToDevice{Fields, "packets_to_device"};
//   };
//   counts.ToDevice.Add();
//   counts.Fields.AppendTo(line);  // " packets_to_device=1"
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace base {

class CounterSet;

// Thread safety: Add from one thread at a time (one writer, or writers
// that hand over to each other); Load from any thread at any time.
class Counter {
 public:
  // Counter joins set, after the counters that joined it before; name is
  // its name in the counters line and must outlive it (a literal).
  Counter(CounterSet& set, const char* name);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(uint64_t n = 1) { value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t Load() const { return value.load(std::memory_order_relaxed); }
  const char* Name() const { return name; }

 private:
  friend class CounterSet;
  std::atomic<uint64_t> value{0};
  const char* const name;
  const Counter* next = nullptr;  // the set's next counter
};

// CounterSet lists the counters of one part of the bridge in the order they
// were declared. Declare it before its counters, so that it is made first.
//
// Thread safety: counters join it while their owner is being made, on one
// thread; after that, AppendTo from any thread.
class CounterSet {
 public:
  CounterSet() = default;
  CounterSet(const CounterSet&) = delete;
  CounterSet& operator=(const CounterSet&) = delete;

  // AppendTo appends " name=value" for each counter, in order.
  void AppendTo(std::string& line) const {
    for (const Counter* c = first; c != nullptr; c = c->next) {
      line += ' ';
      line += c->name;
      line += '=';
      line += std::to_string(c->Load());
    }
  }

 private:
  friend class Counter;
  const Counter* first = nullptr;
  Counter* last = nullptr;
};

inline Counter::Counter(CounterSet& set, const char* n) : name(n) {
  if (set.last != nullptr) {
    set.last->next = this;
  } else {
    set.first = this;
  }
  set.last = this;
}

}  // namespace base
