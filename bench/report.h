// The results: a Markdown table of every relay's figures beside the
// floor's, with the run's circumstances, printed and written to a file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "measure.h"
#include "processes.h"

namespace bench {

// RunInfo is what the results say about the run itself.
struct RunInfo {
  std::string date;        // local time, "YYYY-MM-DD HH:MM"
  std::string machine;     // "N cores, MODEL"
  std::string commit;      // as the caller names it; may be empty
  std::string loadBefore;  // /proc/loadavg's first three fields
  std::string loadAfter;
  std::string socatVersion;
  std::string socatForm;   // socat's command line, with placeholders
  Plan plan;
};

// RelayResult is one relay's pooled figures.
struct RelayResult {
  RelayKind kind;
  Figures figures;
};

// Percentile returns the nearest-rank p-th percentile (0 < p <= 100) of
// sorted, or 0 for an empty list.
int64_t Percentile(const std::vector<int64_t>& sorted, double p);

// RenderResults returns the whole results document. The floor relay must be
// among results; the ratios are to its figures.
std::string RenderResults(const RunInfo& info, std::vector<RelayResult> results);

// MachineInfo gives RunInfo::machine for this host.
std::string MachineInfo();
// LoadAverage gives the host's 1, 5 and 15 minute load averages.
std::string LoadAverage();
// LocalDate gives the local time now as "YYYY-MM-DD HH:MM".
std::string LocalDate();

// WriteResults writes text to path through a temporary file beside it, so
// that the file is either the old one or the whole new one.
base::Error WriteResults(const std::string& path, const std::string& text);

}  // namespace bench
