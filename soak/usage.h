// What the bridge holds, read from /proc: resident memory, open
// descriptors, threads and CPU time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ledger.h"

namespace soak {

struct Usage {
  Nanos at = 0;
  int64_t rssKiB = 0;  // VmRSS
  int64_t fds = 0;
  int64_t threads = 0;
  double cpuSeconds = 0;  // user and system, all threads
  bool inFault = false;   // taken during a fault: a reopen may hold a descriptor more, a spell a datagram
};

// ReadUsage reads the process's figures now. Errors: /proc's, when the
// process has gone.
base::Result<Usage> ReadUsage(pid_t pid, Nanos at);

// Growth compares the figures at the end with a baseline taken once the
// bridge has settled, like with like (no fault under way), and lists what
// grew beyond its bound: resident memory by more than kRssSlackKiB,
// descriptors or threads at all.
inline constexpr int64_t kRssSlackKiB = 1024;
std::vector<std::string> Growth(const Usage& baseline, const Usage& end);

// Baseline picks the first sample taken at or after `after` outside the
// faults, or none.
std::optional<Usage> Baseline(const std::vector<Usage>& samples, Nanos after);

}  // namespace soak
