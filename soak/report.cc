/*
 * Builds the soak run's Markdown report from a ReportInput. RenderReport joins the sections in a
 * fixed order: summary and verdict, answers by stretch, round trips, pings, faults, SIGUSR1
 * bursts, resources and output lines. Each section reads `in.run` and `in.tally` through pointers
 * that are dereferenced without a check, so both must be set before rendering. Tables are built
 * from three helpers: Head writes the head row and alignment rule, Row writes each row, and Escape
 * protects cell text. The faults table indexes `in.faultProblems` by fault number, so it needs one
 * entry for every fault in `run->faults`.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/format.h"
#include "support/percentile.h"
#include "support/render.h"

namespace soak {
namespace {

using testsupport::Fixed;
using testsupport::Percentile;

// Converts nanoseconds to milliseconds, shown with two decimals, for the round-trip table.
std::string Millis(int64_t ns) { return Fixed(static_cast<double>(ns) / kMillisecond, 2); }

// Duration gives a planned length in minutes or seconds, as it reads best.
std::string Duration(Nanos d) {
  // Whole minutes read as minutes: 600 s gives "10 min". Anything else reads as seconds with the
  // fraction dropped by integer division, so 90 s gives "90 s" and 1.5 s gives "1 s".
  if (d % (60 * kSecond) == 0) return base::Sprintf("%d min", d / (60 * kSecond));
  return base::Sprintf("%d s", d / kSecond);
}

// Escape keeps text from breaking a table's cell: a bar ends the cell.
std::string Escape(std::string text) {
  // After a bar is replaced by a backslash and a bar, the original bar has moved one place to the
  // right, so the search resumes two places on. In "a|b" the bar at 1 becomes "\|", and the next
  // search starts at 3. A step of 1 would find the same bar again and never finish.
  for (size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\|");
  return text;
}

// Pads each cell with a space on either side and closes it with a bar, so {"a", "b"} gives "| a |
// b |\n". Cells are not escaped here; callers escape any text that may hold a bar.
std::string Row(const std::vector<std::string>& cells) {
  std::string row = "|";
  for (const std::string& c : cells) row += " " + c + " |";
  return row + "\n";
}

// Head is a table's head row and rule; align has an 'l' or an 'r' for each
// column, text to the left and figures to the right.
std::string Head(const std::vector<std::string>& cells, std::string_view align) {
  std::string rule = "|";
  // Columns beyond the end of align get a plain rule "---|", so they are left-aligned. Only an 'r'
  // gives the right-aligned "---:|".
  for (size_t i = 0; i < cells.size(); i++) rule += i < align.size() && align[i] == 'r' ? "---:|" : "---|";
  return Row(cells) + rule + "\n";
}

// Writes the heading list: when, where, how long, what traffic and faults were planned, and the
// verdict.
std::string Summary(const ReportInput& in) {
  const Plan& plan = in.plan;
  const Run& run = *in.run;
  // An empty commit is shown as "unknown".
  std::string s = base::Sprintf("# ambe-bridge soak run\n\n- Date: %s\n- Machine: %s\n- Commit: %s\n", in.date,
                                in.machine, in.commit.empty() ? "unknown" : in.commit);
  s += base::Sprintf("- Length: %s of traffic planned, %s ran; host load average before %s, after %s\n",
                     Duration(plan.duration), RunTime(run.trafficEnd), in.loadBefore, in.loadAfter);
  // The ping, fault and burst phrases fall back to "no …" when their interval is zero or less, so
  // a run with only traffic still reads as one sentence.
  std::string pings = plan.pingEvery > 0
                          ? base::Sprintf("an `ambe-ping -t 500` every %s, started once a tick's answers are in "
                                          "where the host allows (its first question goes out once it is up, its "
                                          "second after the first's answer or time-out, wherever in a tick that "
                                          "falls)",
                                          Duration(plan.pingEvery))
                          : std::string("no pings");
  const std::string faults =
      plan.faultEvery > 0
          ? base::Sprintf("%d faults on a schedule seeded with %d (every kind at least %d times, about one every %s)",
                          run.faults.size(), plan.seed, PerKind(plan.duration), Duration(plan.faultEvery))
          : std::string("no faults");
  const std::string bursts = plan.burstEvery > 0 ? base::Sprintf("%d bursts of SIGUSR1 to the bridge, about one every "
                                                                 "%s, during the faults too",
                                                                 run.bursts.size(), Duration(plan.burstEvery))
                                                  : std::string("no SIGUSR1 bursts");
  s += "- Traffic: two voice streams on one loopback UDP client socket, each sending a speech packet (4+322 "
       "bytes) and a channel packet (4+11 bytes) every 20 ms, both streams at the same moment; `ambe-sim` paced "
       "at 460800 baud answering each from its request and from the gain that the client set once at its "
       "start; " + pings + "; " + faults + "; " + bursts + ".\n";
  if (!in.repeat.empty()) s += "- Repeat with: `" + in.repeat + "`\n";
  // The verdict rests only on `in.faults`: any entry makes it FAIL, and each entry follows as a
  // sub-item.
  s += in.faults.empty() ? std::string("- Result: **PASS**\n") : std::string("- Result: **FAIL**\n");
  for (const std::string& f : in.faults) s += "  - " + f + "\n";
  // The chart is linked by its bare file name, beside the document, and left out when it has no
  // name.
  if (!in.chart.empty()) s += "\n![Round trips and resident memory over the run](" + in.chart + ")\n";
  return s;
}

// Writes a table with one row for each counter and one column for each stretch of `t.by`, plus
// their total. The head names three stretches, so `t.by` is expected to hold them in that order.
std::string Answers(const ReportInput& in) {
  const Tally& t = *in.tally;
  std::string s = "\n## Answers\n\n";
  s += Head({"", "outside the windows", "around pings", "in fault windows", "all"}, "lrrrr");
  // The pointer to a member lets a single loop fill every row: each Counts in `t.by` gives its
  // value of `field`, and the values are summed into the "all" column.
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
  row("answers to the device's setting", &Counts::settings);
  s += "\nEach request's data begin with its number, and `ambe-sim` builds every answer from its request, so "
       "each answer is matched to its request and compared byte for byte with the one expected. Lost: no "
       "answer at all; garbled: not one whole packet, no known request's number, or other bytes than expected; "
       "reordered: a right answer after the answer to a later request; made with the default setting: a right "
       "answer but for the gain, which the client set at its start and the device has forgotten; answers to "
       "the device's setting: those to the client's own setting, sent again after a device reset (the answers "
       "to the bridge's replay of the setting go to no client). A request counts in the stretch where it was "
       "sent, any other datagram where it arrived. A fault's window runs from 100 ms before the fault to 500 ms "
       "after it is over (see Faults) and excuses what the fault may cost; a ping window runs from 100 ms "
       "before `ambe-ping` starts to 40 ms after it ends: the bridge sends the device's answers to whoever sent "
       "last, so answers on the line then go to `ambe-ping` (and lost is what it took), and `ambe-ping`'s own "
       "answers may come to the soak's socket (answers to another client). Either window opens earlier when a "
       "request sent before then was still on its way at the start (a backlog): at that request's sending. "
       "Only losses are excused around pings, at most " + std::to_string(kPingLosses) +
       " in one ping's window (each of its two questions makes it the newest client until the soak sends "
       "again, within a tick: a tick's 4 answers, twice over); duplicated and reordered answers nowhere.\n";
  return s;
}

// Writes the round-trip percentiles for answers to requests sent outside the windows and for all
// answers.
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

// Writes the ping figures as one paragraph. The request count is the number of runs times
// kPingRequests.
std::string Pings(const ReportInput& in) {
  const Tally& t = *in.tally;
  uint64_t mostLost = 0;
  // Finds the worst single ping window by its lost answers, to compare against the kPingLosses
  // allowance printed beside it.
  for (const Counts& c : t.byPing) mostLost = std::max(mostLost, c.lost);
  return base::Sprintf(
      "\n## Pings\n\n`ambe-ping` ran %d times; of its %d requests %d were answered to it, %d answers came to the "
      "soak's socket instead (%d of them while `ambe-ping` was the newest client), %d more came there than it "
      "missed, and %d were lost otherwise outside the fault windows. The most answers lost in one ping's "
      "window: %d (at most %d excused).\n",
      t.pingRuns, t.pingRuns * kPingRequests, t.pingAnswered, t.pingAnsweredAtSoak, t.pingMisrouted, t.pingExtra,
      t.pingUnexplained, mostLost, kPingLosses);
}

// Since gives t as seconds after from, or "never".
std::string Since(Nanos t, Nanos from) {
  // A negative time marks an event that never came. Otherwise the gap from `from` is shown in
  // seconds with two decimals, so a gap of 1.25 seconds gives "+1.25 s".
  if (t < 0) return "never";
  return "+" + Fixed(static_cast<double>(t - from) / kSecond, 2) + " s";
}

// FaultDetail is what a fault's row says beside the times: what it sent
// and what came of it.
std::string FaultDetail(const Fault& f) {
  switch (f.kind) {
    case FaultKind::Noise:
      // A negative start-byte count leaves the cell empty instead of printing a figure.
      return f.noiseStartBytes < 0 ? "" : base::Sprintf("%d bytes of noise, %d of them 0x61", f.noiseBytes,
                                                        f.noiseStartBytes);
    case FaultKind::Garbage:
      return base::Sprintf("%d datagrams (%d over 327 bytes); %d datagrams came to it", f.sent, f.sentLong,
                           f.received);
    case FaultKind::Stranger: return base::Sprintf("%d datagrams; %d came to it", f.sent, f.received);
    case FaultKind::SilentReset:
    case FaultKind::SilentReopen:
      // The cell stays empty when no cure was recorded.
      return f.curedBy.empty() ? "" : "cured by " + f.curedBy + "; the bridge: after " + f.recoveredBy;
    case FaultKind::Unplug:
    case FaultKind::Forget: return "";
  }
  // Reached only by a FaultKind value outside the cases above.
  return "";
}

// Writes one table row for each fault, followed by the rules the rows are judged by. With no
// faults, only "None." is written.
std::string Faults(const ReportInput& in) {
  const Run& run = *in.run;
  const Tally& t = *in.tally;
  std::string s = "\n## Faults\n\n";
  if (run.faults.empty()) return s + "None.\n";
  s += Head({"#", "kind", "at", "cured", "over", "window", "sent in it", "lost", "excused besides", "what it sent and "
             "saw", "the bridge's lines", "result"},
            "rllllrrrllll");
  for (size_t i = 0; i < run.faults.size(); i++) {
    const Fault& f = run.faults[i];
    // When `windows` or `byFault` hold fewer entries than there are faults, the window is worked
    // out from the fault itself and the counts are zero.
    const Window w = i < in.windows.faults.size() ? in.windows.faults[i] : FaultWindow(f);
    const Counts c = i < t.byFault.size() ? t.byFault[i] : Counts{};
    std::string excused;
    if (c.garbled > 0) excused += base::Sprintf("%d garbled ", c.garbled);
    if (c.unset > 0) excused += base::Sprintf("%d with the default ", c.unset);
    std::string lines;
    // The bridge's lines share one cell, separated by HTML line breaks, and each line is escaped
    // so that its bars do not split the cell.
    for (const std::string& l : LineTally(f)) lines += (lines.empty() ? "" : "<br>") + Escape(l);
    // Indexed without a bounds check, so `faultProblems` must have an entry for every fault.
    const std::vector<std::string>& problems = in.faultProblems[i];
    std::string result = problems.empty() ? "pass" : "**FAIL**";
    for (const std::string& p : problems) result += "<br>" + Escape(p);
    // For kinds that the bridge reports on, and for Forget, a fault is over at its recovery; for
    // the others it is over at its cure.
    const Nanos over = HasBridgeLine(f.kind) || f.kind == FaultKind::Forget ? f.recovered : f.cured;
    // "Over" is counted from the cure, or from the start when the fault was never cured. A
    // negative time prints "never" in either column.
    s += Row({std::to_string(i + 1), std::string(KindName(f.kind)), RunTime(f.started), Since(f.cured, f.started),
              Since(over, f.cured >= 0 ? f.cured : f.started), RunTime(w.from) + " to " + RunTime(w.to),
              std::to_string(c.sent), std::to_string(c.lost), excused, FaultDetail(f), lines, result});
  }
  s += "\nCured: the replug; `ambe-sim`'s line that it answers again (silences); the client's setting sent again "
       "at the first answer made with the default (device reset); the end of the two-second spell (noise, "
       "garbage, stranger). Over, counted from the cure: the bridge's line that the device is back or answers "
       "again (unplug, silences), which must come within 3 s; the first right answer (device reset), also "
       "within 3 s; the cure itself for the spells. A silence must be cured within its nominal time (the 2 s "
       "the bridge waits for an answer, and the reset step's exchanges) and 3 s more of its start: a bridge "
       "slow to notice a silent device fails there. A window runs from 100 ms before the fault (or from the "
       "sending of the oldest request still on its way then, when earlier) to 500 ms after it is over. An "
       "unplug excuses lost and garbled answers (the answer on the line is cut), a silence lost ones, garbage "
       "lost and garbled ones (its broken packets take bytes of the requests around them, and it gets the "
       "answers while it is the newest client), a device reset answers made with the default: the bridge "
       "cannot see such a reset, which shows only in the answers, so it has nothing to replay for; the "
       "client notices and sends its setting again, and the bridge's replay after any later return still "
       "holds that one setting once. Noise and the stranger excuse nothing: the noise is what the length limit "
       "rejects, and the allow list keeps the stranger out. Not among the faults: a bridge that hangs, which "
       "only a test seam can bring about; the service manager's watchdog has tests of its own.\n\n"
       "Each fault's span runs from its start to 3 s after its cure at least (so that held-back lines' "
       "summaries fall in it); the bridge's lines in it must be the ones its kind causes (once each where it "
       "has them: went away and is back, stopped answering and answers again after the right step, the "
       "settings restored), and each limited kind at most 10 lines and one summary for each second its lines "
       "span on the clock, and one second more. The counters lines before and after the span must differ by "
       "what the fault did: one loss and return for an unplug, one silence for a silence, and for each of "
       "those the settings restored that the clients had sent (the setting, and `ambe-ping`'s two questions "
       "once it has run, each once however often it was sent); for noise, a serial parse error for each start byte `ambe-sim` says it "
       "sent, also written plus held back in the log; for garbage, UDP parse errors as written plus held back, "
       "at least one (each spell begins with a datagram over the length limit), and `cut` as its datagrams "
       "over 327 bytes; for the stranger, `refused` as its datagrams and as the sum of the lines about senders "
       "not allowed (the bridge sums up all but the first a minute later, so one such line may fall in any "
       "fault's span); for every fault, nothing else of these, and no more "
       "packets dropped while away than answers lost in its window. Counts of datagrams are exact while the "
       "kernel dropped none at the bridge's socket, and upper bounds otherwise.\n";
  return s;
}

// Summarises the SIGUSR1 bursts. The section is empty when there were none, so RenderReport then
// writes no heading for it.
std::string Bursts(const ReportInput& in) {
  const Run& run = *in.run;
  if (run.bursts.empty()) return "";
  int signals = 0, answered = 0;
  for (const BurstRun& b : run.bursts) {
    signals += b.signals;
    // A burst counts as answered when a counters line was seen at all (line not negative) and came
    // within kRecoverWithin of the burst's last signal.
    if (b.line >= 0 && b.line - b.last <= kRecoverWithin) answered++;
  }
  return base::Sprintf("\n## SIGUSR1 bursts\n\n%d bursts of %d signals in all, 1 to 20 ms apart; %d of them "
                       "were followed by a counters line within 3 s. The bridge wrote %d counters lines in all "
                       "for the %d SIGUSR1 the soak sent (signals that come close together may count once).\n",
                       run.bursts.size(), signals, answered, run.countersLines, in.usr1Sent);
}

// Shows the bridge's usage as one row at the start, one at each whole minute and one at the end,
// followed by the CPU share over the run and the growth since the settled sample.
std::string Resources(const ReportInput& in) {
  const std::vector<Usage>& usage = in.run->usage;
  std::string s = "\n## The bridge's resources\n\n";
  if (usage.empty()) return s + "No figures were read.\n";
  s += Head({"when", "resident memory (KiB)", "descriptors", "threads", "CPU share since the row before"}, "lrrrr");
  std::vector<std::pair<std::string, const Usage*>> rows{{"start", &usage.front()}};
  for (int minute = 1;; minute++) {
    // Each minute's row is the first sample taken at or after that minute. After a gap in the
    // samples, the same sample can serve two minutes.
    auto it = std::ranges::find_if(usage, [minute](const Usage& u) { return u.at >= minute * 60 * kSecond; });
    // Stops at the first minute that no sample reaches, or whose sample is the last one, because
    // the "end" row shows that sample.
    if (it == usage.end() || &*it == &usage.back()) break;
    rows.push_back({base::Sprintf("%d min%s", minute, it->inFault ? " (during a fault)" : ""), &*it});
  }
  // With a single sample, the start row is already the end, so no second row is added.
  if (usage.size() > 1) rows.push_back({"end", &usage.back()});
  const Usage* prev = nullptr;
  for (const auto& [label, u] : rows) {
    std::string cpu = "";
    // The CPU cell stays empty on the first row, and on a row whose sample is no later than the
    // one before (a sample repeated for two minutes), which also avoids dividing by zero.
    if (prev != nullptr && u->at > prev->at) {
      // CPU seconds divided by wall seconds, times 100: 0.6 s of CPU over 60 s gives "1.0 %" of
      // one core.
      cpu = Fixed((u->cpuSeconds - prev->cpuSeconds) / (static_cast<double>(u->at - prev->at) / kSecond) * 100, 1) +
            " %";
    }
    s += Row({label, std::to_string(u->rssKiB), std::to_string(u->fds), std::to_string(u->threads), cpu});
    prev = u;
  }
  const Usage &first = usage.front(), &last = usage.back();
  // The run-wide share is written only when the samples span some time.
  if (last.at > first.at) {
    s += base::Sprintf("\nCPU share over the run: %s %% of one core (%s s of CPU time in %s s).\n",
                       Fixed((last.cpuSeconds - first.cpuSeconds) / (static_cast<double>(last.at - first.at) /
                                                                      kSecond) * 100, 1),
                       Fixed(last.cpuSeconds - first.cpuSeconds, 2), Fixed(static_cast<double>(last.at) / kSecond, 0));
  }
  // The growth line appears only when a settled sample was chosen.
  if (in.baseline) {
    // A signed difference: the "+" prefix is added only for zero or growth, because a shrink
    // already prints its own minus sign.
    const int64_t grown = last.rssKiB - in.baseline->rssKiB;
    s += base::Sprintf("Growth is measured from the settled sample at %s to the end: resident memory %s%d KiB "
                       "(at most +%d allowed), descriptors %d to %d, threads %d to %d.\n",
                       RunTime(in.baseline->at), grown >= 0 ? "+" : "", grown, kRssSlackKiB, in.baseline->fds,
                       last.fds, in.baseline->threads, last.threads);
  }
  return s;
}

// Lists the output-line shapes with their counts, then the final counters and how they compare,
// then the driver's own troubles and the kernel's drops.
std::string Logs(const ReportInput& in) {
  std::string s = "\n## The bridge's output lines by kind\n\n";
  s += Head({"lines", "where", "shape (numbers as N, paths as PATH)"}, "rll");
  for (const LogKind& k : in.logKinds) {
    // Each shape is escaped and set in backticks, so bars and Markdown characters in log text show
    // as written.
    s += Row({std::to_string(k.count), k.where, "`" + Escape(k.shape) + "`"});
  }
  // The counters paragraph is written only when a counters line was captured.
  if (!in.counters.empty()) {
    s += "\nIts counters at the end (SIGUSR1):\n\n```\n" + in.counters + "\n```\n\nChecked against what the soak "
         "sent and saw: losses and returns as the unplugs, silences as the silences, settings restored as what "
         "the clients told the device (the setting, and `ambe-ping`'s two questions once it has run) at each "
         "return, serial parse errors as the start bytes of all the noise and UDP parse errors as their "
         "lines (written and held back), `refused` as the stranger's datagrams, `cut` as the garbage's long "
         "ones (both at most, when the kernel dropped datagrams at the bridge's socket), `datagrams_in` as "
         "every datagram sent to the bridge less what the kernel dropped at its socket, exactly; not checked: "
         "the packets and datagrams out, which the pings' ends and the garbage's broken packets make "
         "uncountable from outside. ";
    s += in.counterProblems.empty() ? std::string("All agree.\n") : std::string("They disagree:\n\n");
    for (const std::string& p : in.counterProblems) s += "- " + p + "\n";
  }
  const Run& run = *in.run;
  s += base::Sprintf("\nThe driver: %d ticks missed in %d stalls (the host held it up; marked under the round "
                     "trips in the picture), %d send errors, %d datagrams dropped by its own socket (its receive "
                     "queue full; any fails the run as the soak's own fault).\n",
                     run.missedTicks, run.stalls.size(), run.sendErrors, run.clientDrops);
  uint64_t dropped = 0;
  std::string when;
  // Each kernel-drop entry is a time and a count, listed as that many datagrams in the second
  // before that time. The total decides whether the sentence appears at all.
  for (const auto& [at, n] : run.kernelDrops) {
    dropped += n;
    when += base::Sprintf("%s%d in the second before %s", when.empty() ? "" : ", ", n, RunTime(at));
  }
  if (dropped > 0) {
    s += base::Sprintf("The kernel dropped %d datagrams at the bridge's socket, its receive queue full: %s.\n",
                       dropped, when);
  }
  return s;
}

}  // namespace

// The sections are joined in reading order, and each one starts with its own newline and heading.
std::string RenderReport(const ReportInput& in) {
  return Summary(in) + Answers(in) + RoundTrips(in) + Pings(in) + Faults(in) + Bursts(in) + Resources(in) + Logs(in);
}

}  // namespace soak
