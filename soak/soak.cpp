// ambe-soak: runs ambe-bridge for a long while under a transcoder's voice
// traffic, in front of a simulated device that is unplugged and plugged in
// again on a schedule, and reports whether any answer was lost,
// duplicated, reordered or garbled, how the round trips went, and whether
// the bridge's memory, descriptors or threads grew. scripts/soak builds and
// runs it; see the README.
//
// Exit status: 0 when the run passed, 1 when it failed, could not run or
// was interrupted (the report of what ran is still printed), 2 on a bad
// command line.
#include <algorithm>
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
#include "logkinds.h"
#include "report.h"
#include "rig.h"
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
};

// The usage text's first lines; the option list follows them.
const char kSynopsis[] =
    "Usage: ambe-soak [options] [MINUTES]\n"
    "  MINUTES\tminutes of traffic (default 10)\n";

// ParseOptions fills o from the command line, or returns the exit status.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  base::FlagSet flags;
  int64_t unplugEvery, away, pingEvery;
  tools::MustDefine({
      flags.IntVar(&unplugEvery, "unplug-every", 600, 0, 86400,
                   "unplug the device every this many seconds, the first half that in; 0: never"),
      flags.IntVar(&away, "away", 5, 1, 600, "seconds the device stays unplugged"),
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
  o.plan = {minutes * 60 * kSecond, unplugEvery * kSecond, away * kSecond, pingEvery * kSecond};
  return std::nullopt;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

int Run(const Options& o) {
  soak::ReportInput report;
  report.date = testsupport::LocalDate();
  report.machine = testsupport::MachineInfo();
  report.commit = o.commit;
  report.loadBefore = testsupport::LoadAverage();
  report.plan = o.plan;

  auto [rig, err] = soak::Rig::Start(o.programs);
  if (err) {
    base::WriteAll(2, base::Sprintf("ambe-soak: %v\n", err));
    return 1;
  }
  base::WriteAll(2, base::Sprintf("ambe-soak: the bridge runs on UDP port %d; %d min of traffic\n", rig->Port(),
                                  o.plan.duration / (60 * kSecond)));
  const soak::Run run = soak::Drive(*rig, o.programs.ping, o.plan);
  std::vector<std::string> faults = run.problems;
  if (!run.interrupted && rig->Ended().empty()) {
    auto [line, cerr] = rig->AskCounters();
    report.counters = line;
    if (cerr) faults.push_back(cerr.Text());
  }
  for (std::string& p : rig->Stop()) faults.push_back(std::move(p));
  report.loadAfter = testsupport::LoadAverage();

  for (const soak::Unplug& u : run.unplugs) report.windows.unplugs.push_back(soak::UnplugWindow(u));
  for (const soak::PingRun& p : run.pings) report.windows.pings.push_back(soak::PingWindow(p));
  const soak::Tally tally = soak::Count(run.ledger, report.windows, run.pings);
  for (std::string& f : soak::AnswerFaults(tally)) faults.push_back(std::move(f));
  // Like with like: a sample once the bridge has settled, the device in,
  // against the one after the last answers.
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
      report.windows.unplugs,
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
  return faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (std::optional<int> status = ParseOptions(argc, argv, o)) return *status;
  tools::BlockSignals();
  return Run(o);
}
