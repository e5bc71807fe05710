#include "report.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/format.h"
#include "support/render.h"

namespace soak {
namespace {

using testsupport::Fixed;

std::string Millis(int64_t ns) { return Fixed(static_cast<double>(ns) / kMillisecond, 2); }

// Duration gives a planned length in minutes or seconds, as it reads best.
std::string Duration(Nanos d) {
  if (d % (60 * kSecond) == 0) return base::Sprintf("%d min", d / (60 * kSecond));
  return base::Sprintf("%d s", d / kSecond);
}

std::string Row(const std::vector<std::string>& cells) {
  std::string row = "|";
  for (const std::string& c : cells) row += " " + c + " |";
  return row + "\n";
}

// Head is a table's head row and rule; align has an 'l' or an 'r' for each
// column, text to the left and figures to the right.
std::string Head(const std::vector<std::string>& cells, std::string_view align) {
  std::string rule = "|";
  for (size_t i = 0; i < cells.size(); i++) rule += i < align.size() && align[i] == 'r' ? "---:|" : "---|";
  return Row(cells) + rule + "\n";
}

std::string Summary(const ReportInput& in) {
  const Plan& plan = in.plan;
  const Run& run = *in.run;
  std::string s = base::Sprintf("# ambe-bridge soak run\n\n- Date: %s\n- Machine: %s\n- Commit: %s\n", in.date,
                                in.machine, in.commit.empty() ? "unknown" : in.commit);
  s += base::Sprintf("- Length: %s of traffic planned, %s ran; host load average before %s, after %s\n",
                     Duration(plan.duration), RunTime(run.trafficEnd), in.loadBefore, in.loadAfter);
  std::string pings = plan.pingEvery > 0 ? base::Sprintf("an `ambe-ping` every %s, started in the quiet part of "
                                                         "a tick once its answers are in", Duration(plan.pingEvery))
                                         : std::string("no pings");
  std::string unplugs = plan.unplugEvery > 0
                            ? base::Sprintf("the device unplugged (SIGUSR1 to `ambe-sim`) for %s every %s, the first "
                                            "half an interval in (%d times)",
                                            Duration(plan.away), Duration(plan.unplugEvery), run.unplugs.size())
                            : std::string("no unplugs");
  s += "- Traffic: two voice streams on one loopback UDP client socket, each sending a speech packet (4+322 "
       "bytes) and a channel packet (4+11 bytes) every 20 ms, both streams at the same moment; `ambe-sim` paced "
       "at 460800 baud answering each from its request and from the gain that the client set once at its "
       "start; " + pings + "; " + unplugs + ".\n";
  s += in.faults.empty() ? std::string("- Result: **PASS**\n") : std::string("- Result: **FAIL**\n");
  for (const std::string& f : in.faults) s += "  - " + f + "\n";
  if (!in.chart.empty()) s += "\n![Round trips and resident memory over the run](" + in.chart + ")\n";
  return s;
}

std::string Answers(const ReportInput& in) {
  const Tally& t = *in.tally;
  std::string s = "\n## Answers\n\n";
  s += Head({"", "outside the windows", "around pings", "in unplug windows", "all"}, "lrrrr");
  auto row = [&](const char* label, uint64_t Counts::*field) {
    std::vector<std::string> cells{label};
    uint64_t all = 0;
    for (const Counts& c : t.by) {
      cells.push_back(std::to_string(c.*field));
      all += c.*field;
    }
    cells.push_back(std::to_string(all));
    s += Row(cells);
  };
  row("requests sent", &Counts::sent);
  row("answered", &Counts::answered);
  row("lost", &Counts::lost);
  row("late (over 20 ms)", &Counts::late);
  row("duplicated", &Counts::duplicated);
  row("reordered", &Counts::reordered);
  row("garbled", &Counts::garbled);
  row("made with the default setting", &Counts::unset);
  row("answers to another client", &Counts::strays);
  s += "\nEach request's data begin with its number, and `ambe-sim` builds every answer from its request, so "
       "each answer is matched to its request and compared byte for byte with the one expected. Lost: no "
       "answer at all; garbled: not one whole packet, no known request's number, or other bytes than expected; "
       "reordered: a right answer after the answer to a later request; made with the default setting: a right "
       "answer but for the gain, which the client set once at its start and the device has forgotten (these "
       "fail the run wherever they come). A request counts in the stretch where it "
       "was sent, any other datagram where it arrived. An unplug window runs from 100 ms before the unplug to "
       "500 ms after the first right answer that follows the replug (to 30 s after the replug when none comes). "
       "A ping window runs from 100 ms before `ambe-ping` starts to 40 ms after it ends: the bridge sends the "
       "device's answers to whoever sent last, so answers on the line then go to `ambe-ping` (and lost is what "
       "it took), and `ambe-ping`'s own answers may come to the soak's socket (answers to another client). "
       "Only losses are excused around pings.\n";
  return s;
}

std::string RoundTrips(const ReportInput& in) {
  const Tally& t = *in.tally;
  std::string s = "\n## Round trips (ms)\n\n";
  s += Head({"answers", "count", "p50", "p99", "p99.9", "max"}, "lrrrrr");
  auto row = [&s](const char* label, const std::vector<int64_t>& v) {
    s += Row({label, std::to_string(v.size()), Millis(Percentile(v, 50)), Millis(Percentile(v, 99)),
              Millis(Percentile(v, 99.9)), Millis(v.empty() ? 0 : v.back())});
  };
  row("to requests sent outside the windows", t.rttOutside);
  row("all", t.rttAll);
  s += "\nFrom the send of a request to the arrival of its answer at the client. Each tick puts 682 bytes of "
       "answers on the simulated 460800-baud line, about 14.8 ms of it, so the later answers of a tick wait "
       "for the earlier ones.\n";
  return s;
}

std::string PingsAndUnplugs(const ReportInput& in) {
  const Run& run = *in.run;
  const Tally& t = *in.tally;
  std::string s = "\n## Pings and unplugs\n\n";
  s += base::Sprintf(
      "`ambe-ping` ran %d times; of its %d requests %d were answered to it, %d answers came to the soak's "
      "socket instead, and %d were lost otherwise outside the unplug windows.\n",
      t.pingRuns, t.pingRuns * kPingRequests, t.pingAnswered, t.pingAnsweredAtSoak, t.pingUnexplained);
  if (run.unplugs.empty()) return s;
  s += "\n" + Head({"unplug", "unplugged at", "replugged at", "first answer after the replug", "window",
                    "requests lost in it"},
                   "rrrrlr");
  for (size_t i = 0; i < run.unplugs.size(); i++) {
    const Unplug& u = run.unplugs[i];
    const Window w = UnplugWindow(u);
    uint64_t lost = 0;
    for (const Ledger::Record& r : run.ledger.Records()) {
      if (r.sent >= 0 && r.answered < 0 && !r.garbled && w.Holds(r.sent)) lost++;
    }
    s += Row({std::to_string(i + 1), RunTime(u.unplugged), u.replugged >= 0 ? RunTime(u.replugged) : "never",
              u.back >= 0 ? "+" + Fixed(static_cast<double>(u.back - u.replugged) / kSecond, 2) + " s" : "none",
              RunTime(w.from) + " to " + RunTime(w.to), std::to_string(lost)});
  }
  return s;
}

std::string Resources(const ReportInput& in) {
  const std::vector<Usage>& usage = in.run->usage;
  std::string s = "\n## The bridge's resources\n\n";
  if (usage.empty()) return s + "No figures were read.\n";
  s += Head({"when", "resident memory (KiB)", "descriptors", "threads", "CPU share since the row before"}, "lrrrr");
  std::vector<std::pair<std::string, const Usage*>> rows{{"start", &usage.front()}};
  for (int minute = 1;; minute++) {
    auto it = std::ranges::find_if(usage, [minute](const Usage& u) { return u.at >= minute * 60 * kSecond; });
    if (it == usage.end() || &*it == &usage.back()) break;
    rows.push_back({base::Sprintf("%d min%s", minute, it->deviceAway ? " (device away)" : ""), &*it});
  }
  if (usage.size() > 1) rows.push_back({"end", &usage.back()});
  const Usage* prev = nullptr;
  for (const auto& [label, u] : rows) {
    std::string cpu = "";
    if (prev != nullptr && u->at > prev->at) {
      cpu = Fixed((u->cpuSeconds - prev->cpuSeconds) / (static_cast<double>(u->at - prev->at) / kSecond) * 100, 1) +
            " %";
    }
    s += Row({label, std::to_string(u->rssKiB), std::to_string(u->fds), std::to_string(u->threads), cpu});
    prev = u;
  }
  const Usage &first = usage.front(), &last = usage.back();
  if (last.at > first.at) {
    s += base::Sprintf("\nCPU share over the run: %s %% of one core (%s s of CPU time in %s s).\n",
                       Fixed((last.cpuSeconds - first.cpuSeconds) / (static_cast<double>(last.at - first.at) /
                                                                      kSecond) * 100, 1),
                       Fixed(last.cpuSeconds - first.cpuSeconds, 2), Fixed(static_cast<double>(last.at) / kSecond, 0));
  }
  if (in.baseline) {
    const int64_t grown = last.rssKiB - in.baseline->rssKiB;
    s += base::Sprintf("Growth is measured from the settled sample at %s to the end: resident memory %s%d KiB "
                       "(at most +%d allowed), descriptors %d to %d, threads %d to %d.\n",
                       RunTime(in.baseline->at), grown >= 0 ? "+" : "", grown, kRssSlackKiB, in.baseline->fds,
                       last.fds, in.baseline->threads, last.threads);
  }
  return s;
}

std::string Logs(const ReportInput& in) {
  std::string s = "\n## The bridge's output lines by kind\n\n";
  s += Head({"lines", "where", "shape (numbers as N, paths as PATH)"}, "rll");
  for (const LogKind& k : in.logKinds) {
    std::string shape = k.shape;
    for (size_t at = 0; (at = shape.find('|', at)) != std::string::npos; at += 2) shape.replace(at, 1, "\\|");
    s += Row({std::to_string(k.count), k.where, "`" + shape + "`"});
  }
  if (!in.counters.empty()) s += "\nIts counters at the end (SIGUSR1):\n\n```\n" + in.counters + "\n```\n";
  const Run& run = *in.run;
  s += base::Sprintf("\nThe driver: %d ticks missed in %d stalls (the host held it up; marked under the round "
                     "trips in the picture), %d send errors, %d answers dropped by its own socket.\n",
                     run.missedTicks, run.stalls.size(), run.sendErrors, run.clientDrops);
  return s;
}

}  // namespace

std::string RunTime(Nanos t) {
  const double s = static_cast<double>(std::max<Nanos>(t, 0)) / kSecond;
  const int minutes = static_cast<int>(s / 60);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%04.1f", minutes, s - minutes * 60);
  return buf;
}

std::string RenderReport(const ReportInput& in) {
  return Summary(in) + Answers(in) + RoundTrips(in) + PingsAndUnplugs(in) + Resources(in) + Logs(in);
}

}  // namespace soak
