// The traffic of a soak run, as a transcoder drives a vocoder: one client
// socket carrying two voice streams, each sending a speech packet and a
// channel packet every 20 ms; an ambe-ping now and then; the faults of the
// schedule and the SIGUSR1 bursts (faultrun.h); the bridge's figures read
// every second.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "faults.h"
#include "ledger.h"
#include "rig.h"
#include "schedule.h"
#include "tally.h"
#include "usage.h"

namespace soak {

// One burst of SIGUSR1 to the bridge: its signals and the first counters
// line seen after its first signal (-1: none).
struct BurstRun {
  Nanos first = 0, last = 0;
  int signals = 0;
  Nanos line = -1;
};

struct Run {
  Ledger ledger;
  std::vector<Fault> faults;
  std::vector<BurstRun> bursts;
  std::vector<PingRun> pings;
  // One sample before the traffic, one a second, one after the last answers.
  std::vector<Usage> usage;
  Nanos trafficEnd = 0;       // when the last tick went out
  uint64_t missedTicks = 0;   // ticks the driver was too late to send (a stalled host)
  std::vector<Nanos> stalls;  // when the driver found it had missed ticks
  uint64_t sendErrors = 0;
  uint64_t clientDrops = 0;   // datagrams the soak's own socket had no room for
  // The datagrams the kernel dropped at the bridge's socket, its receive
  // queue full (a held-up receive loop): when a sample found the count
  // risen, and by how much.
  std::vector<std::pair<Nanos, uint64_t>> kernelDrops;
  uint64_t settingsSent = 0;  // the client's setting sent again after a device's reset
  uint64_t countersLines = 0;  // counters lines the bridge wrote during the traffic
  std::vector<std::string> problems;  // what went wrong beside the answers
  bool interrupted = false;
};

// Problem says text on standard error and keeps it among the run's
// problems.
void Problem(Run& run, std::string text);

// SentAndSeen sums up the run's faults and what its senders sent to the
// bridge; kernelDrops comes from the rig.
Totals SentAndSeen(const Run& run, uint64_t kernelDrops);

// Drive runs the traffic and the faults of schedule against the rig for
// plan.duration, or until a process ends, SIGINT or SIGTERM.
Run Drive(Rig& rig, const std::string& pingProgram, const Plan& plan, const std::vector<PlannedFault>& schedule);

}  // namespace soak
