/*
 * Builds the Markdown results and the SVG picture from each subject's pooled Figures. Every row of
 * the table and every target reads one figure through a function that returns kNone when that
 * figure was not measured. The helpers in table.h then render these values with their ratios to
 * the floor relay. RenderResults puts the heading, the table, the remark on the device's ceiling,
 * the picture link, the targets and the notes in that order.
 */
#include "report.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <optional>
#include <tuple>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "cdf_svg.h"
#include "support/procstat.h"
#include "support/render.h"
#include "table.h"

namespace bench {
namespace {

using testsupport::Fixed;

// rtts is a pointer to member, so one helper serves both packet sizes. Dividing by 1000 gives the
// microseconds that the row labels show: a p50 sample of 41500 becomes 41.5. An empty sample gives
// kNone.
Value RoundTrip(std::vector<int64_t> Figures::*rtts, double p) {
  return [rtts, p](const Figures& f) {
    if ((f.*rtts).empty()) return kNone;
    return static_cast<double>(PercentileOf(f.*rtts, p)) / 1000.0;
  };
}

// A zero duration gives kNone instead of a division, so a phase that was not measured reads as
// unknown rather than infinite.
double PerSecond(double n, double s) { return s > 0 ? n / s : kNone; }

double Throughput(const Figures& f) { return PerSecond(double(f.tputEchoes), f.tputSeconds); }

// tputCpu is in seconds: 0.5 s of CPU over 200,000 echoes gives 0.5 * 1e8 / 2e5 = 250 ms per
// 100,000 echoes.
double CpuPer100k(const Figures& f) { return f.tputEchoes > 0 ? f.tputCpu * 1e8 / double(f.tputEchoes) : kNone; }

// A subject that completed no slice shows kNone rather than a peak of 0.
double PeakRss(const Figures& f) { return f.slices > 0 ? double(f.peakRssKiB) : kNone; }

double IdleSwitches(const Figures& f) { return PerSecond(double(f.idleSwitches), f.idleSeconds); }

// The two packet sizes of the closed-loop round trips.
struct Size {
  const char* label;
  std::vector<int64_t> Figures::*rtts;
};
// This array drives the rows, the targets, the ceiling check and the picture's panels alike, so a
// size added here shows up in all of them.
constexpr Size kSizes[] = {{"4+13 B", &Figures::rttShort}, {"4+322 B", &Figures::rttSpeech}};

std::vector<Row> Rows(const Plan& plan) {
  std::vector<Row> rows;
  for (const Size& size : kSizes) {
    // Percentile 0 stands for the minimum. Each size gives four rows with one decimal place and a
    // ratio to the floor.
    for (auto [name, p] : {std::pair{"min", 0.0}, {"p50", 50.0}, {"p90", 90.0}, {"p99", 99.0}}) {
      rows.push_back({base::Sprintf("round trip %s, %s (µs)", size.label, name), 1, true, RoundTrip(size.rtts, p)});
    }
  }
  // Lost round trips are a plain count, so the row shows no ratio.
  rows.push_back({"round trips given up on", 0, false, [](const Figures& f) { return double(f.rttLost); }});
  rows.push_back({base::Sprintf("throughput, %d in flight (echoes/s)", plan.window), 0, true, Throughput});
  rows.push_back({"CPU per 100,000 echoes (ms)", 1, true, CpuPer100k});
  rows.push_back({base::Sprintf("CPU at a voice-like rate, %d packets/s of 4+322 B (ms per s)", plan.voiceRate), 1,
                  true, [](const Figures& f) {
                    // Dividing the nanoseconds by 1e6 gives ms, and dividing by the seconds gives
                    // ms per second: 30,000,000 ns over 10 s gives 3.0.
                    return f.voiceSeconds > 0 ? double(f.voiceOnCpuNs) / 1e6 / f.voiceSeconds : kNone;
                  }});
  rows.push_back({"peak resident memory (KiB)", 0, true, PeakRss});
  const std::string idle = base::Sprintf(" over %s s", Fixed(plan.idleSeconds, 0));
  rows.push_back({"idle: context switches per second" + idle, 1, true, IdleSwitches});
  rows.push_back({"idle: CPU time" + idle + " (ms)", 0, true,
                  [](const Figures& f) { return f.idleSeconds > 0 ? f.idleCpu * 1e3 : kNone; }});
  rows.push_back({"idle: time on a CPU" + idle + " (µs, scheduler's count)", 0, true,
                  [](const Figures& f) { return f.idleSeconds > 0 ? double(f.idleOnCpuNs) / 1e3 : kNone; }});
  return rows;
}

std::string Table(const Plan& plan, const std::vector<SubjectResult>& results) {
  std::string out = TableHead("figure", results, "---:");
  for (const Row& row : Rows(plan)) out += RenderRow(row, results);
  return out + TallyRows(results);
}

std::vector<BridgeTarget> Targets(const Plan& plan) {
  std::vector<BridgeTarget> targets = {
      ToFloor(base::Sprintf("throughput, %d in flight: ≥ 0.8x floor", plan.window), Throughput, true, 0.8),
      ToFloor("CPU per 100,000 echoes: ≤ 2x floor", CpuPer100k, false, 2),
  };
  // The median has no target of its own: the receive loop's hand-off to the
  // UDP pump, which the bridge keeps, costs about 10 µs a request, which no
  // bound near the floor's can hold on loopback. Its ratio is shown, to be
  // compared with a baseline build's in the same run.
  for (const Size& size : kSizes) {
    // ToFloor with a limit of 1 is used only for its ratio text. The wrapper below keeps the
    // figure and sets met to nullopt, so no verdict is shown.
    BridgeTarget ratio = ToFloor("", RoundTrip(size.rtts, 50), false, 1);
    targets.push_back({base::Sprintf("round trip %s, p50: ratio to the floor (no target)", size.label),
                       [judge = std::move(ratio.judge)](const Figures& b, const Figures* floor) -> Judgement {
                         return {judge(b, floor).figure, std::nullopt};
                       }});
  }
  for (const Size& size : kSizes) {
    targets.push_back(ToFloor(base::Sprintf("round trip %s, p99: ≤ 1.2x floor", size.label),
                              RoundTrip(size.rtts, 99), false, 1.2));
  }
  // 6 MiB is 6144 KiB, and the bound is strict, so a peak of exactly 6144 misses.
  targets.push_back({"peak resident memory: < 6 MiB", [](const Figures& b, const Figures*) -> Judgement {
                       const double v = PeakRss(b);
                       if (!Known(v)) return {"n/a", std::nullopt};
                       return {Fixed(v, 0) + " KiB", v < 6144};
                     }});
  // The tally targets go between memory and idle, which fixes their place in the target table.
  for (BridgeTarget& t : TallyTargets()) targets.push_back(std::move(t));
  targets.push_back({"idle: about 20 context switches per second (≤ 22)",
                     [](const Figures& b, const Figures*) -> Judgement {
                       const double v = IdleSwitches(b);
                       if (!Known(v)) return {"n/a", std::nullopt};
                       return {Fixed(v, 1), v <= 22};
                     }});
  return targets;
}

// Ceiling says whether the device alone outpaces every relay, which is what
// makes the relays' figures theirs and not the device's.
std::string Ceiling(const std::vector<SubjectResult>& results) {
  // fastest is the relay with the highest known throughput; on a tie, the first one found is kept.
  const Figures* device = nullptr;
  const SubjectResult* fastest = nullptr;
  for (const SubjectResult& r : results) {
    if (r.kind == Subject::DeviceAlone) {
      device = &r.figures;
    } else if (Known(Throughput(r.figures)) &&
               (fastest == nullptr || Throughput(r.figures) > Throughput(fastest->figures))) {
      fastest = &r;
    }
  }
  if (device == nullptr) return "The device alone was not measured in this run.\n";
  // If either throughput is unknown there is nothing to compare, so the remark is left out
  // entirely.
  if (fastest == nullptr || !Known(Throughput(*device))) return "";
  // For example, the device at 50,000/s against a fastest relay at 40,000/s gives 1.25.
  const double ratio = Throughput(*device) / Throughput(fastest->figures);
  std::string own, best;
  bool quicker = true;
  for (const Size& size : kSizes) {
    const Value p50 = RoundTrip(size.rtts, 50);
    double quickest = kNone;
    for (const SubjectResult& r : results) {
      const double v = p50(r.figures);
      if (r.kind != Subject::DeviceAlone && Known(v) && (!Known(quickest) || v < quickest)) quickest = v;
    }
    // quicker holds only if, for every size, the device's p50 is known and below the quickest
    // relay's; any unknown value makes it false.
    quicker = quicker && Known(p50(*device)) && Known(quickest) && p50(*device) < quickest;
    own += base::Sprintf("%s%s µs (%s)", own.empty() ? "" : " and ", Fixed(p50(*device), 1), size.label);
    best += base::Sprintf("%s%s µs", best.empty() ? "" : " and ", Fixed(quickest, 1));
  }
  const std::string figures = base::Sprintf(
      "driven on its terminal by the same client with no relay, the device echoed %s packets a second with the "
      "same window, %sx the fastest relay (%s), and its round-trip p50 was %s against the quickest relay's %s",
      Fixed(Throughput(*device), 0), Fixed(ratio, 2), SubjectName(fastest->kind), own, best);
  // Only when the device wins on both throughput and latency are the relays' figures called their
  // own; otherwise the bold warning is used.
  if (ratio > 1 && quicker) return "The device is not what sets the pace: " + figures + ".\n";
  return "**The device may be what sets the pace**, so the ratios to the floor read closer to 1 than they are: " +
         figures + ".\n";
}

std::string Notes(const RunInfo& info, const std::vector<SubjectResult>& results) {
  const Plan& p = info.plan;
  const auto [order, slices] = TurnsOf(results, p.rounds);
  // The tick length comes from sysconf(_SC_CLK_TCK): at 100 ticks a second it reads 10 ms.
  return base::Sprintf(
             "## How it was measured\n\n"
             "- One echo device for the whole run, on a pseudo-terminal: %s. The relays take turns on its "
             "terminal, interleaved in %d rounds (%s, then again); each round starts the relay, measures its "
             "share and stops it. "
             "\"device alone\" is the same client writing to the device's terminal and reading the echoes back "
             "with no relay between: the device's own ceiling. Slices completed: %s.\n"
             "- Each slice: %d warm-up round trips; an idle window (%s s in all per subject, no traffic); "
             "closed-loop round trips with one packet in flight (%d per size in all); %d packets a second of "
             "4+322 bytes for %s s in all, on a fixed schedule, echoes read as they come; a windowed run with %d "
             "packets in flight (%d echoes in all). A packet with no echo after %d ms is given up on and counted.\n"
             "- CPU time is user + system from /proc/PID/stat, counted by the kernel in ticks of %s ms; at the "
             "voice-like rate it is the scheduler's finer count of time on a CPU (/proc/PID/task/*/schedstat) "
             "per second of the run. For the device alone the CPU, memory and idle figures are the device's. "
             "Context switches are voluntary + involuntary of all the threads (/proc/PID/task/*/status). Peak "
             "resident memory is the largest VmHWM seen at the end of a slice.\n"
             "- Every reply datagram is checked on its own (start byte, length field equal to its size less 4, "
             "bytes equal to the packet sent); echoes are also found in the byte stream of all replies, which is "
             "how socat, which sends whatever one read of the device gave, is counted.\n"
             "%s",
             info.deviceForm, p.rounds, order, slices, p.warmup, Fixed(p.idleSeconds, 1), p.roundTrips,
             p.voiceRate, Fixed(p.voiceSeconds, 1), p.window, p.echoes, static_cast<int64_t>(p.timeout.count()),
             Fixed(1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)), 0), NotesEnd(info, results));
}

}  // namespace

