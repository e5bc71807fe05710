#include "cdf_svg.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "measure.h"

#include "support/percentile.h"
#include "support/render.h"

namespace bench {
namespace {

using namespace testsupport;  // the pieces of the drawing (support/render.h), and Percentile

// The drawing's measures, in SVG user units (pixels at 100%).
constexpr double kPanelWidth = 560;
constexpr double kPlotLeft = 70;     // from the panel's left edge to the y axis
constexpr double kPlotWidth = 460;
constexpr double kPlotTop = 80;      // from the top of the picture
constexpr double kPlotHeight = 300;
constexpr double kHeight = kPlotTop + kPlotHeight + 60;
constexpr double kNoteRow = 18;  // a line of the notes under the panels
// A curve needs no more points than the plot has pixels across it.
constexpr size_t kPointsPerCurve = 400;


// LatencyLabel gives a latency in µs as a tick label: "50 µs", "1.5 ms".
std::string LatencyLabel(double us) {
  char buf[32];
  if (us < 1000) {
    std::snprintf(buf, sizeof buf, "%g µs", us);
  } else {
    std::snprintf(buf, sizeof buf, "%g ms", us / 1000);
  }
  return buf;
}

// Axis is the shared latency axis: log scale over [lo, hi] µs, both on the
// 1-2-5 ladder, so that the ends carry ticks.
struct Axis {
  double lo = 1;
  double hi = 10;

