// The paced mode's results: round trips, CPU and wake-ups per echoed
// packet at a real line's pace, each pooled over the rounds and with its
// spread from round to round, the bridges' targets, and the picture.
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "cdf_svg.h"
#include "report.h"
#include "support/render.h"
#include "table.h"

namespace bench {
namespace {

using testsupport::Fixed;

// The paced mode's two packet sizes.
struct Size {
  const char* label;
  // A pointer to member that picks which round-trip vector of a PacedSlice the size reads.
  std::vector<int64_t> PacedSlice::*rtts;
};
// The order here sets the order of the table's round-trip rows, the targets and the picture's
// panels.
constexpr Size kSizes[] = {{"4+13 B", &PacedSlice::rttShort}, {"4+322 B", &PacedSlice::rttSpeech}};

// A figure of one slice, and the same figure pooled over all of them.
struct Measure {
  // Called on one PacedSlice to give the per-round spread; pooled is called on a whole Figures.
  std::function<double(const PacedSlice&)> slice;
  Value pooled;
};

// Joins every slice's round trips of one size in slice order; it is empty when there are no paced
// slices.
std::vector<int64_t> Pooled(const Figures& f, std::vector<int64_t> PacedSlice::*rtts) {
  std::vector<int64_t> all;
  for (const PacedSlice& s : f.paced) all.insert(all.end(), (s.*rtts).begin(), (s.*rtts).end());
  return all;
}

// RoundTrip is the p-th percentile of a size's round trips, in ms.
Measure RoundTrip(std::vector<int64_t> PacedSlice::*rtts, double p) {
  auto ms = [p](const std::vector<int64_t>& v) {
    // An empty vector gives kNone; otherwise the percentile in ns is divided by 1e6, so 1,500,000
    // ns reads as 1.5 ms.
    return v.empty() ? kNone : static_cast<double>(PercentileOf(v, p)) / 1e6;
  };
  // The pooled figure is the percentile of all rounds' round trips together, not a mean of the
  // per-round percentiles.
  return {[rtts, ms](const PacedSlice& s) { return ms(s.*rtts); },
          [rtts, ms](const Figures& f) { return ms(Pooled(f, rtts)); }};
}

// PerEcho is a count of a slice divided by its echoes; pooled, the sums'
// quotient, so every packet weighs the same.
Measure PerEcho(double (*count)(const PacedSlice&)) {
  // Zero echoes gives kNone rather than dividing by zero.
  auto per = [](double n, uint64_t echoes) { return echoes > 0 ? n / double(echoes) : kNone; };
  return {[count, per](const PacedSlice& s) { return per(count(s), s.echoes); },
          [count, per](const Figures& f) {
            double n = 0;
            uint64_t echoes = 0;
            // Counts and echoes are summed separately before dividing: slices of 10 switches over
            // 2 echoes and 30 over 18 give 40/20 = 2, not the mean of 5 and 1.67.
            for (const PacedSlice& s : f.paced) n += count(s), echoes += s.echoes;
            return per(n, echoes);
          }};
}

// CPU in µs, and wake-ups, per echoed packet.
const Measure kCpu = PerEcho([](const PacedSlice& s) { return s.cpu * 1e6; });
const Measure kWakeUps = PerEcho([](const PacedSlice& s) { return static_cast<double>(s.switches); });

// Spread is the lowest and highest of a figure over the rounds.
struct Spread {
  // Both ends start as kNone and are set together, so an unknown lo means no round had a known
  // value.
  double lo = kNone;
  double hi = kNone;
};

Spread SpreadOf(const Figures& f, const Measure& m) {
  Spread s;
  for (const PacedSlice& slice : f.paced) {
    const double v = m.slice(slice);
    // Rounds whose value is unknown (no echoes, no round trips) are left out, so the spread covers
    // only rounds that have a value.
    if (!Known(v)) continue;
    s.lo = Known(s.lo) ? std::min(s.lo, v) : v;
    s.hi = Known(s.hi) ? std::max(s.hi, v) : v;
  }
  return s;
}

std::string SpreadText(const Spread& s, int digits) {
  if (!Known(s.lo)) return "n/a";
  return Fixed(s.lo, digits) + " – " + Fixed(s.hi, digits);
}

// A figure of the table: its row, then a row of its spread over the rounds.
struct Line {
  std::string label;
  int digits;
  Measure measure;
};

std::vector<Line> Lines() {
  std::vector<Line> lines;
  for (const Size& size : kSizes) {
    // Sizes form the outer loop, so the rows run: short p50, short p99, speech p50, speech p99,
    // then the CPU and wake-up lines added below.
    for (auto [name, p] : {std::pair{"p50", 50.0}, {"p99", 99.0}}) {
      lines.push_back({base::Sprintf("round trip %s, %s (ms)", size.label, name), 2, RoundTrip(size.rtts, p)});
    }
  }
  lines.push_back({"CPU per echoed packet (µs)", 1, kCpu});
  lines.push_back({"wake-ups per echoed packet (context switches)", 2, kWakeUps});
  return lines;
}

std::string Table(const std::vector<SubjectResult>& results) {
  std::string out = TableHead("figure", results, "---:");
  for (const Line& line : Lines()) {
    // Each figure gets two rows: its pooled value through RenderRow, then its per-round lowest and
    // highest.
    out += RenderRow({line.label, line.digits, true, line.measure.pooled}, results);
    out += "| … per round, lowest – highest |" + Cells(results, [&line](const SubjectResult& r) {
             return SpreadText(SpreadOf(r.figures, line.measure), line.digits);
           }) + "\n";
  }
  out += "| packets echoed |" + Cells(results, [](const SubjectResult& r) {
           uint64_t n = 0;
           // Packets echoed are summed over all the subject's paced slices.
           for (const PacedSlice& s : r.figures.paced) n += s.echoes;
           return base::Sprintf("%d", n);
         }) + "\n";
  return out + TallyRows(results);
}

// WithinSpread is a target on a figure that must not exceed the floor's
// highest of its rounds: a bridge no worse than the floor's worst round is
// within the floor's run-to-run spread.
BridgeTarget WithinSpread(std::string label, const Measure& m, int digits) {
  // m is captured by value, so the target does not depend on the Measure it was built from.
  return {std::move(label), [m, digits](const Figures& b, const Figures* floor) -> Judgement {
            const double v = m.pooled(b);
            const Spread s = floor != nullptr ? SpreadOf(*floor, m) : Spread{};
            // The result is n/a when the bridge's figure is unknown, there is no floor, or none of
            // the floor's rounds has a value.
            if (!Known(v) || !Known(s.hi)) return {"n/a", std::nullopt};
            // The test is inclusive: a bridge equal to the floor's highest round passes.
            return {base::Sprintf("%s (floor's rounds %s)", Fixed(v, digits), SpreadText(s, digits)), v <= s.hi};
          }};
}

std::vector<BridgeTarget> Targets() {
  std::vector<BridgeTarget> targets;
  // An absolute target that ignores the floor: the pooled wake-ups per echoed packet must be at
  // most 3.
  targets.push_back({"wake-ups per echoed packet: ≤ 3", [](const Figures& b, const Figures*) -> Judgement {
                       const double v = kWakeUps.pooled(b);
                       if (!Known(v)) return {"n/a", std::nullopt};
                       return {Fixed(v, 2), v <= 3};
                     }});
  targets.push_back(ToFloor("CPU per echoed packet: ≤ 0.6x floor", kCpu.pooled, false, 0.6));
  for (const Size& size : kSizes) {
    targets.push_back(ToFloor(base::Sprintf("round trip %s, p50: ≤ 1.02x floor", size.label),
                              RoundTrip(size.rtts, 50).pooled, false, 1.02));
  }
  for (const Size& size : kSizes) {
    targets.push_back(WithinSpread(
        base::Sprintf("round trip %s, p99 (ms): within the floor's run-to-run spread, at most its highest round's",
                      size.label),
        RoundTrip(size.rtts, 99), 2));
  }
  // The tally targets are appended after the paced figures' targets.
  for (BridgeTarget& t : TallyTargets()) targets.push_back(std::move(t));
  return targets;
}

std::string Notes(const RunInfo& info, const std::vector<SubjectResult>& results) {
  const Plan& p = info.plan;
  const auto [order, slices] = TurnsOf(results, p.rounds);
  // Clock ticks per second come from sysconf; if it reports 100, a tick is 10 ms.
  const double tickMs = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  // For example, 40 s at 200 a second over 5 rounds is 1600 packets a round, so one 10 ms tick
  // spread over them is 10 × 1000 / 1600 = 6.25 µs a packet.
  const double perRound = p.pacedSeconds * p.pacedRate / p.rounds;
  return base::Sprintf(
             "## How it was measured\n\n"
             "- One echo device for the whole run, on a pseudo-terminal: %s. The subjects take turns on its "
             "terminal, interleaved in %d rounds (%s, then again); each round starts the relay, measures its "
             "share and stops it. \"device alone\" is the same client on the device's terminal with no relay "
             "between: the line's own round trip. Slices completed: %s.\n"
             "- Each slice: %d warm-up round trips with one packet in flight, then %d packets a second, 4+13 and "
             "4+322 bytes in turn, on a fixed schedule (open loop: a late echo holds back no send), %s s in all per "
             "subject; echoes are read as they come. A packet with no echo %d ms after the last send is given up "
             "on and counted.\n"
             "- Round trips run from the send to the echo's arrival at the client; p50 and p99 are of all the "
             "rounds' round trips of that size together. \"per round, lowest – highest\" is the same figure taken "
             "over each round on its own: the run-to-run spread. The bridges' p99 target is judged against the "
             "floor's: a p99 no higher than the floor's highest round is within its spread.\n"
             "- CPU per echoed packet is the subject's user + system time, all its threads, from /proc/PID/stat "
             "over the paced traffic, divided by the packets echoed in it. The kernel counts it in ticks of %s ms: "
             "one tick over a round's %s packets is %s µs a packet. Wake-ups per echoed packet are the voluntary + "
             "involuntary context switches over the same time, summed over all the subject's threads "
             "(/proc/PID/task/*/status), divided the same way; a relay needs at least two a packet, one for the "
             "request and one for the answer. For the device alone both are the device's own.\n"
             "%s",
             info.deviceForm, p.rounds, order, slices, p.warmup, p.pacedRate, Fixed(p.pacedSeconds, 0),
             static_cast<int64_t>(p.timeout.count()), Fixed(tickMs, 0), Fixed(perRound, 0),
             Fixed(tickMs * 1000 / perRound, 1), NotesEnd(info, results));
}

// An empty commit string is shown as "commit unknown".
std::string Commit(const RunInfo& info) { return info.commit.empty() ? "commit unknown" : info.commit; }

}  // namespace

// The page is built in order: heading, a line on the pace, the table, the picture link when
// info.picture is set, the targets, then the notes.
std::string RenderPacedResults(const RunInfo& info, const std::vector<SubjectResult>& results) {
  const Plan& p = info.plan;
  std::string out = Heading("ambe-bridge benchmark at a real line's pace", info);
  out += base::Sprintf("%d packets a second, 4+13 and 4+322 bytes in turn, through each subject to a device on a "
                       "%d-baud line whose adapter hands the host %d bytes at a time.\n\n",
                       p.pacedRate, p.baud, p.chunk);
  out += Table(results);
  out += "\nIn brackets: the figure as a multiple of the floor relay's in the same run.\n";
  if (!info.picture.empty()) {
    out += base::Sprintf("\n![Round trips of every subject at the line's pace: the share of round trips at or below "
                         "each latency, and each subject's CPU and wake-ups per echoed packet](%s)\n",
                         info.picture);
  }
  out += "\n## Targets\n\n" + TargetTable(Targets(), results) + "\n";
  return out + Notes(info, results);
}

// Draws one panel per packet size, with one curve per subject from its pooled round trips, and
// marks the device-alone subject apart; below the panels, one note per subject gives its pooled
// CPU and wake-ups per echoed packet.
std::string RenderPacedPicture(const RunInfo& info, const std::vector<SubjectResult>& results) {
  const Plan& p = info.plan;
  std::vector<Panel> panels;
  for (const Size& size : kSizes) {
    Panel panel{base::Sprintf("%s, %d packets/s of both sizes in turn", size.label, p.pacedRate), {}};
    for (const SubjectResult& r : results) {
      panel.curves.push_back({std::string(SubjectName(r.kind)), Colour(r.kind), r.kind == Subject::DeviceAlone,
                              Pooled(r.figures, size.rtts)});
    }
    panels.push_back(std::move(panel));
  }
  std::vector<Note> costs;
  for (const SubjectResult& r : results) {
    costs.push_back({base::Sprintf("%s: %s µs of CPU and %s wake-ups per echoed packet", SubjectName(r.kind),
                                   Fixed(kCpu.pooled(r.figures), 1), Fixed(kWakeUps.pooled(r.figures), 2)),
                     Colour(r.kind), r.kind == Subject::DeviceAlone});
  }
  return CdfSvg(base::Sprintf("ambe-bridge benchmark: round trips on a %d-baud line, %d-byte chunks (%s, %s)",
                              p.baud, p.chunk, info.date, Commit(info)),
                panels, costs);
}

}  // namespace bench
