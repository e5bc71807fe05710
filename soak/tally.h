// The run's figures: every request and datagram of the ledger counted in
// the stretch of the run where it fell, the round trips, and the faults
// that fail the run.
//
// Stretches: an unplug window runs from kBeforeUnplug before the device is
// unplugged (answers still on the line die with it) to kAfterBack after the
// first right answer that follows the replug, or to kBackWithin after the
// replug when none comes. A ping window runs from kBeforePing before
// ambe-ping starts (answers of the tick before it may still be on the line
// and go to ambe-ping, the bridge's newest client) to kAfterPing after it
// ended (until the soak's client has sent again and gets the answers back).
// A request counts where it was sent; a datagram other than a first right
// answer counts where it arrived; unplug windows come before ping windows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ledger.h"

namespace soak {

inline constexpr Nanos kBeforeUnplug = 100 * kMillisecond;
inline constexpr Nanos kAfterBack = 500 * kMillisecond;
inline constexpr Nanos kBackWithin = 30 * kSecond;
// A request sent less than a round trip before a ping may have its answer
// sent to the ping, which is then the last client. A speech request and
// its answer spend about 15 ms on a paced 460800-baud line, more while the
// simulator works through a tick's backlog: the lead leaves room for that.
inline constexpr Nanos kBeforePing = 100 * kMillisecond;
inline constexpr Nanos kAfterPing = 40 * kMillisecond;
// An answer later than one tick is late.
inline constexpr Nanos kLateAfter = 20 * kMillisecond;

enum class Column { Outside, Pings, Unplugs };
inline constexpr size_t kColumns = 3;

struct Window {
  Nanos from = 0, to = 0;
  bool Holds(Nanos t) const { return from <= t && t <= to; }
};

// One unplug of the simulated device: when it went, when it was plugged in
// again, and when the first right answer after that came (-1: none).
struct Unplug {
  Nanos unplugged = 0;
  Nanos replugged = -1;
  Nanos back = -1;
};
Window UnplugWindow(const Unplug& u);

// One run of ambe-ping, which asks two questions.
struct PingRun {
  Nanos started = 0, ended = 0;
  int answered = 0;  // of its two requests
};
inline constexpr int kPingRequests = 2;
Window PingWindow(const PingRun& p);

struct Windows {
  std::vector<Window> unplugs, pings;
  Column Of(Nanos t) const;
};

struct Counts {
  uint64_t sent = 0;
  uint64_t answered = 0;  // right answers, reordered ones included
  uint64_t lost = 0;      // no answer at all
  uint64_t late = 0;      // answered after kLateAfter
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t garbled = 0;
  uint64_t unset = 0;   // right answers made with the device's default setting
  uint64_t strays = 0;  // answers to another client
};

struct Tally {
  std::array<Counts, kColumns> by{};
  std::vector<int64_t> rttOutside;  // sorted round trips of the requests sent outside every window, ns
  std::vector<int64_t> rttAll;      // sorted round trips of every answered request, ns
  uint64_t pingRuns = 0;
  uint64_t pingAnswered = 0;         // ambe-ping's requests that it saw answered
  uint64_t pingAnsweredAtSoak = 0;   // its answers that came to the soak's client instead
  uint64_t pingUnexplained = 0;      // neither, outside the unplug windows
};

// Count tallies the ledger and the pings over the windows.
Tally Count(const Ledger& ledger, const Windows& windows, const std::vector<PingRun>& pings);

// Faults lists what fails the run on the answers: any answer lost,
// duplicated, reordered or garbled outside the windows, any duplicated,
// reordered or garbled around pings (only losses are theirs), any of
// ambe-ping's answers lost outside the unplug windows, and any answer made
// with the device's default setting, wherever it came: the bridge gives the
// device its settings back before any request reaches it.
std::vector<std::string> AnswerFaults(const Tally& t);

// Percentile returns the nearest-rank p-th percentile (0 < p <= 100) of
// sorted, or 0 for an empty list.
int64_t Percentile(const std::vector<int64_t>& sorted, double p);

// SecondStats are the round trips of the answers that arrived in one
// second of the run.
struct SecondStats {
  int count = 0;
  int64_t p50 = 0, p99 = 0, max = 0;  // ns
};
// PerSecond gives the stats of each second from 0 to seconds.
std::vector<SecondStats> PerSecond(const Ledger& ledger, int seconds);

}  // namespace soak
