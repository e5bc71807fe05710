// The pieces both results documents (the unpaced run's and the paced
// run's) are made of: a table with a column per subject and each figure
// beside its ratio to the floor's, the bridges' targets with their
// verdicts, the faults the client counted, and the run's circumstances.
#pragma once

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "measure.h"
#include "processes.h"
#include "report.h"

namespace bench {

// kNone stands for a figure that was not measured.
inline constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

bool Known(double v);

// Value reads one figure from a subject's results.
using Value = std::function<double(const Figures&)>;

// One line of the figures table. value reads the figure from a subject's
// results; with ratio, each column but the floor's also shows it as a
// multiple of the floor's.
struct Row {
  std::string label;
  int digits;
  bool ratio;
  Value value;
};

const Figures* FloorOf(const std::vector<SubjectResult>& results);

// Ratio is v as a multiple of floor, "1.05x", or "n/a".
std::string Ratio(double v, double floor);

// Cells gives one table cell per subject.
std::string Cells(const std::vector<SubjectResult>& results,
                  const std::function<std::string(const SubjectResult&)>& cell);

// TableHead is the head of a table with a column per subject, the column
// of labels headed first, the subjects' columns aligned by align ("---:"
// to the right, "---" to the left).
std::string TableHead(const std::string& first, const std::vector<SubjectResult>& results, const std::string& align);

std::string RenderRow(const Row& row, const std::vector<SubjectResult>& results);

// TallyRows are the last rows of the figures table: the reply datagrams
// that held one whole packet, and the faults.
std::string TallyRows(const std::vector<SubjectResult>& results);

// A target of the bridges: judge gives the figure to show and whether it
// meets the target (none when the figures it needs are missing).
struct Judgement {
  std::string figure;
  std::optional<bool> met;
};
struct BridgeTarget {
  std::string label;
  std::function<Judgement(const Figures& bridge, const Figures* floor)> judge;
};

// ToFloor is a target on the ratio of a figure to the floor's.
BridgeTarget ToFloor(std::string label, Value value, bool atLeast, double limit);

// TallyTargets are the targets on the client's counts: every reply one
// whole packet, nothing lost.
std::vector<BridgeTarget> TallyTargets();

// TargetTable judges every bridge of results against targets.
std::string TargetTable(const std::vector<BridgeTarget>& targets, const std::vector<SubjectResult>& results);

// Turns names the subjects in the order they took turns in each round, and
// how many of their slices ran to the end, for the notes.
struct Turns {
  std::string order;   // "device alone, ambe-bridge, floor"
  std::string slices;  // "device alone 5 of 5, ambe-bridge 5 of 5, floor 4 of 5"
};
Turns TurnsOf(const std::vector<SubjectResult>& results, int rounds);

// Heading opens a results document: its title, the date, the machine and
// the commit.
std::string Heading(const std::string& title, const RunInfo& info);

// NotesEnd closes the notes on how it was measured: how the bridges of the
// run differ, socat's command line, the load, and the problems.
std::string NotesEnd(const RunInfo& info, const std::vector<SubjectResult>& results);

// Colour gives each subject its own colour in the picture, the same in
// every run.
std::string Colour(Subject s);

}  // namespace bench