  double X(double us) const {
    const double t = (std::log10(std::max(us, lo)) - std::log10(lo)) / (std::log10(hi) - std::log10(lo));
    return kPlotLeft + t * kPlotWidth;
  }
  // Ticks gives the 1-2-5 values from lo to hi.
  std::vector<double> Ticks() const {
    std::vector<double> out;
    for (double decade = std::pow(10, std::floor(std::log10(lo))); decade <= hi; decade *= 10) {
      for (double m : {1.0, 2.0, 5.0}) {
        const double v = decade * m;
        if (v >= lo * 0.999 && v <= hi * 1.001) out.push_back(v);
      }
    }
    return out;
  }
};

Axis AxisFor(const std::vector<Panel>& panels) {
  double lo = INFINITY, hi = 0;
  for (const Panel& p : panels) {
    for (const Curve& c : p.curves) {
      for (int64_t ns : c.rtts) {
        lo = std::min(lo, static_cast<double>(ns) / 1000);
        hi = std::max(hi, static_cast<double>(ns) / 1000);
      }
    }
  }
  if (hi <= 0) return {};
  lo = Ladder(std::max(lo, 0.1), false);
  hi = Ladder(std::max(hi, lo * 1.5), true);
  if (hi <= lo) hi = lo * 10;
  return {lo, hi};
}

double Y(double share) { return kPlotTop + (1 - share) * kPlotHeight; }

// Points picks the points of a sorted curve: evenly spread over the shares,
// and every round trip of the slowest hundredth, where the tail shows.
std::vector<size_t> Points(size_t n) {
  std::vector<size_t> out;
  for (size_t k = 0; k < kPointsPerCurve; k++) out.push_back(k * (n - 1) / (kPointsPerCurve - 1));
  const size_t tailStep = std::max<size_t>(1, n / 100 / kPointsPerCurve * 2);
  for (size_t i = n - n / 100; i < n; i += tailStep) out.push_back(i);
  out.push_back(n - 1);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Grid(const Axis& axis) {
  std::string out;
  const double left = kPlotLeft, right = kPlotLeft + kPlotWidth, bottom = Y(0);
  for (int pc = 0; pc <= 100; pc += 10) {
    const double y = Y(pc / 100.0);
    out += SvgLine(left, y, right, y, "stroke=\"#e3e3e3\"");
    out += SvgLine(left - 5, y, left, y, "stroke=\"#333\"");
    out += SvgText(left - 8, y + 4, "end", std::to_string(pc) + "%");
  }
  for (double v : axis.Ticks()) {
    const double x = axis.X(v);
    out += SvgLine(x, kPlotTop, x, bottom, "stroke=\"#e3e3e3\"");
    out += SvgLine(x, bottom, x, bottom + 5, "stroke=\"#333\"");
    out += SvgText(x, bottom + 18, "middle", LatencyLabel(v));
  }
  out += SvgRect(left, kPlotTop, kPlotWidth, kPlotHeight, "fill=\"none\" stroke=\"#333\"");
  out += SvgText(left + kPlotWidth / 2, bottom + 40, "middle", "round trip (log scale)");
  const double ty = kPlotTop + kPlotHeight / 2;
  out += SvgText(18, ty, "middle", "share of round trips at or below",
              "transform=\"rotate(-90 18 " + Fixed(ty) + ")\"");
  return out;
}

// Stroke is how a curve is drawn, in the plot, in the legend and beside
// its notes alike.
std::string Stroke(const std::string& colour, bool dashed) {
  return "stroke=\"" + colour + "\" stroke-width=\"2\"" + (dashed ? " stroke-dasharray=\"6 4\"" : "");
}
std::string Stroke(const Curve& c) { return Stroke(c.colour, c.dashed); }

std::string Polyline(const Axis& axis, const Curve& c, const std::vector<int64_t>& sorted) {
  std::string points;
  const size_t n = sorted.size();
  for (size_t i : Points(n)) {
    // The share of round trips at or below this one: a step up at each.
    const double x = axis.X(static_cast<double>(sorted[i]) / 1000);
    points += Fixed(x) + "," + Fixed(Y(static_cast<double>(i) / static_cast<double>(n))) + " ";
    points += Fixed(x) + "," + Fixed(Y(static_cast<double>(i + 1) / static_cast<double>(n))) + " ";
  }
  return "<polyline fill=\"none\" " + Stroke(c) + " points=\"" + points + "\"/>\n";
}

// Legend sits in the plot's lower right, which a cumulative curve leaves
// empty: the slow round trips are where the shares are high.
std::string Legend(const std::vector<Curve>& curves, const std::vector<std::vector<int64_t>>& sorted) {
  std::vector<std::string> labels;
  size_t longest = 0;
  for (size_t i = 0; i < curves.size(); i++) {
    std::string label = curves[i].name;
    if (sorted[i].empty()) {
      label += ": no round trips";
    } else {
      label += ": p50 " + Fixed(static_cast<double>(Percentile(sorted[i], 50)) / 1000) + ", p99 " +
               Fixed(static_cast<double>(Percentile(sorted[i], 99)) / 1000) + " µs";
    }
    longest = std::max(longest, label.size());
    labels.push_back(std::move(label));
  }
  // About 6.5 units a character at this font size, and room for the sample.
  const double row = 18, width = 6.5 * static_cast<double>(longest) + 46;
  const double right = kPlotLeft + kPlotWidth - 8;
  const double top = Y(0) - 8 - row * static_cast<double>(curves.size()) - 8;
  std::string out = SvgRect(right - width, top, width, row * static_cast<double>(curves.size()) + 8,
                            "fill=\"white\" fill-opacity=\"0.9\" stroke=\"#999\"");
  for (size_t i = 0; i < curves.size(); i++) {
    const Curve& c = curves[i];
    const double y = top + 4 + row * (static_cast<double>(i) + 0.5);
    const double x = right - width + 8;
    out += SvgLine(x, y, x + 24, y, Stroke(c));
    out += SvgText(x + 30, y + 4, "start", labels[i]);
  }
  return out;
}

std::string DrawPanel(const Axis& axis, const Panel& panel) {
  std::vector<std::vector<int64_t>> sorted;
  for (const Curve& c : panel.curves) {
    sorted.push_back(c.rtts);
    std::sort(sorted.back().begin(), sorted.back().end());
  }
  std::string out = SvgText(kPlotLeft + kPlotWidth / 2, kPlotTop - 12, "middle", panel.title, "font-weight=\"bold\"");
  out += Grid(axis);
  out += "<g clip-path=\"url(#plot)\">\n";
  for (size_t i = 0; i < panel.curves.size(); i++) {
    if (!sorted[i].empty()) out += Polyline(axis, panel.curves[i], sorted[i]);
  }
  out += "</g>\n";
  return out + Legend(panel.curves, sorted);
}

// Notes writes the notes from top down, each a row.
std::string Notes(const std::vector<Note>& notes, double top) {
  std::string out;
  for (size_t i = 0; i < notes.size(); i++) {
    const double y = top + kNoteRow * (static_cast<double>(i) + 0.5);
    out += SvgLine(kPlotLeft, y, kPlotLeft + 24, y, Stroke(notes[i].colour, notes[i].dashed));
    out += SvgText(kPlotLeft + 30, y + 4, "start", notes[i].text);
  }
  return out;
}

}  // namespace

std::string CdfSvg(const std::string& title, const std::vector<Panel>& panels, const std::vector<Note>& notes) {
  const Axis axis = AxisFor(panels);
  const double width = kPanelWidth * static_cast<double>(std::max<size_t>(panels.size(), 1));
  const double height = kHeight + (notes.empty() ? 0 : kNoteRow * static_cast<double>(notes.size()) + 10);
  // Every panel's plot area has the same place within its group.
  const std::string clip = "<defs><clipPath id=\"plot\"><rect x=\"" + Fixed(kPlotLeft) + "\" y=\"" +
                           Fixed(kPlotTop - 1) + "\" width=\"" + Fixed(kPlotWidth) + "\" height=\"" +
                           Fixed(kPlotHeight + 2) + "\"/></clipPath></defs>\n";
  std::string out = SvgHead(width, height, 1, clip);
  out += SvgText(width / 2, 28, "middle", title, "font-size=\"16\" font-weight=\"bold\"");
  for (size_t i = 0; i < panels.size(); i++) {
    out += "<g transform=\"translate(" + Fixed(kPanelWidth * static_cast<double>(i)) + " 0)\">\n";
    out += DrawPanel(axis, panels[i]);
    out += "</g>\n";
  }
  return out + Notes(notes, kHeight) + "</svg>\n";
}

}  // namespace bench
