/*
 * Renders the Markdown tables that the result documents share: the column heads, figure rows with
 * ratios to the floor relay, the tally rows, the target table and the closing notes. Every row
 * walks results in the same order through Cells, so each column belongs to one subject throughout.
 * Any ratio or verdict that meets a NaN value or a zero floor reads "n/a".
 */
#include "table.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "support/render.h"

namespace bench {
namespace {

using testsupport::Fixed;

// The device alone is read as a byte stream with no datagrams to count, so its cell gets text
// instead of a count.
std::string WholeDatagrams(const SubjectResult& r) {
  if (r.kind == Subject::DeviceAlone) return "byte stream";
  return base::Sprintf("%d of %d", r.figures.tally.whole, r.figures.tally.datagrams);
}

// late is left out of this sum, so late echoes alone still meet the tally target, though
// FaultCounts shows them.
uint64_t Faults(const Tally& t) { return t.lost + t.duplicates + t.garbled + t.strayBytes; }

std::string FaultCounts(const Tally& t) {
  return base::Sprintf("%d / %d / %d / %d / %d", t.lost, t.late, t.duplicates, t.garbled, t.strayBytes);
}

std::string Problems(const std::vector<SubjectResult>& results) {
  std::string out;
  for (const SubjectResult& r : results) {
    for (const std::string& p : r.figures.problems) out += base::Sprintf("- %s: %s\n", SubjectName(r.kind), p);
  }
  return out.empty() ? "None.\n" : out;
}

// Variants names how the bridges of the run differ.
std::string Variants(const RunInfo& info, const std::vector<SubjectResult>& results) {
  std::string out;
  for (const SubjectResult& r : results) {
    if (r.kind == Subject::BridgeAllow) {
      std::string lines = info.allowLines;
      // Newlines become semicolons so the allow list fits in one inline code span: "a\nb" becomes
      // "a;b".
      std::replace(lines.begin(), lines.end(), '\n', ';');
      out += base::Sprintf("- ambe-bridge with allow list: the same program, its `[NETWORK]` section given `%s`.\n",
                           lines);
    }
    if (r.kind == Subject::BridgeBaseline) {
      out += base::Sprintf("- ambe-bridge (baseline): `%s`, with the same configuration as ambe-bridge.\n",
                           info.baselineBridge);
    }
  }
  return out;
}

}  // namespace

bool Known(double v) { return !std::isnan(v); }

// The first floor subject found is used; the result is nullptr when none ran.
const Figures* FloorOf(const std::vector<SubjectResult>& results) {
  for (const SubjectResult& r : results) {
    if (r.kind == Subject::Floor) return &r.figures;
  }
  return nullptr;
}

// For example, 12.0 against a floor of 10.0 gives "1.20x".
std::string Ratio(double v, double floor) {
  if (!Known(v) || !Known(floor) || floor == 0) return "n/a";
  return Fixed(v / floor, 2) + "x";
}

std::string Cells(const std::vector<SubjectResult>& results,
                  const std::function<std::string(const SubjectResult&)>& cell) {
  std::string out;
  for (const SubjectResult& r : results) out += " " + cell(r) + " |";
  return out;
}

std::string TableHead(const std::string& first, const std::vector<SubjectResult>& results,
                      const std::string& align) {
  // Every subject column takes align in the separator row, while the label column stays "---".
  return "| " + first + " |" +
         Cells(results, [](const SubjectResult& r) { return std::string(SubjectName(r.kind)); }) + "\n| --- |" +
         Cells(results, [&align](const SubjectResult&) { return align; }) + "\n";
}

std::string RenderRow(const Row& row, const std::vector<SubjectResult>& results) {
  const Figures* floor = FloorOf(results);
  // The floor's value is computed once per row; with no floor it is kNone, and every ratio reads
  // "n/a".
  const double f = floor != nullptr ? row.value(*floor) : kNone;
  return "| " + row.label + " |" + Cells(results, [&](const SubjectResult& r) {
           const double v = row.value(r.figures);
           std::string text = Fixed(v, row.digits);
           // The floor's own column and unknown cells get no bracketed ratio.
           if (row.ratio && r.kind != Subject::Floor && Known(v)) text += " (" + Ratio(v, f) + ")";
           return text;
         }) + "\n";
}

std::string TallyRows(const std::vector<SubjectResult>& results) {
  return "| reply datagrams holding one whole packet, as sent |" + Cells(results, WholeDatagrams) + "\n" +
         "| packets lost / late / duplicated / garbled / stray bytes |" +
         Cells(results, [](const SubjectResult& r) { return FaultCounts(r.figures.tally); }) + "\n";
}

BridgeTarget ToFloor(std::string label, Value value, bool atLeast, double limit) {
  return {std::move(label), [value, atLeast, limit](const Figures& b, const Figures* floor) -> Judgement {
            const double v = value(b), f = floor != nullptr ? value(*floor) : kNone;
            if (!Known(v) || !Known(f) || f <= 0) return {"n/a", std::nullopt};
            const double r = v / f;
            // atLeast sets the direction: a floor throughput ratio of 0.85 meets the "≥ 0.8"
            // target, and a CPU ratio of 2.1 misses "≤ 2".
            return {Ratio(v, f), atLeast ? r >= limit : r <= limit};
          }};
}

std::vector<BridgeTarget> TallyTargets() {
  return {{"every reply datagram one whole packet, as sent",
           [](const Figures& b, const Figures*) -> Judgement {
             const Tally& t = b.tally;
             // With no datagrams there is nothing to judge, so met is left empty and no verdict is
             // printed.
             if (t.datagrams == 0) return {"none came", std::nullopt};
             return {base::Sprintf("%d of %d", t.whole, t.datagrams), t.whole == t.datagrams};
           }},
          {"nothing lost, duplicated or garbled, no stray bytes",
           [](const Figures& b, const Figures*) -> Judgement {
             if (b.tally.sent == 0) return {"nothing sent", std::nullopt};
             return {Faults(b.tally) == 0 ? "none" : FaultCounts(b.tally), Faults(b.tally) == 0};
           }}};
}

std::string TargetTable(const std::vector<BridgeTarget>& targets, const std::vector<SubjectResult>& results) {
  std::vector<SubjectResult> bridges;
  for (const SubjectResult& r : results) {
    if (IsBridge(r.kind)) bridges.push_back(r);
  }
  // With no bridge there are no columns, so a sentence takes the table's place.
  if (bridges.empty()) return "No ambe-bridge ran, so no target was judged.\n";
  const Figures* floor = FloorOf(results);
  std::string out = TableHead("target", bridges, "---");
  for (const BridgeTarget& t : targets) {
    out += "| " + t.label + " |" + Cells(bridges, [&](const SubjectResult& r) {
             Judgement j = t.judge(r.figures, floor);
             if (!j.met) return j.figure;
             // A missed target is set in bold so that it stands out in the rendered Markdown.
             return j.figure + (*j.met ? ": met" : ": **MISSED**");
           }) + "\n";
  }
  return out;
}

Turns TurnsOf(const std::vector<SubjectResult>& results, int rounds) {
  Turns t;
  for (const SubjectResult& r : results) {
    // For example, this gives "floor, socat" and "floor 3 of 3, socat 2 of 3".
    t.order += (t.order.empty() ? "" : ", ") + std::string(SubjectName(r.kind));
    t.slices += base::Sprintf("%s%s %d of %d", t.slices.empty() ? "" : ", ", SubjectName(r.kind), r.figures.slices,
                              rounds);
  }
  return t;
}

std::string Heading(const std::string& title, const RunInfo& info) {
  return base::Sprintf("# %s\n\n- Date: %s\n- Machine: %s\n- Commit: %s\n\n", title, info.date, info.machine,
                       info.commit.empty() ? "unknown" : info.commit);
}

std::string NotesEnd(const RunInfo& info, const std::vector<SubjectResult>& results) {
  return base::Sprintf(
      "%s"
      "- socat: `%s` (%s).\n"
      "- Load average %s before, %s after. This machine may be shared with other work, which makes the "
      "figures noisy (the tails most); compare the ratios, which come from the same run.\n\n"
      "## Problems\n\n%s",
      Variants(info, results), info.socatForm, info.socatVersion, info.loadBefore, info.loadAfter, Problems(results));
}

// Each subject keeps one fixed colour, so its curves match across panels; a value outside the
// enumerators falls through to black.
std::string Colour(Subject s) {
  switch (s) {
    case Subject::DeviceAlone: return "#555555";
    case Subject::Bridge: return "#1f77b4";
    case Subject::BridgeAllow: return "#ff7f0e";
    case Subject::BridgeBaseline: return "#9467bd";
    case Subject::Floor: return "#2ca02c";
    case Subject::Socat: return "#d62728";
  }
  return "#000000";
}

}  // namespace bench
