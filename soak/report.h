// The results of a soak run as a Markdown document: the run's
// circumstances and verdict, the answers counted by stretch of the run,
// the round trips, the pings, the faults one by one, the bridge's
// resources over time, its output lines by kind and its counters.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver.h"
#include "faults.h"
#include "logkinds.h"
#include "tally.h"
#include "usage.h"

namespace soak {

struct ReportInput {
  std::string date;     // local time, "YYYY-MM-DD HH:MM"
  std::string machine;  // "N cores, MODEL"
  std::string commit;   // may be empty
  std::string loadBefore, loadAfter;
  Plan plan;
  std::string repeat;  // the command line that repeats the run
  const Run* run = nullptr;
  const Tally* tally = nullptr;
  Windows windows;
  std::vector<std::vector<std::string>> faultProblems;  // for each fault of run->faults
  std::optional<Usage> baseline;  // the settled sample growth is measured from
  std::string counters;           // the bridge's last counters line
  std::vector<std::string> counterProblems;  // the totals that disagree with the counters line
  uint64_t usr1Sent = 0;                      // SIGUSR1 the soak sent the bridge
  std::vector<LogKind> logKinds;
  std::vector<std::string> faults;  // every reason the run fails
  std::string chart;                // the picture's file name, beside the document; may be empty
};

std::string RenderReport(const ReportInput& in);

}  // namespace soak
