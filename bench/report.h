// The results: a Markdown table of every subject's figures beside the
// floor's, the targets of the bridges with their verdicts, the run's
// circumstances, and a picture of the round-trip distributions.
#pragma once

#include <string>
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
  std::string socatForm;       // socat's command line, with placeholders
  std::string deviceForm;      // the device's command line, quoted, and what it does
  std::string allowLines;      // what the bridge with allow list adds to [NETWORK]
  std::string baselineBridge;  // the baseline bridge's program, when one ran
  std::string picture;         // the picture's file name beside the results; empty: none
  Plan plan;
};

// SubjectResult is one subject's pooled figures.
struct SubjectResult {
  Subject kind;
  Figures figures;
};

// RenderResults returns the whole results document. Ratios and targets are
// to the floor relay's figures; without the floor they read "n/a".
std::string RenderResults(const RunInfo& info, const std::vector<SubjectResult>& results);

// RenderPicture returns the SVG of every subject's round-trip distribution,
// one panel per packet size.
std::string RenderPicture(const RunInfo& info, const std::vector<SubjectResult>& results);

// RenderPacedResults and RenderPacedPicture are the same for the paced
// mode: round trips, CPU and wake-ups per echoed packet, each with its
// spread over the rounds, and the targets at a real line's pace.
std::string RenderPacedResults(const RunInfo& info, const std::vector<SubjectResult>& results);
std::string RenderPacedPicture(const RunInfo& info, const std::vector<SubjectResult>& results);

}  // namespace bench
