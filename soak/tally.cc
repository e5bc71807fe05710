#include "tally.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace soak {

Window UnplugWindow(const Unplug& u) {
  const Nanos end = u.back >= 0 ? u.back + kAfterBack : std::max(u.unplugged, u.replugged) + kBackWithin;
  return {u.unplugged - kBeforeUnplug, end};
}

Window PingWindow(const PingRun& p) { return {p.started - kBeforePing, p.ended + kAfterPing}; }

Column Windows::Of(Nanos t) const {
  auto holds = [t](const Window& w) { return w.Holds(t); };
  if (std::ranges::any_of(unplugs, holds)) return Column::Unplugs;
  if (std::ranges::any_of(pings, holds)) return Column::Pings;
  return Column::Outside;
}

Tally Count(const Ledger& ledger, const Windows& windows, const std::vector<PingRun>& pings) {
  Tally t;
  for (const Ledger::Record& r : ledger.Records()) {
    if (r.sent < 0) continue;
    const Column col = windows.Of(r.sent);
    Counts& c = t.by[static_cast<size_t>(col)];
    c.sent++;
    if (r.answered >= 0) {
      const int64_t rtt = r.answered - r.sent;
      c.answered++;
      if (rtt > kLateAfter) c.late++;
      t.rttAll.push_back(rtt);
      if (col == Column::Outside) t.rttOutside.push_back(rtt);
    } else if (!r.garbled) {
      c.lost++;
    }
  }
  for (const Ledger::Event& e : ledger.Events()) {
    Counts& c = t.by[static_cast<size_t>(windows.Of(e.at))];
    switch (e.outcome) {
      case Outcome::Answered: break;
      case Outcome::Reordered: c.reordered++; break;
      case Outcome::Duplicate: c.duplicated++; break;
      case Outcome::Garbled: c.garbled++; break;
      case Outcome::Unset: c.unset++; break;
      case Outcome::Stray: c.strays++; break;
    }
  }
  std::ranges::sort(t.rttAll);
  std::ranges::sort(t.rttOutside);

  const Windows unplugsOnly{windows.unplugs, {}};
  for (const PingRun& p : pings) {
    t.pingRuns++;
    t.pingAnswered += static_cast<uint64_t>(p.answered);
    const Window w = PingWindow(p);
    const auto strays = static_cast<int>(std::ranges::count_if(
        ledger.Events(), [&w](const Ledger::Event& e) { return e.outcome == Outcome::Stray && w.Holds(e.at); }));
    const int atSoak = std::min(strays, kPingRequests - p.answered);
    t.pingAnsweredAtSoak += static_cast<uint64_t>(atSoak);
    if (unplugsOnly.Of(p.started) == Column::Outside) {
      t.pingUnexplained += static_cast<uint64_t>(kPingRequests - p.answered - atSoak);
    }
  }
  return t;
}

std::vector<std::string> AnswerFaults(const Tally& t) {
  std::vector<std::string> faults;
  auto add = [&faults](uint64_t n, const char* what) {
    if (n > 0) faults.push_back(base::Sprintf("%d %s", n, what));
  };
  const Counts& out = t.by[static_cast<size_t>(Column::Outside)];
  const Counts& pings = t.by[static_cast<size_t>(Column::Pings)];
  add(out.lost, "answers lost outside the windows");
  add(out.duplicated, "answers duplicated outside the windows");
  add(out.reordered, "answers reordered outside the windows");
  add(out.garbled, "answers garbled outside the windows");
  add(pings.duplicated, "answers duplicated around pings");
  add(pings.reordered, "answers reordered around pings");
  add(pings.garbled, "answers garbled around pings");
  add(t.pingUnexplained, "of ambe-ping's answers lost outside the unplug windows");
  uint64_t unset = 0;
  for (const Counts& c : t.by) unset += c.unset;
  add(unset, "answers made with the device's default setting, not the client's");
  return faults;
}

int64_t Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

std::vector<SecondStats> PerSecond(const Ledger& ledger, int seconds) {
  std::vector<std::vector<int64_t>> rtts(static_cast<size_t>(std::max(seconds, 0)) + 1);
  for (const Ledger::Record& r : ledger.Records()) {
    if (r.sent < 0 || r.answered < 0) continue;
    const auto s = static_cast<size_t>(r.answered / kSecond);
    if (s < rtts.size()) rtts[s].push_back(r.answered - r.sent);
  }
  std::vector<SecondStats> out;
  out.reserve(rtts.size());
  for (std::vector<int64_t>& v : rtts) {
    std::ranges::sort(v);
    out.push_back({static_cast<int>(v.size()), Percentile(v, 50), Percentile(v, 99), v.empty() ? 0 : v.back()});
  }
  return out;
}

}  // namespace soak