std::string RenderResults(const RunInfo& info, const std::vector<SubjectResult>& results) {
  std::string out = Heading("ambe-bridge benchmark", info) + Table(info.plan, results);
  out += "\nIn brackets: the figure as a multiple of the floor relay's in the same run.\n\n" + Ceiling(results);
  // An empty picture name means no SVG was written, so no link is added.
  if (!info.picture.empty()) {
    out += base::Sprintf("\n![Round trips of every subject: the share of round trips at or below each latency](%s)\n",
                         info.picture);
  }
  out += "\n## Targets\n\n" + TargetTable(Targets(info.plan), results) + "\n";
  return out + Notes(info, results);
}

std::string RenderPicture(const RunInfo& info, const std::vector<SubjectResult>& results) {
  std::vector<Panel> panels;
  for (const Size& size : kSizes) {
    Panel panel{base::Sprintf("%s, one packet in flight", size.label), {}};
    for (const SubjectResult& r : results) {
      panel.curves.push_back(
          {std::string(SubjectName(r.kind)), Colour(r.kind), r.kind == Subject::DeviceAlone, r.figures.*size.rtts});
    }
    panels.push_back(std::move(panel));
  }
  // An empty commit is written as "commit unknown" in the title.
  return CdfSvg(base::Sprintf("ambe-bridge benchmark: closed-loop round trips (%s, %s)", info.date,
                              info.commit.empty() ? "commit unknown" : info.commit),
                panels);
}

}  // namespace bench
