// The picture of a run as plain SVG text: the round trips (per-second p50,
// p99 and maximum) above, the bridge's resident memory below, both over the
// run's time, with the faults' windows shaded and marked with their kind's
// letter, so that drift shows at a glance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tally.h"
#include "usage.h"

namespace soak {

struct ChartInput {
  std::string title;
  Nanos duration = 0;
  std::vector<SecondStats> rtt;   // one a second from the start
  std::vector<Usage> usage;       // in time order
  std::vector<Window> faults;
  std::vector<char> marks;  // each fault's letter (KindMark), in the order of faults
  std::vector<Nanos> stalls;  // when the host held up the soak's own driver
  std::optional<int64_t> rssLimitKiB;  // where memory growth fails the run
};

// RenderChart returns the whole SVG document.
std::string RenderChart(const ChartInput& in);

}  // namespace soak
