#include "faults.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "logkinds.h"
#include "support/render.h"

namespace soak {
namespace {

// A line the bridge writes for a fault: its message starts with start and
// holds has; min to max of them in the fault's span.
struct LineRule {
  std::string start;
  std::string_view has;
  int min, max;
};

const LineRule kWentAway{"Serial port ", " went away (", 1, 1};
const LineRule kIsBack{"Serial port ", " is back", 1, 1};
const LineRule kNotBackYet{"Serial port ", " is not back yet: ", 0, 5};
const LineRule kStopped{"Device on ", " stopped answering: ", 1, 1};
const LineRule kAfterPacket{"Device on ", " answers again after the reset packet", 1, 1};
const LineRule kAfterReopen{"Device on ", " answers again after a reopen", 1, 1};

const LineRule kDropped{"Dropped ", " packets while the serial port was away", 0, 1};
const LineRule kDiscarded{"Discarded ", " that nobody asked for", 0, 2};
// The bridge writes the first datagram from a sender not allowed at once
// and sums up the rest a minute later, wherever the run then is: so any
// fault's span may hold one such line (a stranger's summary, which stands
// for all of its spell), and a stranger's span may have none. Their sum is
// checked against the counters at the end (TotalsProblems).
const LineRule kIgnored{"Ignored ", " datagrams from senders not allowed, the latest from ", 0, 1};

std::vector<LineRule> KindRules(const Fault& f) {
  // Each return gives the device back what the clients told it, each
  // control packet once however often it was sent.
  const LineRule restored{base::Sprintf("Restored %d device settings on ", f.remembered), "", 1, 1};
  switch (f.kind) {
    case FaultKind::Unplug: return {kWentAway, kIsBack, kNotBackYet, restored, kDropped, kDiscarded};
    case FaultKind::SilentReset: return {kStopped, kAfterPacket, restored, kDropped, kDiscarded};
    case FaultKind::SilentReopen: return {kStopped, kAfterReopen, restored, kDropped, kDiscarded};
    case FaultKind::Stranger:
    case FaultKind::Forget:
    case FaultKind::Noise:
    case FaultKind::Garbage: return {};
  }
  return {};
}

std::vector<LineRule> Rules(const Fault& f) {
  std::vector<LineRule> rules = KindRules(f);
  rules.push_back(kIgnored);
  return rules;
}

// The limited kind of line that a fault's input may repeat.
std::string_view FloodKind(FaultKind k) {
  if (k == FaultKind::Noise) return "Error parsing serial data";
  if (k == FaultKind::Garbage) return "Error parsing UDP data";
  return {};
}

// FloodLines are the fault's lines of the limited kind its input repeats,
// all zero when it wrote none.
LimitedLines FloodLines(const Fault& f) {
  const std::string_view kind = FloodKind(f.kind);
  for (LimitedLines& l : TallyLimited(f.log)) {
    if (l.kind == kind) return l;
  }
  return {std::string(kind)};
}

int64_t Flooded(const LimitedLines& l) { return l.written + static_cast<int64_t>(l.suppressed); }

bool Matches(const LineRule& r, std::string_view message) {
  return message.starts_with(r.start) && message.find(r.has, r.start.size()) != std::string_view::npos;
}

// IgnoredSum adds up the counts of the lines about senders not allowed.
uint64_t IgnoredSum(const std::vector<std::string>& log) {
  uint64_t sum = 0;
  for (const std::string& line : log) {
    std::string_view m = LogMessage(line);
    if (!Matches(kIgnored, m)) continue;
    sum += LeadingNumber(m.substr(kIgnored.start.size())).value;
  }
  return sum;
}

void LineProblems(const Fault& f, std::vector<std::string>& problems) {
  const std::vector<LineRule> rules = Rules(f);
  std::vector<int> seen(rules.size());
  const std::string_view flood = FloodKind(f.kind);
  for (const std::string& line : f.log) {
    const std::string_view m = LogMessage(line);
    if (m.starts_with("Counters: ")) continue;
    auto rule = std::ranges::find_if(rules, [m](const LineRule& r) { return Matches(r, m); });
    if (rule != rules.end()) {
      seen[static_cast<size_t>(rule - rules.begin())]++;
      continue;
    }
    if (!flood.empty() && LimitedKind(m) == flood) continue;
    if (!flood.empty() && m.starts_with("Suppressed ") && m.find(std::string(flood) + ": ") != std::string_view::npos) {
      continue;
    }
    problems.push_back(base::Sprintf("a line it should not cause: %q", m));
  }
  for (size_t i = 0; i < rules.size(); i++) {
    if (seen[i] < rules[i].min || seen[i] > rules[i].max) {
      problems.push_back(base::Sprintf("%d lines \"%s...%s...\", want %s%d", seen[i], rules[i].start, rules[i].has,
                                       rules[i].min == rules[i].max ? "" : base::Sprintf("%d to ", rules[i].min),
                                       rules[i].max));
    }
  }
  for (const LimitedLines& l : TallyLimited(f.log)) {
    for (std::string& p : LimitProblems(l)) problems.push_back(std::move(p));
  }
}

void RecoveryProblems(const Fault& f, std::vector<std::string>& problems) {
  switch (f.kind) {
    case FaultKind::Unplug:
    case FaultKind::SilentReset:
    case FaultKind::SilentReopen: {
      const std::string want = f.kind == FaultKind::SilentReopen ? "a reopen" : "the reset packet";
      if (f.cured < 0) {
        problems.push_back(f.kind == FaultKind::Unplug ? "the device was not plugged in again"
                                                       : "the simulator never said it answers again");
      } else if (f.kind != FaultKind::Unplug && f.curedBy != want) {
        problems.push_back(base::Sprintf("cured by %s, not by %s", f.curedBy, want));
      }
      if (f.recovered < 0) {
        problems.push_back("no line from the bridge that the device is back or answers again");
      } else if (f.kind != FaultKind::Unplug && f.recoveredBy != want) {
        problems.push_back(base::Sprintf("the bridge says it answers again after %s, not %s", f.recoveredBy, want));
      }
      // The simulator is cured only once the bridge acts, so the time to
      // the cure bounds how long the bridge takes to notice the silence:
      // at most the nominal time (its answer time-out and the reset step's
      // exchanges, 2.3 s and 3.5 s; runs measure 2.1 s and 3.4 s) and the
      // same 3 s that the recovery line has after the cure, room for a
      // loaded 2-core host that holds a process up for a second or two. A
      // silence's nominal time does not hang on the plan.
      if (const Nanos within = NominalCure(f.kind, {}) + kRecoverWithin;
          f.kind != FaultKind::Unplug && f.cured >= 0 && f.cured - f.started > within) {
        problems.push_back(base::Sprintf("cured %s s after it began, more than %s s: the bridge was slow to find the "
                                         "silence or to reset the device",
                                         testsupport::Fixed(static_cast<double>(f.cured - f.started) / kSecond, 2),
                                         testsupport::Fixed(static_cast<double>(within) / kSecond, 1)));
      }
      if (f.cured >= 0 && f.recovered >= 0 && f.recovered - f.cured > kRecoverWithin) {
        problems.push_back(base::Sprintf("the bridge recovered %s s after the cure, more than %d s",
                                         testsupport::Fixed(static_cast<double>(f.recovered - f.cured) / kSecond, 2),
                                         kRecoverWithin / kSecond));
      }
      return;
    }
    case FaultKind::Forget:
      if (f.cured < 0) {
        problems.push_back("no answer made with the default setting came: the device's reset did not show");
      } else if (f.recovered < 0 || f.recovered - f.cured > kRecoverWithin) {
        problems.push_back(base::Sprintf("no right answer within %d s of the setting sent again",
                                         kRecoverWithin / kSecond));
      }
      return;
    case FaultKind::Noise:
      if (f.noiseStartBytes < 0) problems.push_back("the simulator did not say how much noise it sent");
      return;
    case FaultKind::Garbage:
      if (f.sent == 0) {
        problems.push_back("nothing was sent");
      } else if (f.kernelDrops == 0 && Flooded(FloodLines(f)) == 0) {
        // Its first datagram is over the length limit: a bridge that takes
        // it gives one parse error at least.
        problems.push_back(base::Sprintf("no line \"%s\" written or held back, though its first datagram is over "
                                         "the length limit",
                                         FloodKind(f.kind)));
      }
      return;
    case FaultKind::Stranger:
      if (f.sent == 0) problems.push_back("nothing was sent");
      return;
  }
}

// Exact is Exactly for counts of datagrams that reached the bridge whole;
// AtMost once the kernel dropped some at its socket.
Expect::How Exact(const Fault& f) { return f.kernelDrops == 0 ? Expect::Exactly : Expect::AtMost; }

std::vector<Expect> CounterExpectations(const Fault& f, const Counts& window) {
  int64_t lost = 0, back = 0, silent = 0, restored = 0, serial = 0, udp = 0, refused = 0, cut = 0;
  Expect::How datagrams = Expect::Exactly;
  std::vector<Expect> want;
  switch (f.kind) {
    case FaultKind::Unplug:
      lost = back = 1;
      restored = f.remembered;
      break;
    case FaultKind::SilentReset:
    case FaultKind::SilentReopen:
      silent = 1;
      restored = f.remembered;
      break;
    case FaultKind::Forget: break;
    case FaultKind::Noise: serial = f.noiseStartBytes; break;
    case FaultKind::Garbage: {
      udp = Flooded(FloodLines(f));
      cut = static_cast<int64_t>(f.sentLong);
      datagrams = Exact(f);
      break;
    }
    case FaultKind::Stranger:
      refused = static_cast<int64_t>(f.sent);
      datagrams = Exact(f);
      break;
  }
  want.push_back({"device_lost", Expect::Exactly, lost, "unplugs"});
  want.push_back({"device_back", Expect::Exactly, back, "returns after an unplug"});
  want.push_back({"device_silent", Expect::Exactly, silent, "silences"});
  want.push_back({"settings_restored", Expect::Exactly, restored, "what the clients told the device, once a return"});
  want.push_back({"settings_unanswered", Expect::Exactly, 0, "the device answers every setting"});
  want.push_back({"serial_parse_errors", Expect::Exactly, serial, "the start bytes in the noise"});
  want.push_back({"udp_parse_errors", Expect::Exactly, udp, "its lines written and held back"});
  want.push_back({"refused", datagrams, refused, "the stranger's datagrams"});
  want.push_back({"cut", datagrams, cut, "the garbage's datagrams longer than 327 bytes"});
  want.push_back({"away_dropped", Expect::AtMost, static_cast<int64_t>(window.lost),
                  "each dropped request is an answer lost in the window"});
  return want;
}

}  // namespace

bool HasBridgeLine(FaultKind k) {
  return k == FaultKind::Unplug || k == FaultKind::SilentReset || k == FaultKind::SilentReopen;
}

Excuses ExcusedBy(FaultKind k) {
  switch (k) {
    // A pulled adapter cuts the answer on the line short.
    case FaultKind::Unplug: return {.lost = true, .garbled = true};
    case FaultKind::SilentReset:
    case FaultKind::SilentReopen: return {.lost = true};
    case FaultKind::Forget: return {.unset = true};
    // Broken packets from the garbage take bytes of the requests around
    // them into the stream's packets, and the garbage client, the last to
    // send, gets the answers meant for the soak's.
    case FaultKind::Garbage: return {.lost = true, .garbled = true};
    case FaultKind::Noise:
    case FaultKind::Stranger: return {};
  }
  return {};
}

Window FaultWindow(const Fault& f) {
  Nanos end = f.recovered;
  if (!HasBridgeLine(f.kind) && f.kind != FaultKind::Forget) end = f.cured;
  if (end < 0) end = std::max(f.started, f.cured) + kBackWithin;
  return {WindowFrom(f.started, kBeforeFault, f.inFlight), end + kAfterRecovery, ExcusedBy(f.kind)};
}

std::vector<std::string> FaultProblems(const Fault& f, const Counts& window) {
  std::vector<std::string> problems;
  RecoveryProblems(f, problems);
  LineProblems(f, problems);
  if (f.kind == FaultKind::Noise && f.noiseStartBytes >= 0) {
    if (const LimitedLines l = FloodLines(f); Flooded(l) != f.noiseStartBytes) {
      problems.push_back(base::Sprintf("%d lines \"%s\" written and %d held back for %d start bytes of noise",
                                       l.written, l.kind, l.suppressed, f.noiseStartBytes));
    }
  }
  if (f.kind == FaultKind::Stranger && f.received > 0) {
    problems.push_back(base::Sprintf("the stranger got %d datagrams", f.received));
  }
  if (!f.before || !f.after) {
    problems.push_back("no counters line before and after it");
  } else {
    for (std::string& p : DeltaProblems(*f.before, *f.after, CounterExpectations(f, window))) {
      problems.push_back(std::move(p));
    }
  }
  return problems;
}

std::vector<std::string> TotalsProblems(const Counters& end, const Totals& t, const std::vector<std::string>& log) {
  const auto n = [](uint64_t v) { return static_cast<int64_t>(v); };
  const Expect::How datagrams = t.kernelDrops == 0 ? Expect::Exactly : Expect::AtMost;
  std::vector<Expect> want = {
      {"device_lost", Expect::Exactly, n(t.unplugs), "unplugs"},
      {"device_back", Expect::Exactly, n(t.unplugs), "unplugs"},
      {"device_silent", Expect::Exactly, n(t.silences), "silences"},
      {"settings_restored", Expect::Exactly, n(t.restored), "what the clients told the device, at each return"},
      {"settings_unanswered", Expect::Exactly, 0, "the device answers every setting"},
      {"serial_parse_errors", Expect::Exactly, n(t.noiseStartBytes), "the start bytes of all the noise"},
      {"refused", datagrams, n(t.strangerSent), "the stranger's datagrams"},
      {"cut", datagrams, n(t.garbageLong), "the garbage's datagrams over 327 bytes"},
      // The kernel's count of drops at the socket is exact: every datagram
      // sent either reached the bridge or was dropped there.
      {"datagrams_in", Expect::Exactly, n(t.datagramsSent - t.kernelDrops),
       "every datagram sent to the bridge, less what the kernel dropped at its socket"},
      {"refused", Expect::Exactly, n(IgnoredSum(log)), "the sum of the lines about senders not allowed"},
  };
  for (const LimitedLines& l : TallyLimited(log)) {
    const char* field = l.kind == "Error parsing serial data" ? "serial_parse_errors"
                        : l.kind == "Error parsing UDP data"  ? "udp_parse_errors"
                                                              : nullptr;
    if (field == nullptr) continue;
    want.push_back({field, Expect::Exactly, l.written + n(l.suppressed), "its lines written and held back"});
  }
  return TotalProblems(end, want);
}

std::vector<std::string> LineTally(const Fault& f) {
  std::vector<std::pair<std::string, int>> shapes;
  for (const std::string& line : f.log) {
    std::string shape = LogShape(line);
    if (shape.starts_with("Counters: ")) shape = "Counters: ...";
    auto it = std::ranges::find_if(shapes, [&shape](const auto& s) { return s.first == shape; });
    if (it == shapes.end()) {
      shapes.emplace_back(std::move(shape), 1);
    } else {
      it->second++;
    }
  }
  std::ranges::stable_sort(shapes, [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (const auto& [shape, n] : shapes) out.push_back(base::Sprintf("%d × %s", n, shape));
  return out;
}

}  // namespace soak
