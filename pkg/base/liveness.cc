/*
 * Watch records each thread's current mark; Stuck reports a thread whose mark is even and
 * unchanged since the last look, unless its excuse holds.
 */
#include "base/liveness.h"

#include <utility>

namespace base {

void LivenessCheck::Watch(std::string name, const Liveness* live, std::function<bool()> excused) {
  parts.push_back({std::move(name), live, std::move(excused), live->Mark()});
}

std::vector<std::string> LivenessCheck::Stuck() {
  std::vector<std::string> stuck;
  for (Part& p : parts) {
    const uint64_t now = p.live->Mark();
    const bool waiting = (now & 1) != 0;
    if (!waiting && now == p.seen && !(p.excused && p.excused())) stuck.push_back(p.name);
    p.seen = now;
  }
  return stuck;
}

}  // namespace base
