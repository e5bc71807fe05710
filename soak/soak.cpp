// ambe-soak: runs ambe-bridge for a long while under a transcoder's voice
// traffic, in front of a simulated device, with the faults of the field on
// a seeded schedule (the device unplugged, silent, reset; noise on its
// line; a client sending garbage; a stranger; SIGUSR1 bursts), and reports
// whether any answer was lost, duplicated, reordered, garbled or made
// without the client's setting outside the faults' windows, how the bridge
// recovered from each fault and what it logged and counted, how the round
// trips went, and whether the bridge's memory, descriptors or threads
// grew. scripts/soak builds and runs it; see the README.
//
// Exit status: 0 when the run passed, 1 when it failed, could not run or
// was interrupted (the report of what ran is still printed), 2 on a bad
// command line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/format.h"
#include "base/log.h"
#include "chart.h"
#include "command_line.h"
#include "driver.h"
#include "faults.h"
#include "logkinds.h"
#include "report.h"
#include "rig.h"
#include "schedule.h"
#include "stop_signal.h"
#include "support/hostinfo.h"
#include "support/files.h"
#include "support/render.h"
#include "tally.h"
#include "usage.h"

namespace {

using soak::kSecond;

struct Options {
  soak::Plan plan;
  soak::Programs programs;
  std::string out;  // the report; the picture goes beside it
  std::string commit;
  std::string repeat;  // the command line that repeats the run
};

// The usage text's first lines; the option list follows them.
const char kSynopsis[] =
    "Usage: ambe-soak [options] [MINUTES]\n"
    "  MINUTES\tminutes of traffic (default 10)\n";

// ParseOptions fills o from the command line, or returns the exit status.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  base::FlagSet flags;
  int64_t seed, faultEvery, away, burstEvery, pingEvery;
  tools::MustDefine({
      flags.IntVar(&seed, "seed", 0, 0, INT64_MAX, "the schedule's seed; 0: one from the clock"),
      flags.IntVar(&faultEvery, "fault-every", 180, 0, 86400,
                   "a fault about every this many seconds, every kind at least once; 0: none"),
      flags.IntVar(&away, "away", 5, 1, 600, "seconds the device stays unplugged"),
      flags.IntVar(&burstEvery, "burst-every", 20, 0, 3600,
                   "a burst of SIGUSR1 about every this many seconds; 0: none"),
      flags.IntVar(&pingEvery, "ping-every", 5, 0, 3600, "run ambe-ping every this many seconds; 0: never"),
      flags.StringVar(&o.out, "out", "",
                      "also write the report to this file, and the picture beside it (its name without .md, .svg)"),
      flags.StringVar(&o.commit, "commit", "", "the commit under test, for the report"),
      flags.StringVar(&o.programs.bridge, "bridge", AMBE_BRIDGE_PATH, "the ambe-bridge program"),
      flags.StringVar(&o.programs.sim, "sim", AMBE_SIM_PATH, "the ambe-sim program"),
      flags.StringVar(&o.programs.ping, "ping", AMBE_PING_PATH, "the ambe-ping program"),
  });
  std::vector<std::string> rest;
  if (std::optional<int> status = tools::ParseListed(flags, argc, argv, kSynopsis, rest)) return status;
  int64_t minutes = 10;
  if (rest.size() > 1 || (rest.size() == 1 && (rest[0].find_first_not_of("0123456789") != std::string::npos ||
                                               rest[0].size() > 6 || (minutes = std::stoll(rest[0])) < 1))) {
    base::WriteAll(2, base::Sprintf("ambe-soak: MINUTES must be one whole number of at least 1\n%s",
                                    tools::ListedUsage(kSynopsis, flags)));
    return 2;
  }
  if (seed == 0) seed = std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffff;
  o.plan = {minutes * 60 * kSecond, faultEvery * kSecond, away * kSecond, pingEvery * kSecond, burstEvery * kSecond,
            static_cast<uint64_t>(seed)};
  o.repeat = base::Sprintf("scripts/soak %d -seed %d -fault-every %d -away %d -burst-every %d -ping-every %d", minutes,
                           seed, faultEvery, away, burstEvery, pingEvery);
  return std::nullopt;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::vector<char> Marks(const std::vector<soak::Fault>& faults) {
  std::vector<char> marks;
  for (const soak::Fault& f : faults) marks.push_back(soak::KindMark(f.kind));
  return marks;
}

// Judge adds the faults' own findings, the bursts' and the counters' at
// the end to faults, and the faults' to the report.
void Judge(const soak::Run& run, const soak::Tally& tally, const soak::Rig& rig, uint64_t kernelDrops,
           soak::ReportInput& report, std::vector<std::string>& faults) {
  for (size_t i = 0; i < run.faults.size(); i++) {
    const soak::Fault& f = run.faults[i];
    report.faultProblems.push_back(soak::FaultProblems(f, tally.byFault[i]));
    for (const std::string& p : report.faultProblems.back()) {
      faults.push_back(base::Sprintf("fault %d (%s at %s): %s", i + 1, soak::KindName(f.kind),
                                     soak::RunTime(f.started), p));
    }
  }
  for (const soak::BurstRun& b : run.bursts) {
    if (b.line < 0 || b.line - b.last > soak::kRecoverWithin) {
      faults.push_back(base::Sprintf("no counters line within 3 s of the SIGUSR1 burst at %s", soak::RunTime(b.first)));
    }
  }
  if (run.countersLines > rig.Usr1Sent()) {
    faults.push_back(base::Sprintf("%d counters lines for %d SIGUSR1", run.countersLines, rig.Usr1Sent()));
  }
  if (report.counters.empty()) return;
  auto [end, err] = soak::Counters::Parse(report.counters);
  if (err) {
    faults.push_back(err.Text());
    return;
  }
  report.counterProblems =
      soak::TotalsProblems(end, soak::SentAndSeen(run, kernelDrops), soak::SplitLines(rig.BridgeLog()));
  for (const std::string& p : report.counterProblems) faults.push_back("the counters at the end: " + p);
}

int Run(const Options& o) {
  soak::ReportInput report;
  report.date = testsupport::LocalDate();
  report.machine = testsupport::MachineInfo();
  report.commit = o.commit;
  report.loadBefore = testsupport::LoadAverage();
  report.plan = o.plan;
  report.repeat = o.repeat;

  auto [schedule, serr] = soak::Schedule(o.plan);
  if (serr) {
    base::WriteAll(2, base::Sprintf("ambe-soak: %v; make the run longer, or -away shorter\n", serr));
    return 2;
  }
  auto [rig, err] = soak::Rig::Start(o.programs);
  if (err) {
    base::WriteAll(2, base::Sprintf("ambe-soak: %v\n", err));
    return 1;
  }
  base::WriteAll(2, base::Sprintf("ambe-soak: seed %d; the bridge runs on UDP port %d; %d min of traffic, %d faults\n"
                                  "ambe-soak: repeat with: %s\n",
                                  o.plan.seed, rig->Port(), o.plan.duration / (60 * kSecond), schedule.size(),
                                  o.repeat));
  soak::Run run = soak::Drive(*rig, o.programs.ping, o.plan, schedule);
  std::vector<std::string> faults = run.problems;
  if (!run.interrupted && rig->Ended().empty()) {
    auto [line, cerr] = rig->AskCounters();
    report.counters = line;
    if (cerr) faults.push_back(cerr.Text());
    // The last fault's counters after it are those at the end.
    auto [end, perr] = soak::Counters::Parse(line);
    if (!cerr && !perr && !run.faults.empty() && !run.faults.back().after) run.faults.back().after = end;
  }
  // Before the bridge's socket goes with it.
  const uint64_t kernelDrops = rig->KernelDrops();
  for (std::string& p : rig->Stop()) faults.push_back(std::move(p));
  report.loadAfter = testsupport::LoadAverage();
  report.usr1Sent = rig->Usr1Sent();

  for (const soak::Fault& f : run.faults) report.windows.faults.push_back(soak::FaultWindow(f));
  for (const soak::PingRun& p : run.pings) report.windows.pings.push_back(soak::PingWindow(p));
  const soak::Tally tally = soak::Count(run.ledger, report.windows, run.pings);
  for (std::string& f : soak::AnswerFaults(tally, report.windows, run.settingsSent, run.clientDrops)) {
    faults.push_back(std::move(f));
  }
  Judge(run, tally, *rig, kernelDrops, report, faults);
  // Like with like: a sample once the bridge has settled, no fault under
  // way, against the one after the last answers.
  report.baseline = soak::Baseline(run.usage, std::min<soak::Nanos>(60 * kSecond, o.plan.duration / 4));
  if (report.baseline && run.usage.back().at > report.baseline->at) {
    for (std::string& g : soak::Growth(*report.baseline, run.usage.back())) faults.push_back(std::move(g));
  } else {
    faults.push_back("no settled sample of the bridge's figures to measure growth from");
  }
  if (run.interrupted) faults.push_back("interrupted (the answers then on their way count as lost)");
  report.faults = faults;
  report.run = &run;
  report.tally = &tally;
  report.logKinds = soak::CountLogKinds(rig->BridgeOut(), rig->BridgeLog());

  const soak::Nanos shown = std::max(o.plan.duration, run.trafficEnd);
  soak::ChartInput chart{
      base::Sprintf("ambe-bridge soak run, %s: round trips and resident memory", report.date),
      shown,
      soak::PerSecond(run.ledger, static_cast<int>(shown / kSecond)),
      run.usage,
      report.windows.faults,
      Marks(run.faults),
      run.stalls,
      report.baseline ? std::optional<int64_t>(report.baseline->rssKiB + soak::kRssSlackKiB) : std::nullopt};
  const std::string picturePath = testsupport::PicturePath(o.out);
  if (!o.out.empty()) report.chart = BaseName(picturePath);
  const std::string text = soak::RenderReport(report);
  base::WriteAll(1, text);
  if (!o.out.empty() && !run.interrupted) {
    const std::string picture = soak::RenderChart(chart);
    for (const auto& [path, content] : {std::pair{o.out, text}, std::pair{picturePath, picture}}) {
      if (base::Error werr = testsupport::ReplaceFile(path, content)) {
        base::WriteAll(2, base::Sprintf("ambe-soak: %v\n", werr));
        return 1;
      }
    }
    base::WriteAll(2, base::Sprintf("ambe-soak: wrote %s and %s\n", o.out, picturePath));
  }
  for (const std::string& f : faults) base::WriteAll(2, "ambe-soak: FAIL: " + f + "\n");
  if (faults.empty()) return 0;
  // A failed run's whole log, for the look that the report's counts call for.
  if (!o.out.empty()) {
    const std::string logPath = picturePath.substr(0, picturePath.size() - 4) + ".log";
    if (base::Error werr = testsupport::ReplaceFile(logPath, rig->BridgeLog())) {
      base::WriteAll(2, base::Sprintf("ambe-soak: %v\n", werr));
    } else {
      base::WriteAll(2, base::Sprintf("ambe-soak: the bridge's log is in %s\n", logPath));
    }
  }
  base::WriteAll(2, "ambe-soak: repeat with: " + o.repeat + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (std::optional<int> status = ParseOptions(argc, argv, o)) return *status;
  tools::BlockSignals();
  return Run(o);
}
