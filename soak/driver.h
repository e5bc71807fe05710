// The traffic of a soak run, as a transcoder drives a vocoder: one client
// socket carrying two voice streams, each sending a speech packet and a
// channel packet every 20 ms; an ambe-ping now and then; the device
// unplugged and plugged in again on a schedule; the bridge's figures read
// every second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ledger.h"
#include "rig.h"
#include "tally.h"
#include "usage.h"

namespace soak {

inline constexpr Nanos kTick = 20 * kMillisecond;
// The last unplug leaves this much of the run after its replug, so that the
// window closes and the end is measured with the device in.
inline constexpr Nanos kRoomAfterReplug = 10 * kSecond;

struct Plan {
  Nanos duration = 10 * 60 * kSecond;
  Nanos unplugEvery = 10 * 60 * kSecond;  // 0: never
  Nanos away = 5 * kSecond;               // from unplug to replug
  Nanos pingEvery = 5 * kSecond;          // 0: never
};

// UnplugTimes gives when the device is pulled out: half an interval into
// the run, then once every interval, each early enough to leave
// kRoomAfterReplug after its replug. Each comes half a tick after a tick,
// while the line carries the tick's last answer, so that the hang-up cuts
// a packet short as a pulled adapter would.
std::vector<Nanos> UnplugTimes(const Plan& plan);

struct Run {
  Ledger ledger;
  std::vector<Unplug> unplugs;
  std::vector<PingRun> pings;
  // One sample before the traffic, one a second, one after the last answers.
  std::vector<Usage> usage;
  Nanos trafficEnd = 0;       // when the last tick went out
  uint64_t missedTicks = 0;   // ticks the driver was too late to send (a stalled host)
  std::vector<Nanos> stalls;  // when the driver found it had missed ticks
  uint64_t sendErrors = 0;
  uint64_t clientDrops = 0;   // datagrams the soak's own socket had no room for
  std::vector<std::string> problems;  // what went wrong beside the answers
  bool interrupted = false;
};

// Drive runs the traffic against the rig for plan.duration, or until a
// process ends, SIGINT or SIGTERM.
Run Drive(Rig& rig, const std::string& pingProgram, const Plan& plan);

}  // namespace soak
