/*
 * Counts the ledger's requests and datagrams into the stretch of the run that holds them, and
 * turns those counts into the faults that fail the run. Count walks the records, then the events,
 * through one Tallier, sorts the round trips, and then matches each ping run against the stray
 * answers. AnswerFaults reads that Tally with the same Windows and charges unexcused losses
 * against the soak's own dropped datagrams, so the order of its checks decides which stretch is
 * excused first. RunTime formats the times the messages cite, and PerSecond groups round trips by
 * the second their answers arrived.
 */
#include "tally.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "support/percentile.h"

namespace soak {

// A negative inFlight means none. Example: started 1000 ms, lead 100 ms gives 900 ms; with
// inFlight 850 ms the window opens at 850 ms instead.
Nanos WindowFrom(Nanos started, Nanos lead, Nanos inFlight) {
  const Nanos from = started - lead;
  return inFlight >= 0 ? std::min(from, inFlight) : from;
}

Window PingWindow(const PingRun& p) {
  // The window closes kAfterPing after the ping ended and excuses losses only.
  return {WindowFrom(p.started, kBeforePing, p.inFlight), p.ended + kAfterPing, {.lost = true}};
}

// Scans in order, so where windows overlap the earliest one in the vector wins.
int Windows::FaultOf(Nanos t) const {
  for (size_t i = 0; i < faults.size(); i++) {
    if (faults[i].Holds(t)) return static_cast<int>(i);
  }
  return -1;
}

int Windows::PingOf(Nanos t) const {
  for (size_t i = 0; i < pings.size(); i++) {
    if (pings[i].Holds(t)) return static_cast<int>(i);
  }
  return -1;
}

Column Windows::Of(Nanos t) const {
  // Faults are checked first, so a time inside both a fault and a ping window counts to the fault.
  if (FaultOf(t) >= 0) return Column::Faults;
  if (PingOf(t) >= 0) return Column::Pings;
  return Column::Outside;
}

namespace {

// Tallier adds each count to its column and, inside a fault or a ping
// window, to that window's counts too.
struct Tallier {
  const Windows& windows;
  Tally& t;
  template <typename F>
  void At(Nanos at, F add) {
    // Each window is looked up once; a fault's comes before a ping's, as in Of.
    if (const int fault = windows.FaultOf(at); fault >= 0) {
      add(t.by[static_cast<size_t>(Column::Faults)]);
      // fault is below faults.size(), and Count sizes byFault to that before any call, so the
      // index stays in range; the same holds for byPing.
      add(t.byFault[static_cast<size_t>(fault)]);
    } else if (const int ping = windows.PingOf(at); ping >= 0) {
      add(t.by[static_cast<size_t>(Column::Pings)]);
      add(t.byPing[static_cast<size_t>(ping)]);
    } else {
      add(t.by[static_cast<size_t>(Column::Outside)]);
    }
  }
};

}  // namespace

Tally Count(const Ledger& ledger, const Windows& windows, const std::vector<PingRun>& pings) {
  Tally t;
  t.byFault.resize(windows.faults.size());
  t.byPing.resize(windows.pings.size());
  Tallier tally{windows, t};
  for (const Ledger::Record& r : ledger.Records()) {
    // A record with a negative sending time was never sent and counts nowhere, not even in the
    // round trips.
    if (r.sent < 0) continue;
    // For an unanswered request this difference is meaningless; it is only read when answered is
    // not negative.
    const int64_t rtt = r.answered - r.sent;
    tally.At(r.sent, [&r, rtt](Counts& c) {
      c.sent++;
      if (r.answered >= 0) {
        c.answered++;
        if (rtt > kLateAfter) c.late++;
      } else if (!r.garbled) {
        // An unanswered request marked garbled is not counted as lost. The post-increment sets
        // firstLost only when lost goes from 0 to 1.
        if (c.lost++ == 0) c.firstLost = r.sent;
      }
    });
    if (r.answered < 0) continue;
    t.rttAll.push_back(rtt);
    // Uses the same column rule as the tally, so rttOutside matches the requests in the Outside
    // column.
    if (windows.Of(r.sent) == Column::Outside) t.rttOutside.push_back(rtt);
  }
  for (const Ledger::Event& e : ledger.Events()) {
    // Events count where they arrived, not where their request was sent. Answered events are
    // skipped because the records already counted them; strays and settings keep no first time.
    tally.At(e.at, [&e](Counts& c) {
      auto count = [&e](uint64_t& n, Nanos& first) {
        if (n++ == 0) first = e.at;
      };
      switch (e.outcome) {
        case Outcome::Answered: break;
        case Outcome::Reordered: count(c.reordered, c.firstReordered); break;
        case Outcome::Duplicate: count(c.duplicated, c.firstDuplicated); break;
        case Outcome::Garbled: count(c.garbled, c.firstGarbled); break;
        case Outcome::Unset: count(c.unset, c.firstUnset); break;
        case Outcome::Stray: c.strays++; break;
        case Outcome::Setting: c.settings++; break;
      }
    });
  }
  // Sorted so that percentiles and maxima can be read straight from them.
  std::ranges::sort(t.rttAll);
  std::ranges::sort(t.rttOutside);

  // With no ping windows, Of here only tells whether a time falls in a fault window.
  const Windows faultsOnly{windows.faults, {}};
  for (const PingRun& p : pings) {
    t.pingRuns++;
    t.pingAnswered += static_cast<uint64_t>(p.answered);
    // Its answers that came to the soak's client: those to another client
    // that arrived between its start and the end of its window.
    const Nanos to = PingWindow(p).to;
    int strays = 0;
    for (const Ledger::Event& e : ledger.Events()) {
      // Both ends are inclusive, matching Window::Holds.
      if (e.outcome != Outcome::Stray || e.at < p.started || e.at > to) continue;
      strays++;
      // The bridge sends each answer to the client it heard from last. Had
      // the soak sent nothing since before ambe-ping began, ambe-ping's
      // question came after the soak's last request, and the answer was
      // ambe-ping's. (Had it sent since, the answer was rightly the soak's:
      // when ambe-ping asked is not known here.)
      if (e.lastSent < p.started) t.pingMisrouted++;
    }
    // Strays beyond what ambe-ping missed are extra. Example: answered 1, 3 strays gives atSoak
    // min(3, 2-1) = 1 and pingExtra 2; answered 0 with no strays leaves 2 unexplained if the ping
    // started outside every fault.
    const int atSoak = std::min(strays, kPingRequests - p.answered);
    t.pingAnsweredAtSoak += static_cast<uint64_t>(atSoak);
    t.pingExtra += static_cast<uint64_t>(strays - atSoak);
    if (faultsOnly.Of(p.started) == Column::Outside) {
      t.pingUnexplained += static_cast<uint64_t>(kPingRequests - p.answered - atSoak);
    }
  }
  return t;
}

namespace {

// Charge takes from ownDrops, the datagrams the soak's own socket dropped
// and not yet charged, what of n lost answers they may account for, and
// returns the rest: the bridge's.
uint64_t Charge(uint64_t n, uint64_t& ownDrops) {
  // Example: n 5, ownDrops 3 takes 3, leaves ownDrops 0 and returns 2 for the bridge.
  const uint64_t own = std::min(n, ownDrops);
  ownDrops -= own;
  return n - own;
}

// CountFaults lists the troubles in c that excuses leave standing, where
// names the stretch; lost answers not excused are charged to ownDrops
// first.
void CountFaults(const Counts& c, const Excuses& excuses, const std::string& where, uint64_t& ownDrops,
                 std::vector<std::string>& faults) {
  auto add = [&](uint64_t n, bool excused, const char* what, Nanos first, const char* firstWhat) {
    if (n == 0 || excused) return;
    faults.push_back(base::Sprintf("%d answers %s %s (the first %s %s)", n, what, where, firstWhat, RunTime(first)));
  };
  // Excused losses pass their count with excused set, so add returns early and ownDrops is left
  // for later stretches.
  add(excuses.lost ? c.lost : Charge(c.lost, ownDrops), excuses.lost, "lost", c.firstLost, "asked for at");
  add(c.duplicated, false, "duplicated", c.firstDuplicated, "at");
  add(c.reordered, false, "reordered", c.firstReordered, "at");
  add(c.garbled, excuses.garbled, "garbled", c.firstGarbled, "at");
  add(c.unset, excuses.unset, "made with the device's default setting, not the client's,", c.firstUnset, "at");
}

}  // namespace

std::vector<std::string> AnswerFaults(const Tally& t, const Windows& windows, uint64_t settingsSent,
                                      uint64_t ownDrops) {
  std::vector<std::string> faults;
  // ownDrops is consumed by the checks below in their order: outside the windows, then each ping
  // window, then each fault window.
  if (ownDrops > 0) {
    faults.push_back(base::Sprintf("the soak's own client socket dropped %d datagrams, its receive queue full (the "
                                   "host held the soak up): up to as many of the answers lost are the soak's "
                                   "fault, not the bridge's, and are not counted below",
                                   ownDrops));
  }
  // Outside the windows nothing is excused.
  CountFaults(t.by[static_cast<size_t>(Column::Outside)], {}, "outside the windows", ownDrops, faults);
  CountFaults(t.by[static_cast<size_t>(Column::Pings)], {.lost = true}, "around pings", ownDrops, faults);
  // Bounded by both sizes so a Tally built from other windows cannot index past either vector.
  for (size_t i = 0; i < t.byPing.size() && i < windows.pings.size(); i++) {
    const Counts& c = t.byPing[i];
    if (c.lost <= kPingLosses) continue;
    // Only losses above kPingLosses are charged. Example: lost kPingLosses+3 with ownDrops 1
    // reports n 2, while the message still gives the full lost count.
    if (const uint64_t n = Charge(c.lost - kPingLosses, ownDrops); n > 0) {
      faults.push_back(base::Sprintf("%d answers lost in the ping window from %s to %s (the first asked for at %s), "
                                     "%d more than the %d that a ping's questions may take",
                                     c.lost, RunTime(windows.pings[i].from), RunTime(windows.pings[i].to),
                                     RunTime(c.firstLost), n, kPingLosses));
    }
  }
  for (size_t i = 0; i < t.byFault.size() && i < windows.faults.size(); i++) {
    // Faults are numbered from 1 in the messages.
    CountFaults(t.byFault[i], windows.faults[i].excuses, base::Sprintf("in the window of fault %d", i + 1), ownDrops,
                faults);
  }
  if (t.pingUnexplained > 0) {
    faults.push_back(base::Sprintf("%d of ambe-ping's answers lost outside the fault windows", t.pingUnexplained));
  }
  if (t.pingMisrouted > 0) {
    faults.push_back(base::Sprintf("%d of ambe-ping's answers came to the soak's client, which had sent nothing "
                                   "since before ambe-ping began: the bridge sent them to a client other than the "
                                   "one it heard from last",
                                   t.pingMisrouted));
  }
  if (t.pingExtra > 0) {
    faults.push_back(base::Sprintf("%d answers to ambe-ping's questions came to the soak's client beyond those "
                                   "ambe-ping missed",
                                   t.pingExtra));
  }
  uint64_t settings = 0;
  // Only the three columns are summed; byFault and byPing hold the same answers again, so adding
  // them would count twice.
  for (const Counts& c : t.by) settings += c.settings;
  if (settings > settingsSent) {
    faults.push_back(base::Sprintf("%d answers to the device's setting for the client's %d settings: the bridge's "
                                   "replay reached a client",
                                   settings, settingsSent));
  }
  return faults;
}

std::string RunTime(Nanos t) {
  // Negative times show as 0:00.0. Example: 65.3 s gives minutes 1 and 5.3 s left, printed
  // "1:05.3" by the width-4, zero-padded field.
  const double s = static_cast<double>(std::max<Nanos>(t, 0)) / kSecond;
  const int minutes = static_cast<int>(s / 60);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%04.1f", minutes, s - minutes * 60);
  return buf;
}

std::vector<SecondStats> PerSecond(const Ledger& ledger, int seconds) {
  // Holds seconds+1 buckets, 0 through seconds; a negative seconds still gives one bucket.
  std::vector<std::vector<int64_t>> rtts(static_cast<size_t>(std::max(seconds, 0)) + 1);
  for (const Ledger::Record& r : ledger.Records()) {
    if (r.sent < 0 || r.answered < 0) continue;
    // Bucketed by the second the answer arrived; answers past the last bucket are dropped.
    const auto s = static_cast<size_t>(r.answered / kSecond);
    if (s < rtts.size()) rtts[s].push_back(r.answered - r.sent);
  }
  std::vector<SecondStats> out;
  out.reserve(rtts.size());
  for (std::vector<int64_t>& v : rtts) {
    std::ranges::sort(v);
    out.push_back({static_cast<int>(v.size()), testsupport::Percentile(v, 50), testsupport::Percentile(v, 99),
                   v.empty() ? 0 : v.back()});
  }
  return out;
}

}  // namespace soak
