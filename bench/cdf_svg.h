// The picture of the results: round-trip distributions drawn as cumulative
// curves (latency on a log axis against the share of round trips at or
// below it), one panel per packet size, one curve per subject. Plain SVG
// text, so that the driver needs no plotting tool and the file shows in any
// browser and beside the Markdown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Curve is one subject's round trips in one panel.
struct Curve {
  std::string name;
  std::string colour;         // an SVG colour, "#1f77b4"
  bool dashed = false;        // drawn dashed (a reference, not a relay)
  std::vector<int64_t> rtts;  // round trips, ns, in any order; may be empty
};

// Panel is one packet size.
struct Panel {
  std::string title;
  std::vector<Curve> curves;
};

// Note is a line of text under the panels, after a sample of a curve's
// stroke: a figure of that subject that is not a round trip.
struct Note {
  std::string text;
  std::string colour;
  bool dashed = false;
};

// CdfSvg returns the whole SVG document: title above, the panels side by
// side on one shared latency axis, each with its axes, ticks, labels and a
// legend that gives every curve's p50 and p99, and the notes, if any, under
// them. Curves with no round trips are left out of the drawing and named as
// such in the legend.
std::string CdfSvg(const std::string& title, const std::vector<Panel>& panels, const std::vector<Note>& notes = {});

}  // namespace bench
