// Bounded waits for tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Generous bound for every wait: far beyond any healthy run, so a wait that
// reaches it means a fault, not a slow machine.
inline constexpr std::chrono::seconds kBound{10};

// WaitUntil checks cond every couple of milliseconds until it holds or limit
// passes, and returns whether it held.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kBound) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
