// The run's figures: every request and datagram of the ledger counted in
// the stretch of the run where it fell, the round trips, and the faults
// that fail the run.
//
// Stretches: a fault's window runs from shortly before the fault to
// shortly after the bridge has recovered from it (faults.h), a ping window
// from kBeforePing before ambe-ping starts (answers of the tick before it
// may still be on the line and go to ambe-ping, the bridge's newest client)
// to kAfterPing after it ended (until the soak's client has sent again and
// gets the answers back). Either opens earlier when a request sent before
// that was still on its way at the start (a backlog on a loaded host): at
// that request's sending. Each window excuses what its cause explains: a
// fault's what its kind may cost, a ping's only losses, and no more than
// kPingLosses of them. A request counts where it was sent; a datagram
// other than a first right answer counts where it arrived; fault windows
// come before ping windows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ledger.h"

namespace soak {

// A request sent less than a round trip before a ping may have its answer
// sent to the ping, which is then the last client. A speech request and
// its answer spend about 15 ms on a paced 460800-baud line, more while the
// simulator works through a tick's backlog: the lead leaves room for that.
inline constexpr Nanos kBeforePing = 100 * kMillisecond;
inline constexpr Nanos kAfterPing = 40 * kMillisecond;
// An answer later than one tick is late.
inline constexpr Nanos kLateAfter = 20 * kMillisecond;

// WindowFrom is where a window opens for a cause that began at started:
// lead before it, or at inFlight, the sending of the oldest request still
// on its way then (-1: none), when that is earlier.
Nanos WindowFrom(Nanos started, Nanos lead, Nanos inFlight);

enum class Column { Outside, Pings, Faults };
inline constexpr size_t kColumns = 3;

// What a window's cause may cost the answers in it, beside lateness:
// answers lost, answers garbled (or from no request), answers made with
// the device's default setting. Duplicated and reordered answers are
// never excused.
struct Excuses {
  bool lost = false;
  bool garbled = false;
  bool unset = false;
};

struct Window {
  Nanos from = 0, to = 0;
  Excuses excuses;
  bool Holds(Nanos t) const { return from <= t && t <= to; }
};

// One run of ambe-ping, which asks two questions, the second once the
// first is answered or has timed out.
struct PingRun {
  Nanos started = 0, ended = 0;
  int answered = 0;     // of its two requests
  Nanos inFlight = -1;  // Ledger::OldestUnsettled when it started
};
inline constexpr int kPingRequests = 2;
Window PingWindow(const PingRun& p);

// The losses one ping window may excuse. Each question makes ambe-ping the
// bridge's newest client until the soak's client sends again, within a
// tick, and the answers the device sends meanwhile go to ambe-ping: a tick
// holds kRequestsPerTick of them (682 bytes, 14.8 ms of the line's 20).
// Twice that leaves room for a client that sends a tick late on a loaded
// host, or a line still working through a backlog.
inline constexpr uint64_t kPingLosses = 2 * kRequestsPerTick * kPingRequests;

struct Windows {
  std::vector<Window> faults, pings;
  Column Of(Nanos t) const;
  // FaultOf is the index of the fault window that holds t, or -1; PingOf
  // that of the ping window that holds t, or -1, whether or not a fault
  // window holds t too (which then counts first: see Of).
  int FaultOf(Nanos t) const;
  int PingOf(Nanos t) const;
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
  uint64_t settings = 0;  // answers to the device's setting
  // When the first of the lost requests was sent, and when the first
  // duplicated, reordered, garbled and unset answers came: where to look
  // in the log when they fail the run. -1: none.
  Nanos firstLost = -1, firstDuplicated = -1, firstReordered = -1, firstGarbled = -1, firstUnset = -1;
};

struct Tally {
  std::array<Counts, kColumns> by{};
  std::vector<Counts> byFault;  // one for each fault window, in its order
  std::vector<Counts> byPing;   // one for each ping window, outside the fault windows
  std::vector<int64_t> rttOutside;  // sorted round trips of the requests sent outside every window, ns
  std::vector<int64_t> rttAll;      // sorted round trips of every answered request, ns
  uint64_t pingRuns = 0;
  uint64_t pingAnswered = 0;         // ambe-ping's requests that it saw answered
  uint64_t pingAnsweredAtSoak = 0;   // its answers that came to the soak's client instead
  uint64_t pingUnexplained = 0;      // neither, outside the unplug windows
  // Its answers that came to the soak's client although the soak had sent
  // nothing since before the ping began, so that ambe-ping was the newest
  // client; and answers to its questions beyond those it missed.
  uint64_t pingMisrouted = 0, pingExtra = 0;
};

// Count tallies the ledger and the pings over the windows.
Tally Count(const Ledger& ledger, const Windows& windows, const std::vector<PingRun>& pings);

// AnswerFaults lists what fails the run on the answers: any answer lost,
// duplicated, reordered, garbled or made with the device's default setting
// outside the windows; in a window, any of these that its cause does not
// excuse (the bridge gives the device its settings back before any request
// reaches it, so only a device reset it cannot see excuses the default),
// and around a ping more than kPingLosses losses; any of ambe-ping's
// answers lost outside the fault windows, sent to the wrong client, or
// more than it asked for; and more answers to the device's setting than
// the client set it (settingsSent): the answers to the bridge's replay go
// to no client. ownDrops, the datagrams the soak's own socket dropped,
// fail the run as the soak's own fault, and up to as many of the lost
// answers are taken for theirs rather than the bridge's.
std::vector<std::string> AnswerFaults(const Tally& t, const Windows& windows, uint64_t settingsSent,
                                      uint64_t ownDrops);

// RunTime gives a time in the run as M:SS.s.
std::string RunTime(Nanos t);

// SecondStats are the round trips of the answers that arrived in one
// second of the run.
struct SecondStats {
  int count = 0;
  int64_t p50 = 0, p99 = 0, max = 0;  // ns
};
// PerSecond gives the stats of each second from 0 to seconds.
std::vector<SecondStats> PerSecond(const Ledger& ledger, int seconds);

}  // namespace soak
