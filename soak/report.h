// The results of a soak run as a Markdown document: the run's
// circumstances and verdict, the answers counted by stretch of the run,
// the round trips, the pings and unplugs, the bridge's resources over time
// and its output lines by kind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver.h"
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
  const Run* run = nullptr;
  const Tally* tally = nullptr;
  Windows windows;
  std::optional<Usage> baseline;  // the settled sample growth is measured from
  std::string counters;           // the bridge's last counters line
  std::vector<LogKind> logKinds;
  std::vector<std::string> faults;  // every reason the run fails
  std::string chart;                // the picture's file name, beside the document; may be empty
};

std::string RenderReport(const ReportInput& in);

// RunTime gives a time in the run as M:SS.s.
std::string RunTime(Nanos t);

}  // namespace soak
