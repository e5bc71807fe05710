// The soak run's random numbers: splitmix64, which gives the same numbers
// from a seed on every machine and standard library (std::shuffle and the
// standard distributions do not promise that), so a run can be repeated.
#pragma once

#include <cstdint>

namespace soak {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Below returns a number from 0 to n-1 (n > 0).
  uint64_t Below(uint64_t n) { return Next() % n; }
  // Between returns a number from lo to hi, both included (lo <= hi).
  int64_t Between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo) + 1));
  }

 private:
  uint64_t state;
};

}  // namespace soak
